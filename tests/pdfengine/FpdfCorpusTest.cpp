// The engine against the shared corpus (../shared/corpus) and what its
// MANIFEST.tsv says about each file: which open, page counts, page sizes,
// rendering at 96 dpi and the images of each page.
//
// Rows are read when the tests are registered; without the corpus a single
// placeholder case skips visibly.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FpdfTestSupport.h"
#include "TestPaths.h"
#include "pdfengine/fpdf.h"

namespace {

using namespace pagora::test;

struct ManifestRow {
    std::string file;
    std::string pages;      // column 6
    std::string page1_size; // column 7
    std::string images;     // column 8
    std::string features;   // column 9
};

std::vector<ManifestRow> ReadManifest() {
    std::vector<ManifestRow> rows;
    std::ifstream in(kCorpusDir / "MANIFEST.tsv");
    std::string line;
    bool header = true;
    while (std::getline(in, line)) {
        if (header) {
            header = false;
            continue;
        }
        std::vector<std::string> cells;
        std::stringstream fields(line);
        std::string cell;
        while (std::getline(fields, cell, '\t'))
            cells.push_back(cell);
        if (cells.size() < 9)
            continue;
        rows.push_back({cells[0], cells[5], cells[6], cells[7], cells[8]});
    }
    return rows;
}

void PrintTo(const ManifestRow& row, std::ostream* os) {
    *os << row.file;
}

// The manifest rows `keep` accepts, or a single placeholder that skips when
// there is no corpus.
template <typename Keep> std::vector<ManifestRow> CorpusCases(Keep keep) {
    std::vector<ManifestRow> rows;
    for (ManifestRow& row : ReadManifest()) {
        if (keep(row))
            rows.push_back(std::move(row));
    }
    if (rows.empty())
        rows.push_back({"no_corpus", "", "", "", ""});
    return rows;
}

std::string CaseName(const ::testing::TestParamInfo<ManifestRow>& info) {
    std::string name = info.param.file;
    if (name.size() > 4 && name.ends_with(".pdf"))
        name.resize(name.size() - 4);
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    }
    return name;
}

// What the manifest expects of opening a file.
struct OpenExpectation {
    int pages = 0;        // 0: must not open
    std::string password; // opens only with this password
};

OpenExpectation ExpectedOpen(const ManifestRow& row) {
    OpenExpectation e;
    e.pages = std::atoi(row.pages.c_str()); // "6 after MuPDF repair", "0 (does not open)", ...
    if (row.pages.find("only with the password") != std::string::npos) {
        const std::string key = "user password '";
        const auto from = row.features.find(key);
        if (from != std::string::npos) {
            const auto begin = from + key.size();
            e.password = row.features.substr(begin, row.features.find('\'', begin) - begin);
        }
    }
    return e;
}

// "W x H" at the start of `text`.
std::optional<std::pair<double, double>> ParseSize(const char* text) {
    double w = 0, h = 0;
    if (std::sscanf(text, "%lf x %lf", &w, &h) != 2)
        return std::nullopt;
    return std::pair{w, h};
}

// The size of page 1 as displayed. The column gives either the displayed
// size, or the MediaBox followed by what is shown ("shown W x H", "makes it
// W x H"), or the MediaBox with a note "/Rotate 90" for a turned page 1.
std::optional<std::pair<double, double>> ExpectedPage1Size(const std::string& text) {
    for (const std::string key : {"shown ", "makes it "}) {
        const auto at = text.find(key);
        if (at != std::string::npos)
            return ParseSize(text.c_str() + at + key.size());
    }
    auto size = ParseSize(text.c_str());
    if (size && (text.find("/Rotate 90") != std::string::npos ||
                 text.find("/Rotate 270") != std::string::npos))
        std::swap(size->first, size->second);
    return size;
}

// Images per page from column 8: "none", "pN: K image(s) ...; other pages: 0"
// (soft mask rows are listed apart and are not images), or "T image objects
// on P of N pages ...; most on pN:K, ...". Pages not named have none.
struct ImageExpectation {
    std::map<int, int> per_page; // 1-based page -> images
    std::optional<int> total;    // "T image objects on P of N pages"
    std::optional<int> pages_with_images;
};

