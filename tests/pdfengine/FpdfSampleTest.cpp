// The engine on samples/sample.pdf (see scripts/make-sample-pdf.py for what
// each page holds and where) and on small broken files made by the tests.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FpdfTestSupport.h"
#include "TestFiles.h"
#include "TestPaths.h"
#include "pdfengine/fpdf.h"

namespace {

using namespace pagora::test;
namespace fs = std::filesystem;

const fs::path& SamplePdf() {
    static const fs::path path = kSamplesDir / "sample.pdf";
    return path;
}

struct Box {
    double left, bottom, right, top; // points, y upward
};

constexpr Bgr kRed{0, 0, 255};
constexpr Bgr kGreen{0, 255, 0};
constexpr Bgr kBlue{255, 0, 0};
constexpr Bgr kYellow{0, 255, 255};
constexpr Bgr kGrey{128, 128, 128};

// Where the point (x, y) of a page of `width` x `height` points (y upward)
// lands when the page is drawn into `size_x` x `size_y` pixels after turning
// it `rotate` quarter turns clockwise.
struct PixelPoint {
    double x, y;
};
PixelPoint PageToPixel(double x, double y, double width, double height, int size_x, int size_y,
                       int rotate) {
    const double u = x / width;             // 0 at the left edge
    const double v = (height - y) / height; // 0 at the top edge
    double px = u, py = v;
    switch (rotate) {
    case 1:
        px = 1 - v;
        py = u;
        break;
    case 2:
        px = 1 - u;
        py = 1 - v;
        break;
    case 3:
        px = v;
        py = 1 - u;
        break;
    default:
        break;
    }
    return {px * size_x, py * size_y};
}

// ---------------------------------------------------------------------------

class pdfengineSample : public FpdfTest {
protected:
    void SetUp() override {
        FpdfTest::SetUp();
        ASSERT_TRUE(fs::exists(SamplePdf())) << SamplePdf();
    }
};

TEST_F(pdfengineSample, OpensWithThreePagesAndNoError) {
    ScopedDocument doc(SamplePdf());
    ASSERT_NE(doc.get(), 0u) << FPDF_GetLastErrorText();
    EXPECT_STREQ(FPDF_GetLastErrorText(), "");
    EXPECT_EQ(FPDF_GetPageCount(doc.get()), 3);
}

TEST_F(pdfengineSample, PageSizesAreAsDisplayed) {
    struct Case {
        int index;
        double width, height;
    };
    // Page 3 has a 300 x 500 MediaBox and /Rotate 90, so it shows as 500 x 300.
    const Case cases[] = {{0, 612, 792}, {1, 595.276, 841.89}, {2, 500, 300}};
    ScopedDocument doc(SamplePdf());
    ASSERT_NE(doc.get(), 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        ScopedPage page(doc.get(), c.index);
        ASSERT_NE(page.get(), 0u);
        EXPECT_NEAR(FPDF_GetPageWidth(page.get()), c.width, 1e-3);
        EXPECT_NEAR(FPDF_GetPageHeight(page.get()), c.height, 1e-3);
    }
}

TEST_F(pdfengineSample, ImageObjectsHaveTheBoxesTheyWerePlacedAt) {
    struct Case {
        int index;
        Box box;
    };
    // Page 1: image XObject; page 2: inline image; page 3: image inside a
    // form XObject on a page turned by /Rotate 90.
    const Case cases[] = {
        {0, {100, 500, 244, 572}}, {1, {200, 600, 320, 660}}, {2, {120, 160, 160, 240}}};
    ScopedDocument doc(SamplePdf());
    ASSERT_NE(doc.get(), 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        ScopedPage page(doc.get(), c.index);
        ASSERT_NE(page.get(), 0u);
        ASSERT_EQ(FPDFPage_CountObject(page.get()), 1);
        const FPDF_PAGEOBJECT object = FPDFPage_GetObject(page.get(), 0);
        ASSERT_NE(object, 0u);
        EXPECT_EQ(FPDFPageObj_GetType(object), FPDF_PAGEOBJ_IMAGE);
        double left = -1, top = -1, right = -1, bottom = -1;
        ASSERT_TRUE(FPDFPageObj_GetBBox(object, &left, &top, &right, &bottom));
        EXPECT_NEAR(left, c.box.left, 1e-3);
        EXPECT_NEAR(bottom, c.box.bottom, 1e-3);
        EXPECT_NEAR(right, c.box.right, 1e-3);
        EXPECT_NEAR(top, c.box.top, 1e-3);
        EXPECT_EQ(FPDFPage_GetObject(page.get(), 1), 0u);
        EXPECT_EQ(FPDFPage_GetObject(page.get(), -1), 0u);
    }
}

// The stored images of the three pages: an image XObject (4 x 2 RGB drawn
// over 144 x 72 pt, so 2 samples per inch), an inline image, and an image
// inside a form XObject; page 1's pixels as stored, row by row.
TEST_F(pdfengineSample, StoredImagesAreListedWithTheirData) {
    ScopedDocument doc(SamplePdf());
    ASSERT_NE(doc.get(), 0u);
    const struct {
        int index;
        bool inlineImage;
    } cases[] = {{0, false}, {1, true}, {2, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        ScopedPage page(doc.get(), c.index);
        ASSERT_EQ(FPDFPage_CountStoredImages(page.get()), 1);
        FPDF_IMAGEINFO info;
        ASSERT_TRUE(FPDFPage_GetStoredImageInfo(page.get(), 0, &info));
        EXPECT_FALSE(FPDFPage_GetStoredImageInfo(page.get(), 1, &info));
        EXPECT_EQ(info.inline_image, c.inlineImage);
        EXPECT_EQ(info.object_number == 0, c.inlineImage);
        EXPECT_EQ(info.kind, FPDF_IMAGE_IMAGE);
        EXPECT_FALSE(info.annotation);
        FPDF_IMAGEPIXELS pixels;
        ASSERT_TRUE(FPDFPage_GetStoredImagePixels(page.get(), 0, &pixels))
            << FPDF_GetLastErrorText();
        EXPECT_EQ(pixels.width, info.width);
        EXPECT_EQ(pixels.height, info.height);
        EXPECT_GT(FPDFPage_GetStoredImageData(page.get(), 0, nullptr, 0), 0u);
        if (c.index != 0)
            continue;
        EXPECT_EQ(info.width, 4);
        EXPECT_EQ(info.height, 2);
        EXPECT_EQ(info.color_space, FPDF_IMAGECS_RGB);
        EXPECT_EQ(info.components, 3);
        EXPECT_EQ(info.bpc, 8);
        EXPECT_NEAR(info.x_ppi, 2.0, 1e-3);
        EXPECT_NEAR(info.y_ppi, 2.0, 1e-3);
        ASSERT_EQ(pixels.format, FPDF_PIXELS_RGB);
        // Red, green, blue, black; yellow, cyan, magenta, grey.
        const std::vector<std::uint8_t> expected{255, 0,   0,   0, 255, 0,   0,   0,
                                                 255, 0,   0,   0, 255, 255, 0,   0,
                                                 255, 255, 255, 0, 255, 128, 128, 128};
        std::vector<std::uint8_t> got;
        for (int y = 0; y < 2; ++y)
            got.insert(got.end(), pixels.data + y * pixels.stride,
                       pixels.data + y * pixels.stride + 12);
        EXPECT_EQ(got, expected);
    }
    for (const std::uint32_t bad : {0u, doc.get(), 0xDEADBEEFu}) {
        SCOPED_TRACE(bad);
        FPDF_IMAGEINFO info;
        FPDF_IMAGEPIXELS pixels;
        EXPECT_EQ(FPDFPage_CountStoredImages(bad), 0);
        EXPECT_FALSE(FPDFPage_GetStoredImageInfo(bad, 0, &info));
        EXPECT_EQ(FPDFPage_GetStoredImageData(bad, 0, nullptr, 0), 0u);
        EXPECT_FALSE(FPDFPage_GetStoredImagePixels(bad, 0, &pixels));
    }
}

TEST_F(pdfengineSample, ObjectsBelongToTheirPage) {
    ScopedDocument doc(SamplePdf());
    ASSERT_NE(doc.get(), 0u);
    const FPDF_PAGE page = FPDF_LoadPage(doc.get(), 0);
    ASSERT_NE(page, 0u);
    const FPDF_PAGEOBJECT object = FPDFPage_GetObject(page, 0);
    ASSERT_NE(object, 0u);
    FPDF_ClosePage(page);
    double left = 0;
    EXPECT_FALSE(FPDFPageObj_GetBBox(object, &left, nullptr, nullptr, nullptr));
    EXPECT_EQ(FPDFPageObj_GetType(object), FPDF_PAGEOBJ_UNKNOWN);
}

// Renders page 1 (612 x 792 pt) with its 4 x 2 image at [100 500 244 572]:
// top row red, green, blue, black; bottom row yellow, cyan, magenta, grey.
struct RenderCase {
    const char* name;
    int size_x, size_y, rotate;
    int start_x = 0, start_y = 0; // where the page goes in a larger target
    int margin = 0;               // extra pixels right of and below the page
    int padding = 0;              // extra bytes at the end of each row
};

void PrintTo(const RenderCase& c, std::ostream* os) {
    *os << c.name;
}

class SampleRenderTest : public pdfengineSample,
                         public ::testing::WithParamInterface<RenderCase> {};

TEST_P(SampleRenderTest, DrawsTheImageWhereThePageHasIt) {
    const RenderCase& c = GetParam();
    ScopedDocument doc(SamplePdf());
    ASSERT_NE(doc.get(), 0u);
    ScopedPage page(doc.get(), 0);
    ASSERT_NE(page.get(), 0u);

    // The target starts out in a colour of its own: the engine must draw over
    // it, not clear it, and leave everything outside the page area alone.
    constexpr Bgr kBackground{250, 251, 252};
    Bitmap bitmap(c.start_x + c.size_x + c.margin, c.start_y + c.size_y + c.margin, kBackground,
                  c.padding);
    const std::vector<std::uint8_t> before = bitmap.Bytes();
    ASSERT_TRUE(FPDF_RenderPage(bitmap.Dc(), page.get(), c.start_x, c.start_y, c.size_x, c.size_y,
                                c.rotate, FPDF_ANNOT))
        << FPDF_GetLastErrorText();

    struct Probe {
        double x, y; // page point, y upward
        Bgr colour;
    };
    // Centres of image cells (each 36 x 36 pt) and a blank spot of the page.
    const Probe probes[] = {{118, 554, kRed},    {154, 554, kGreen}, {190, 554, kBlue},
                            {118, 518, kYellow}, {226, 518, kGrey},  {400, 300, kBackground}};
    for (const Probe& p : probes) {
        const PixelPoint px = PageToPixel(p.x, p.y, 612, 792, c.size_x, c.size_y, c.rotate);
        SCOPED_TRACE(::testing::Message() << "page point " << p.x << "," << p.y);
        EXPECT_EQ(bitmap.AtPoint(px.x + c.start_x, px.y + c.start_y), p.colour);
    }

    // Nothing outside the page area changed, padding bytes included.
    const auto& after = bitmap.Bytes();
    const std::size_t stride =
        static_cast<std::size_t>(bitmap.Width()) * 3 + static_cast<std::size_t>(c.padding);
    std::size_t changed_outside = 0;
    for (std::size_t i = 0; i < after.size(); ++i) {
        const std::size_t y = i / stride;
        const std::size_t x = (i % stride) / 3;
        const bool inside = (i % stride) < static_cast<std::size_t>(bitmap.Width()) * 3 &&
                            x >= static_cast<std::size_t>(c.start_x) &&
                            x < static_cast<std::size_t>(c.start_x + c.size_x) &&
                            y >= static_cast<std::size_t>(c.start_y) &&
                            y < static_cast<std::size_t>(c.start_y + c.size_y);
        if (!inside && after[i] != before[i])
            ++changed_outside;
    }
    EXPECT_EQ(changed_outside, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    pdfenginePage1, SampleRenderTest,
    ::testing::Values(RenderCase{"At96Dpi", 816, 1056, 0},
                      RenderCase{"SquashedToHalfWidth", 408, 1056, 0},
                      RenderCase{"QuarterTurn", 1056, 816, 1}, RenderCase{"HalfTurn", 816, 1056, 2},
                      RenderCase{"ThreeQuarterTurns", 1056, 816, 3},
                      RenderCase{"OffsetInPaddedTarget", 612, 792, 0, 37, 21, 13, 5}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(pdfengineSample, RotatedPageIsDrawnTurned) {
    // Page 3 shows as 500 x 300 pt; its image is blue above red in the box
    // [120 160 160 240] as displayed.
    ScopedDocument doc(SamplePdf());
    ASSERT_NE(doc.get(), 0u);
    ScopedPage page(doc.get(), 2);
    ASSERT_NE(page.get(), 0u);
    Bitmap bitmap(500, 300);
    ASSERT_TRUE(FPDF_RenderPage(bitmap.Dc(), page.get(), 0, 0, 500, 300, 0, 0))
        << FPDF_GetLastErrorText();
    EXPECT_EQ(bitmap.At(140, 300 - 220), kBlue);
    EXPECT_EQ(bitmap.At(140, 300 - 180), kRed);
    EXPECT_EQ(bitmap.At(100, 300 - 180), kWhite);
}

// ---------------------------------------------------------------------------
// Text

std::u16string PageText(FPDF_DOCUMENT doc, int index) {
    const int length = FPDFText_PageToText(doc, index, nullptr, 0, 0);
    std::u16string text(static_cast<std::size_t>(std::max(length, 0)), u'\0');
    std::vector<FPDF_WCHAR> buffer(text.size());
    const int written = FPDFText_PageToText(doc, index, buffer.data(), length, 0);
    EXPECT_EQ(written, length);
    std::copy(buffer.begin(), buffer.end(), text.begin());
    return text;
}

TEST_F(pdfengineSample, PageTextHoldsTheLatinAndChineseLines) {
    ScopedDocument doc(SamplePdf());
    ASSERT_NE(doc.get(), 0u);
    const std::u16string page1 = PageText(doc.get(), 0);
    EXPECT_NE(page1.find(u"Pagora sample page 1\r\n"), std::u16string::npos);
    EXPECT_NE(page1.find(u"中文示例第一页\r\n"), std::u16string::npos);
    // Every line ends in CR LF: no bare LF anywhere.
    for (std::size_t i = 0; i < page1.size(); ++i) {
        if (page1[i] == u'\n') {
            EXPECT_TRUE(i > 0 && page1[i - 1] == u'\r') << "at " << i;
        }
    }
    EXPECT_NE(PageText(doc.get(), 2).find(u"Pagora sample page 3"), std::u16string::npos);
}

TEST_F(pdfengineSample, PageTextFillsAtMostTheBufferSize) {
    ScopedDocument doc(SamplePdf());
    ASSERT_NE(doc.get(), 0u);
    const std::u16string full = PageText(doc.get(), 0);
    ASSERT_GT(full.size(), 10u);
    std::vector<FPDF_WCHAR> buffer(12, 0xBEEF);
    EXPECT_EQ(FPDFText_PageToText(doc.get(), 0, buffer.data(), 10, 0), 10);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 10, full.begin()));
    EXPECT_EQ(buffer[10], 0xBEEF); // nothing written past the given size
    // Bad page index, bad document or negative size: no text.
    EXPECT_EQ(FPDFText_PageToText(doc.get(), 3, nullptr, 0, 0), 0);
    EXPECT_EQ(FPDFText_PageToText(doc.get(), -1, nullptr, 0, 0), 0);
    EXPECT_EQ(FPDFText_PageToText(0, 0, nullptr, 0, 0), 0);
    EXPECT_EQ(FPDFText_PageToText(doc.get(), 0, buffer.data(), -5, 0), 0);
}

class pdfengineTextExport : public pdfengineSample {
protected:
    void SetUp() override {
        pdfengineSample::SetUp();
        dir_ = MakeTempDir();
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
        pdfengineSample::TearDown();
    }
    fs::path dir_;
};

TEST_F(pdfengineTextExport, WritesEveryPageAsUtf8SeparatedByFormFeeds) {
    // A document already open must not be disturbed by the export.
    ScopedDocument open(SamplePdf());
    ASSERT_NE(open.get(), 0u);
    ScopedPage page(open.get(), 1);
    ASSERT_NE(page.get(), 0u);

    const fs::path target = dir_ / "sample.txt";
    ASSERT_TRUE(FPDFText_PDFToText(SamplePdf().c_str(), target.c_str(), 0, ""))
        << FPDF_GetLastErrorText();
    const std::string text = FileText(target);
    ASSERT_GE(text.size(), 3u);
    EXPECT_NE(text.substr(0, 3), "\xEF\xBB\xBF"); // no byte-order mark
    std::vector<std::string> pages(1);
    for (char c : text) {
        if (c == '\f')
            pages.emplace_back();
        else
            pages.back().push_back(c);
    }
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_NE(pages[0].find("Pagora sample page 1\n"), std::string::npos);
    EXPECT_NE(pages[0].find("中文示例第一页\n"), std::string::npos);
    EXPECT_NE(pages[1].find("Pagora sample page 2\n"), std::string::npos);
    EXPECT_NE(pages[2].find("Pagora sample page 3\n"), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);

    EXPECT_EQ(FPDF_GetPageCount(open.get()), 3);
    EXPECT_NEAR(FPDF_GetPageWidth(page.get()), 595.276, 1e-3);
    EXPECT_EQ(FPDFPage_CountObject(page.get()), 1);
}

TEST_F(pdfengineTextExport, FailsWithoutSourceOrWritableTarget) {
    const fs::path missing = dir_ / "missing.pdf";
    const fs::path target = dir_ / "out.txt";
    EXPECT_FALSE(FPDFText_PDFToText(missing.c_str(), target.c_str(), 0, ""));
    EXPECT_STREQ(FPDF_GetLastErrorText(), "file not found");
    EXPECT_FALSE(fs::exists(target));

    const fs::path unwritable = dir_ / "no-such-folder" / "out.txt";
    EXPECT_FALSE(FPDFText_PDFToText(SamplePdf().c_str(), unwritable.c_str(), 0, ""));
    EXPECT_NE(std::string(FPDF_GetLastErrorText()), "");
    EXPECT_FALSE(FPDFText_PDFToText(SamplePdf().c_str(), nullptr, 0, ""));
}

// ---------------------------------------------------------------------------
// Files that must not open

struct BadFileCase {
    const char* name;
    std::string contents; // written to a file; empty name part means no file
    bool create;
    const char* error;
};

void PrintTo(const BadFileCase& c, std::ostream* os) {
    *os << c.name;
}

std::string SampleBytes() {
    return FileText(SamplePdf());
}

class BadFileTest : public pdfengineTextExport,
                    public ::testing::WithParamInterface<BadFileCase> {};

TEST_P(BadFileTest, FailsToOpenWithAClearReason) {
    const BadFileCase& c = GetParam();
    const fs::path path = dir_ / "file.pdf";
    if (c.create) {
        std::ofstream out(path, std::ios::binary);
        out << c.contents;
    }
    EXPECT_EQ(FPDF_LoadDocument(path.c_str(), ""), 0u);
    EXPECT_STREQ(FPDF_GetLastErrorText(), c.error);
    // A good file opened afterwards clears the reason.
    ScopedDocument good(SamplePdf());
    EXPECT_NE(good.get(), 0u);
    EXPECT_STREQ(FPDF_GetLastErrorText(), "");
}

const std::string kPngSignature("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0",
                                29);

INSTANTIATE_TEST_SUITE_P(
    pdfengineFiles, BadFileTest,
    ::testing::Values(
        BadFileCase{"Missing", "", false, "file not found"},
        BadFileCase{"ZeroBytes", "", true, "the file is empty"},
        BadFileCase{"PlainText", "This is not a PDF, only text.\n", true,
                    "not a PDF file or damaged beyond repair"},
        BadFileCase{"PngBytes", kPngSignature, true, "not a PDF file or damaged beyond repair"},
        BadFileCase{"HeaderOnly", "%PDF-1.4\n%%EOF\n", true,
                    "not a PDF file or damaged beyond repair"},
        // The sample cut after its catalog: repair finds no page tree, so no pages.
        BadFileCase{"NoPageTree", SampleBytes().substr(0, SampleBytes().find("2 0 obj")), true,
                    "no pages found: damaged beyond repair"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(pdfengineTextExport, FolderIsNotADocument) {
    EXPECT_EQ(FPDF_LoadDocument(dir_.c_str(), ""), 0u);
    EXPECT_STREQ(FPDF_GetLastErrorText(), "the file cannot be read");
    EXPECT_EQ(FPDF_LoadDocument(nullptr, ""), 0u);
    EXPECT_EQ(FPDF_LoadDocument("", nullptr), 0u);
}

// ---------------------------------------------------------------------------
// Bad handles and bad render requests

TEST_F(pdfengineSample, BadAndStaleHandlesAreHarmless) {
    const FPDF_DOCUMENT doc = FPDF_LoadDocument(SamplePdf().c_str(), "");
    ASSERT_NE(doc, 0u);
    const FPDF_PAGE page = FPDF_LoadPage(doc, 0);
    ASSERT_NE(page, 0u);
    const FPDF_PAGEOBJECT object = FPDFPage_GetObject(page, 0);
    ASSERT_NE(object, 0u);

    // Out-of-range indexes on a good document.
    EXPECT_EQ(FPDF_LoadPage(doc, 3), 0u);
    EXPECT_EQ(FPDF_LoadPage(doc, -1), 0u);
    // A handle of another kind, 0 and a made-up value.
    for (const std::uint32_t bad : {0u, page, object, 0xDEADBEEFu}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(FPDF_GetPageCount(bad), 0);
        EXPECT_EQ(FPDF_LoadPage(bad, 0), 0u);
    }
    for (const std::uint32_t bad : {0u, doc, object, 0xDEADBEEFu}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(FPDF_GetPageWidth(bad), 0.0);
        EXPECT_EQ(FPDF_GetPageHeight(bad), 0.0);
        EXPECT_EQ(FPDFPage_CountObject(bad), 0);
        EXPECT_EQ(FPDFPage_GetObject(bad, 0), 0u);
    }
    for (const std::uint32_t bad : {0u, doc, page, 0xDEADBEEFu}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(FPDFPageObj_GetType(bad), FPDF_PAGEOBJ_UNKNOWN);
        EXPECT_FALSE(FPDFPageObj_GetBBox(bad, nullptr, nullptr, nullptr, nullptr));
    }

    // Closing the document closes its page and objects; closing twice is fine.
    FPDF_CloseDocument(doc);
    FPDF_CloseDocument(doc);
    FPDF_ClosePage(page);
    FPDF_ClosePage(page);
    FPDF_ClosePage(0);
    FPDF_CloseDocument(0);
    EXPECT_EQ(FPDF_GetPageCount(doc), 0);
    EXPECT_EQ(FPDF_GetPageWidth(page), 0.0);
    EXPECT_EQ(FPDFPageObj_GetType(object), FPDF_PAGEOBJ_UNKNOWN);
    Bitmap bitmap(10, 10);
    EXPECT_FALSE(FPDF_RenderPage(bitmap.Dc(), page, 0, 0, 10, 10, 0, 0));
    EXPECT_STRNE(FPDF_GetLastErrorText(), "");

    // A new document gets a new handle, not the closed one.
    ScopedDocument again(SamplePdf());
    EXPECT_NE(again.get(), 0u);
    EXPECT_NE(again.get(), doc);
}

TEST(pdfengineLifetime, CallsOutsideInitAndDestroyFailQuietly) {
    EXPECT_EQ(FPDF_LoadDocument(SamplePdf().c_str(), ""), 0u);
    EXPECT_STRNE(FPDF_GetLastErrorText(), "");
    FPDF_InitLibrary();
    FPDF_InitLibrary(); // a second call changes nothing
    const FPDF_DOCUMENT doc = FPDF_LoadDocument(SamplePdf().c_str(), "");
    EXPECT_NE(doc, 0u);
    const FPDF_PAGE page = FPDF_LoadPage(doc, 0);
    EXPECT_NE(page, 0u);
    FPDF_DestroyLibrary(); // closes what is still open
    EXPECT_EQ(FPDF_GetPageCount(doc), 0);
    EXPECT_EQ(FPDF_GetPageWidth(page), 0.0);
    FPDF_DestroyLibrary();
    EXPECT_FALSE(FPDFText_PDFToText(SamplePdf().c_str(), "/dev/null", 0, ""));
}

struct BadRenderCase {
    const char* name;
    int dc_width, dc_height, dc_stride;
    bool null_scan0;
    int start_x, start_y, size_x, size_y, rotate;
};

void PrintTo(const BadRenderCase& c, std::ostream* os) {
    *os << c.name;
}

class BadRenderTest : public pdfengineSample,
                      public ::testing::WithParamInterface<BadRenderCase> {};

TEST_P(BadRenderTest, RefusesAndDrawsNothing) {
    const BadRenderCase& c = GetParam();
    ScopedDocument doc(SamplePdf());
    ASSERT_NE(doc.get(), 0u);
    ScopedPage page(doc.get(), 0);
    ASSERT_NE(page.get(), 0u);
    // A small real buffer; the target may claim to be larger: the engine must
    // refuse before it touches a single byte.
    Bitmap bitmap(64, 64, kWhite);
    const std::vector<std::uint8_t> before = bitmap.Bytes();
    FPDF_DC dc = bitmap.Dc();
    dc.width = c.dc_width;
    dc.height = c.dc_height;
    dc.stride = c.dc_stride;
    if (c.null_scan0)
        dc.scan0 = nullptr;
    EXPECT_FALSE(
        FPDF_RenderPage(dc, page.get(), c.start_x, c.start_y, c.size_x, c.size_y, c.rotate, 0));
    EXPECT_STRNE(FPDF_GetLastErrorText(), "");
    EXPECT_EQ(bitmap.Bytes(), before);
}

INSTANTIATE_TEST_SUITE_P(
    pdfengineRequests, BadRenderTest,
    ::testing::Values(
        BadRenderCase{"ZeroWidth", 64, 64, 192, false, 0, 0, 0, 10, 0},
        BadRenderCase{"NegativeHeight", 64, 64, 192, false, 0, 0, 10, -3, 0},
        BadRenderCase{"SideOverLimit", 70000, 2, 210000, false, 0, 0, FPDF_MAX_RENDER_SIDE + 1, 1,
                      0},
        // Both sides allowed but 40000 x 40000 is 1.6 Gpx, over the pixel limit.
        BadRenderCase{"PixelsOverLimit", 40000, 40000, 120000, false, 0, 0, 40000, 40000, 0},
        BadRenderCase{"WiderThanTarget", 64, 64, 192, false, 0, 0, 65, 64, 0},
        BadRenderCase{"RunsOffTheBottom", 64, 64, 192, false, 0, 10, 64, 55, 0},
        BadRenderCase{"NegativeStart", 64, 64, 192, false, -1, 0, 10, 10, 0},
        BadRenderCase{"StartPastIntRange", 64, 64, 192, false, 2147483600, 0, 100, 10, 0},
        BadRenderCase{"StrideTooSmall", 64, 64, 191, false, 0, 0, 10, 10, 0},
        BadRenderCase{"NoPixels", 64, 64, 192, true, 0, 0, 10, 10, 0},
        BadRenderCase{"BadRotation", 64, 64, 192, false, 0, 0, 10, 10, 4}),
    [](const auto& p) { return std::string(p.param.name); });

} // namespace