std::optional<ImageExpectation> ExpectedImages(const std::string& text) {
    ImageExpectation e;
    if (text.starts_with("none"))
        return e;
    int total = 0, pages = 0;
    if (std::sscanf(text.c_str(), "%d image objects on %d of", &total, &pages) == 2) {
        e.total = total;
        e.pages_with_images = pages;
    }
    // Every "pN:K" or "pN: K" that starts a word.
    for (std::size_t at = 0; (at = text.find('p', at)) != std::string::npos; ++at) {
        if (at > 0 && std::isalnum(static_cast<unsigned char>(text[at - 1])))
            continue;
        int page = 0, count = 0;
        if (std::sscanf(text.c_str() + at, "p%d: %d", &page, &count) == 2)
            e.per_page[page] = count;
    }
    if (!e.total && e.per_page.empty())
        return std::nullopt; // e.g. "not listable by pdfimages"
    return e;
}

// Where MuPDF (and so the engine) counts images differently from pdfimages,
// which made column 8.
struct CountException {
    const char* file;
    int page; // 1-based
    int count;
    const char* why;
};
const CountException kCountExceptions[] = {
    // The chart on p13 draws its two marker images through 39 one-cell tiling
    // patterns on top of the 2 direct draws. pdfimages does not look inside
    // tiling patterns; MuPDF runs each pattern cell, so all 41 are drawn.
    {"latin-paper-14p.pdf", 13, 41, "images in tiling patterns"},
    {"latin-paper-annotated-14p.pdf", 13, 41, "images in tiling patterns"},
    // The extra JPEG pdfimages lists on p1 is a Stamp annotation's
    // appearance. Page objects are the page's own contents only; annotations
    // are not page objects (they are drawn with FPDF_ANNOT).
    {"latin-paper-annotated-14p.pdf", 1, 0, "annotation images are not page objects"},
};

const CountException* FindException(const std::string& file, int page) {
    for (const CountException& e : kCountExceptions) {
        if (file == e.file && page == e.page)
            return &e;
    }
    return nullptr;
}

class CorpusTest : public FpdfTest, public ::testing::WithParamInterface<ManifestRow> {
protected:
    void SetUp() override {
        PAGORA_REQUIRE_CORPUS();
        FpdfTest::SetUp();
    }
    std::string Path() const { return (kCorpusDir / GetParam().file).string(); }
};

class CorpusOpenTest : public CorpusTest {};
class CorpusPagesTest : public CorpusTest {};
class CorpusImagesTest : public CorpusTest {};

TEST_P(CorpusOpenTest, OpensAsTheManifestSays) {
    const ManifestRow& row = GetParam();
    const OpenExpectation expected = ExpectedOpen(row);
    if (expected.pages == 0 || !expected.password.empty()) {
        EXPECT_EQ(FPDF_LoadDocument(Path().c_str(), ""), 0u);
        const std::string reason = FPDF_GetLastErrorText();
        EXPECT_FALSE(reason.empty());
        if (!expected.password.empty()) {
            EXPECT_EQ(reason, "a password is required");
            EXPECT_EQ(FPDF_LoadDocument(Path().c_str(), "not-the-password"), 0u);
            EXPECT_EQ(std::string(FPDF_GetLastErrorText()), "wrong password");
        }
        if (expected.pages == 0)
            return;
    }
    ScopedDocument doc(Path(), expected.password.c_str());
    ASSERT_NE(doc.get(), 0u) << FPDF_GetLastErrorText();
    EXPECT_EQ(FPDF_GetPageCount(doc.get()), expected.pages);

    const auto size = ExpectedPage1Size(row.page1_size);
    ASSERT_TRUE(size) << row.page1_size;
    ScopedPage page(doc.get(), 0);
    ASSERT_NE(page.get(), 0u);
    EXPECT_NEAR(FPDF_GetPageWidth(page.get()), size->first, 0.01);
    EXPECT_NEAR(FPDF_GetPageHeight(page.get()), size->second, 0.01);
}

// Every page at 96 dpi: drawn, or for pages past the engine's size limit
// refused cleanly. Runs under the sanitizers too.
TEST_P(CorpusPagesTest, RendersEveryPageAt96Dpi) {
    const ManifestRow& row = GetParam();
    const OpenExpectation expected = ExpectedOpen(row);
    ScopedDocument doc(Path(), expected.password.c_str());
    ASSERT_NE(doc.get(), 0u) << FPDF_GetLastErrorText();
    const int count = FPDF_GetPageCount(doc.get());
    std::vector<std::uint8_t> pixels;
    int refused = 0;
    for (int index = 0; index < count; ++index) {
        SCOPED_TRACE(::testing::Message() << "page " << index + 1);
        ScopedPage page(doc.get(), index);
        ASSERT_NE(page.get(), 0u);
        const int w = PixelsAt96Dpi(FPDF_GetPageWidth(page.get()));
        const int h = PixelsAt96Dpi(FPDF_GetPageHeight(page.get()));
        const bool too_big = w > FPDF_MAX_RENDER_SIDE || h > FPDF_MAX_RENDER_SIDE ||
                             std::int64_t{w} * h > FPDF_MAX_RENDER_PIXELS;
        FPDF_DC dc;
        std::uint8_t sentinel[3] = {1, 2, 3};
        if (too_big) {
            dc.scan0 = sentinel; // must be refused before use
        } else {
            pixels.assign(static_cast<std::size_t>(w) * 3 * static_cast<std::size_t>(h), 255);
            dc.scan0 = pixels.data();
        }
        dc.width = w;
        dc.height = h;
        dc.stride = w * 3;
        const bool drawn = FPDF_RenderPage(dc, page.get(), 0, 0, w, h, 0, FPDF_ANNOT);
        if (too_big) {
            ++refused;
            EXPECT_FALSE(drawn);
            EXPECT_NE(std::string(FPDF_GetLastErrorText()).find("pixels"), std::string::npos)
                << FPDF_GetLastErrorText();
            EXPECT_EQ(sentinel[0], 1);
        } else {
            EXPECT_TRUE(drawn) << FPDF_GetLastErrorText() << " at " << w << " x " << h;
        }
    }
    // Only the /UserUnit poster (24000 x 48000 px) is past the limit.
    EXPECT_EQ(refused, row.file == "page-userunit10-poster-1p.pdf" ? 1 : 0);
}

TEST_P(CorpusImagesTest, ImageCountsMatchTheManifest) {
    const ManifestRow& row = GetParam();
    const OpenExpectation expected = ExpectedOpen(row);
    const auto images = ExpectedImages(row.images);
    ASSERT_TRUE(images);
    ScopedDocument doc(Path(), expected.password.c_str());
    ASSERT_NE(doc.get(), 0u) << FPDF_GetLastErrorText();
    int total = 0, pages_with_images = 0;
    for (int index = 0; index < FPDF_GetPageCount(doc.get()); ++index) {
        const int number = index + 1;
        SCOPED_TRACE(::testing::Message() << "page " << number);
        ScopedPage page(doc.get(), index);
        ASSERT_NE(page.get(), 0u);
        const int count = FPDFPage_CountObject(page.get());
        total += count;
        pages_with_images += count > 0 ? 1 : 0;
        if (const CountException* e = FindException(row.file, number)) {
            EXPECT_EQ(count, e->count) << e->why;
            continue;
        }
        const auto listed = images->per_page.find(number);
        if (listed != images->per_page.end()) {
            EXPECT_EQ(count, listed->second);
        } else if (!images->total) {
            EXPECT_EQ(count, 0);
        }
        for (int i = 0; i < count; ++i)
            EXPECT_EQ(FPDFPageObj_GetType(FPDFPage_GetObject(page.get(), i)), FPDF_PAGEOBJ_IMAGE);
    }
    if (images->total) {
        EXPECT_EQ(total, *images->total);
        EXPECT_EQ(pages_with_images, *images->pages_with_images);
    }
}

bool Opens(const ManifestRow& row) {
    return ExpectedOpen(row).pages > 0;
}

INSTANTIATE_TEST_SUITE_P(pdfengineManifest, CorpusOpenTest,
                         ::testing::ValuesIn(CorpusCases([](const ManifestRow&) { return true; })),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(pdfengineManifest, CorpusPagesTest,
                         ::testing::ValuesIn(CorpusCases(Opens)), CaseName);
// Not the rows pdfimages could not list (the truncated scan).
INSTANTIATE_TEST_SUITE_P(pdfengineManifest, CorpusImagesTest,
                         ::testing::ValuesIn(CorpusCases([](const ManifestRow& row) {
                             return Opens(row) && ExpectedImages(row.images).has_value();
                         })),
                         CaseName);

// ---------------------------------------------------------------------------
// Image boxes the manifest gives. Some are given "from the top-left" (y
// downward); those are turned into the engine's y-upward page space here.

struct BoxCase {
    const char* file;
    int page;                 // 1-based
    double left, a, right, b; // as in the manifest
    bool from_top_left;       // a, b are top and bottom measured downward
    double tolerance;
};

void PrintTo(const BoxCase& c, std::ostream* os) {
    *os << c.file << " page " << c.page;
}

class CorpusBoxTest : public FpdfTest, public ::testing::WithParamInterface<BoxCase> {
protected:
    void SetUp() override {
        PAGORA_REQUIRE_CORPUS();
        FpdfTest::SetUp();
    }
};

TEST_P(CorpusBoxTest, ImageBoxIsWhereTheManifestSays) {
    const BoxCase& c = GetParam();
    ScopedDocument doc(kCorpusDir / c.file);
    ASSERT_NE(doc.get(), 0u) << FPDF_GetLastErrorText();
    ScopedPage page(doc.get(), c.page - 1);
    ASSERT_NE(page.get(), 0u);
    ASSERT_EQ(FPDFPage_CountObject(page.get()), 1);
    double left = 0, top = 0, right = 0, bottom = 0;
    ASSERT_TRUE(
        FPDFPageObj_GetBBox(FPDFPage_GetObject(page.get(), 0), &left, &top, &right, &bottom));
    const double height = FPDF_GetPageHeight(page.get());
    const double want_bottom = c.from_top_left ? height - c.b : c.a;
    const double want_top = c.from_top_left ? height - c.a : c.b;
    EXPECT_NEAR(left, c.left, c.tolerance);
    EXPECT_NEAR(bottom, want_bottom, c.tolerance);
    EXPECT_NEAR(right, c.right, c.tolerance);
    EXPECT_NEAR(top, want_top, c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(
    pdfengineManifest, CorpusBoxTest,
    ::testing::Values(BoxCase{"image-flate-cmyk-1p.pdf", 1, 72, 72, 540, 696, true, 0.01},
                      // Nested and flipped CTMs inside a form XObject.
                      BoxCase{"image-in-form-xobject-1p.pdf", 1, 56.7, 72.9, 556.7, 572.9, true,
                              0.05},
                      // Rotated and skewed: the axis-aligned box passes every page edge.
                      BoxCase{"image-skewed-1p.pdf", 1, -12.7, -9.7, 624.7, 801.7, true, 0.06},
                      BoxCase{"scanned-mixed-sizes-6p.pdf", 6, 88.8, 0, 703.2, 612, false, 0.05},
                      // Whole-page images.
                      BoxCase{"image-ccitt-scan-1p.pdf", 1, 0, 0, 612, 792, false, 0.01},
                      BoxCase{"image-jpx-1p.pdf", 1, 0, 0, 384, 384, false, 0.01},
                      BoxCase{"image-rotated-4dirs-4p.pdf", 1, 0, 0, 612, 792, false, 0.01},
                      BoxCase{"image-rotated-4dirs-4p.pdf", 2, 0, 0, 792, 612, false, 0.01},
                      BoxCase{"image-rotated-4dirs-4p.pdf", 3, 0, 0, 612, 792, false, 0.01},
                      BoxCase{"image-rotated-4dirs-4p.pdf", 4, 0, 0, 792, 612, false, 0.01},
                      BoxCase{"scanned-mixed-sizes-6p.pdf", 1, 0, 0, 384, 470.88, false, 0.01},
                      BoxCase{"scanned-mixed-sizes-6p.pdf", 2, 0, 0, 2160, 2160, false, 0.01},
                      BoxCase{"page-tiny-4pt-6p.pdf", 4, 0, 0, 3.84, 3.84, false, 0.01},
                      BoxCase{"page-huge-8400pt-stress.pdf", 1, 0, 0, 8400, 8400, false, 0.01},
                      // A stencil on a page with /Rotate 270: "about" the whole page, in
                      // the displayed (turned) coordinates.
                      BoxCase{"image-jbig2-scan-rotate270-1p.pdf", 1, 0, 0, 612, 792, false, 1.0}),
    [](const ::testing::TestParamInfo<BoxCase>& p) {
        std::string name = p.param.file;
        name.resize(name.find(".pdf"));
        name += "_p" + std::to_string(p.param.page);
        for (char& ch : name) {
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        }
        return name;
    });

using pdfengineCorpus = FpdfTest;

TEST_F(pdfengineCorpus, EncryptedFilesGiveTheirText) {
    PAGORA_REQUIRE_CORPUS();
    struct Case {
        const char* file;
        const char* password;
        const char16_t* words;
    };
    // The content is decrypted, not only the document opened.
    const Case cases[] = {{"password-aes256-user-usersecret.pdf", "usersecret", u"Hello World"},
                          // An empty user password: "" opens it.
                          {"encrypted-empty-userpw-18p.pdf", "", u"Copyright"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ScopedDocument doc(kCorpusDir / c.file, c.password);
        ASSERT_NE(doc.get(), 0u) << FPDF_GetLastErrorText();
        std::vector<FPDF_WCHAR> buffer(
            static_cast<std::size_t>(FPDFText_PageToText(doc.get(), 0, nullptr, 0, 0)));
        ASSERT_FALSE(buffer.empty());
        FPDFText_PageToText(doc.get(), 0, buffer.data(), static_cast<int>(buffer.size()), 0);
        const std::u16string text(buffer.begin(), buffer.end());
        EXPECT_NE(text.find(c.words), std::u16string::npos);
    }
}

} // namespace
