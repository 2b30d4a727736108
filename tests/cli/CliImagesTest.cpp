// pagora-cli images --list and --native against poppler's pdfimages: the
// list agrees with pdfimages -list on the corpus, copied JPEG and JPEG 2000
// data is pdfimages -all's byte for byte, decoded images are pdfimages -png's
// pixel for pixel (read back with libpng and libtiff), and small hand-made
// PDFs cover what the corpus lacks (16-bit samples, palettes, inline images,
// an object drawn twice, masks as alpha, hostile sizes).
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>

#include "CliRunner.h"
#include "PdfBuilder.h"
#include "TestFiles.h"
#include "TestPaths.h"

namespace {

namespace fs = std::filesystem;
using namespace pagora::test;

// Standard output of a shell command, and its exit status.
std::string Shell(const std::string& command, int* status = nullptr) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string out;
    char buffer[4096];
    std::size_t n;
    while (pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0)
        out.append(buffer, n);
    const int raw = pclose(pipe.release());
    if (status)
        *status = raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return out;
}

// ---------------------------------------------------------------------------
// The two tables

struct ListRow {
    int page = 0;
    int num = 0;
    std::string type;
    int width = 0, height = 0;
    std::string color;
    int comp = 0, bpc = 0;
    std::string enc;
    std::string object; // "12 0", or "[inline]"
    double xppi = 0, yppi = 0;
    double size = 0; // bytes, as far as the rounding of the table shows
    std::string from;
};

double SizeBytes(const std::string& text) {
    const double value = std::atof(text.c_str());
    switch (text.empty() ? 'B' : text.back()) {
    case 'K':
        return value * 1024;
    case 'M':
        return value * 1024 * 1024;
    case 'G':
        return value * 1024 * 1024 * 1024;
    default:
        return value;
    }
}

// Rows of a table laid out as pdfimages -list lays it out (ours has one
// column more at the end).
std::vector<ListRow> ParseTable(const std::string& text) {
    std::vector<ListRow> rows;
    std::istringstream in(text);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        if (n++ < 2)
            continue; // the header and its rule
        std::istringstream fields(line);
        std::vector<std::string> f;
        std::string field;
        while (fields >> field)
            f.push_back(field);
        if (f.size() < 15)
            continue;
        ListRow row;
        std::size_t i = 0;
        row.page = std::stoi(f[i++]);
        row.num = std::stoi(f[i++]);
        row.type = f[i++];
        row.width = std::stoi(f[i++]);
        row.height = std::stoi(f[i++]);
        row.color = f[i++];
        row.comp = std::stoi(f[i++]);
        row.bpc = std::stoi(f[i++]);
        row.enc = f[i++];
        ++i; // interp
        if (f[i] == "[inline]") {
            row.object = f[i++];
        } else {
            row.object = f[i] + " " + f[i + 1];
            i += 2;
        }
        row.xppi = std::atof(f[i++].c_str());
        row.yppi = std::atof(f[i++].c_str());
        row.size = SizeBytes(f[i++]);
        ++i; // ratio
        if (i < f.size())
            row.from = f[i];
        rows.push_back(row);
    }
    return rows;
}

std::vector<std::string> CorpusFiles() {
    std::vector<std::string> files;
    std::ifstream in(kCorpusDir / "MANIFEST.tsv");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        const std::string file = line.substr(0, line.find('\t'));
        if (!file.empty())
            files.push_back(file);
    }
    if (files.empty())
        files.push_back("no_corpus");
    return files;
}

std::string CaseName(const std::string& file) {
    std::string name = file.substr(0, file.rfind('.'));
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

class ImageListTest : public CliFixture, public ::testing::WithParamInterface<std::string> {};

// Pages whose figures fill shapes with tiling patterns that draw images:
// the engine draws such an image once for every tile it paints and the list
// has a row for each drawing, while pdfimages lists no image drawn by a
// tiling pattern. The bar chart on page 13 of the paper draws images 798
// and 799 (each with a soft mask) directly twice and through patterns 39
// times.
bool TilingPatternPage(const std::string& file, int page) {
    return (file == "latin-paper-14p.pdf" || file == "latin-paper-annotated-14p.pdf") && page == 13;
}

// Every document pdfimages can read lists the same images: the same rows in
// the same order, sizes, colour spaces, depths, encodings and objects, the
// resolution as drawn within rounding and the stored size within the
// rounding of the table. Where the two must differ:
// - page-userunit10-poster-1p.pdf: MuPDF honours /UserUnit 10 (the page is
//   ten times larger), pdfimages does not: our resolution is a tenth of its.
// - images drawn by tiling patterns (see TilingPatternPage): our extra rows
//   are drawings of the objects pdfimages lists on that page.
// - documents pdfimages cannot open (damaged beyond its repair) are not
//   compared.
// Annotation appearances are listed by both (the stamp of
// latin-paper-annotated-14p.pdf), ours marking them in the last column.
TEST_P(ImageListTest, AgreesWithPdfimages) {
    PAGORA_REQUIRE_CORPUS();
    const std::string file = (kCorpusDir / GetParam()).string();
    int status = 0;
    const std::string reference = Shell("pdfimages -list '" + file + "' 2>/dev/null", &status);
    if (status != 0)
        GTEST_SKIP() << "pdfimages cannot read " << GetParam();
    const CliResult ours = Run({"images", file, "--list"});
    ASSERT_EQ(ours.status, 0) << ours.err;
    std::vector<ListRow> a = ParseTable(ours.out);
    const std::vector<ListRow> b = ParseTable(reference);
    // Drawings by tiling patterns: the rows of the page beyond pdfimages's,
    // each of an object pdfimages lists there.
    for (int page : {13}) {
        if (!TilingPatternPage(GetParam(), page))
            continue;
        std::set<std::string> objects;
        std::vector<ListRow> theirs;
        for (const ListRow& row : b)
            if (row.page == page) {
                objects.insert(row.object);
                theirs.push_back(row);
            }
        // pdfimages's rows of the page are ours in order; the others are
        // drawings of the same objects at the tiles' scale.
        std::vector<ListRow> kept;
        std::size_t matched = 0;
        for (const ListRow& row : a) {
            if (row.page == page) {
                const bool same = matched < theirs.size() && row.object == theirs[matched].object &&
                                  row.type == theirs[matched].type &&
                                  std::abs(row.xppi - theirs[matched].xppi) <= 1;
                if (!same) {
                    EXPECT_TRUE(objects.count(row.object)) << row.object;
                    continue;
                }
                ++matched;
            }
            kept.push_back(row);
        }
        EXPECT_EQ(matched, theirs.size());
        EXPECT_GT(a.size(), kept.size());
        a = kept;
        for (std::size_t i = 0; i < a.size(); ++i)
            a[i].num = static_cast<int>(i);
    }
    ASSERT_EQ(a.size(), b.size()) << ours.out << "\n---\n" << reference;
    const double ppiScale = GetParam() == "page-userunit10-poster-1p.pdf" ? 10.0 : 1.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        EXPECT_EQ(a[i].page, b[i].page);
        EXPECT_EQ(a[i].num, b[i].num);
        EXPECT_EQ(a[i].type == "inline" ? "image" : a[i].type, b[i].type);
        EXPECT_EQ(a[i].width, b[i].width);
        EXPECT_EQ(a[i].height, b[i].height);
        EXPECT_EQ(a[i].color, b[i].color);
        EXPECT_EQ(a[i].comp, b[i].comp);
        EXPECT_EQ(a[i].bpc, b[i].bpc);
        EXPECT_EQ(a[i].enc, b[i].enc);
        EXPECT_EQ(a[i].object, b[i].object);
        // Whole numbers both: one unit of ours is ppiScale of theirs.
        EXPECT_NEAR(a[i].xppi * ppiScale, b[i].xppi, std::max(ppiScale, b[i].xppi * 0.01));
        EXPECT_NEAR(a[i].yppi * ppiScale, b[i].yppi, std::max(ppiScale, b[i].yppi * 0.01));
        EXPECT_NEAR(a[i].size, b[i].size, std::max(1.0, b[i].size * 0.01));
        EXPECT_TRUE(a[i].from == "page" || a[i].from == "annot") << a[i].from;
    }
}

INSTANTIATE_TEST_SUITE_P(Corpus, ImageListTest, ::testing::ValuesIn(CorpusFiles()),
                         [](const ::testing::TestParamInfo<std::string>& param) {
                             return CaseName(param.param);
                         });

// ---------------------------------------------------------------------------
// Reading the files back

struct Pixels {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb; // 3 bytes a pixel
    int bits = 0;                  // as stored
    bool palette = false;
    bool alpha = false;
    std::vector<std::uint8_t> alphaValues; // with alpha: one byte a pixel
};

// A PNG as 8-bit RGB through libpng: palettes and grey expanded, 16-bit
// samples cut to their high byte, alpha kept apart.
bool ReadPng(const fs::path& path, Pixels& out) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!file)
        return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_init_io(png, file.get());
    png_read_info(png, info);
    out.width = static_cast<int>(png_get_image_width(png, info));
    out.height = static_cast<int>(png_get_image_height(png, info));
    out.bits = png_get_bit_depth(png, info);
    const int type = png_get_color_type(png, info);
    out.palette = type == PNG_COLOR_TYPE_PALETTE;
    out.alpha = (type & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS);
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    if (!out.alpha)
        png_set_strip_alpha(png);
    png_read_update_info(png, info);
    const std::size_t channels = png_get_channels(png, info);
    std::vector<std::uint8_t> data(static_cast<std::size_t>(out.width) * channels * out.height);
    std::vector<png_bytep> rows(static_cast<std::size_t>(out.height));
    for (int y = 0; y < out.height; ++y)
        rows[y] = data.data() + static_cast<std::size_t>(y) * out.width * channels;
    png_read_image(png, rows.data());
    png_destroy_read_struct(&png, &info, nullptr);
    out.rgb.resize(static_cast<std::size_t>(out.width) * 3 * out.height);
    for (std::size_t p = 0; p < static_cast<std::size_t>(out.width) * out.height; ++p) {
        std::copy_n(data.data() + p * channels, 3, out.rgb.data() + p * 3);
        if (channels == 4)
            out.alphaValues.push_back(data[p * channels + 3]);
    }
    return true;
}

// A TIFF through libtiff: its compression and depth, the pixels as RGB.
bool ReadTiff(const fs::path& path, Pixels& out, int* compression) {
    TIFFSetWarningHandler(nullptr);
    std::unique_ptr<TIFF, void (*)(TIFF*)> tif(TIFFOpen(path.c_str(), "r"), TIFFClose);
    if (!tif)
        return false;
    std::uint32_t w = 0, h = 0;
    std::uint16_t bits = 0, comp = 0;
    TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_COMPRESSION, &comp);
    *compression = comp;
    out.width = static_cast<int>(w);
    out.height = static_cast<int>(h);
    out.bits = bits;
    std::vector<std::uint32_t> raster(static_cast<std::size_t>(w) * h);
    if (!TIFFReadRGBAImageOriented(tif.get(), w, h, raster.data(), ORIENTATION_TOPLEFT, 0))
        return false;
    out.rgb.resize(raster.size() * 3);
    for (std::size_t p = 0; p < raster.size(); ++p) {
        out.rgb[p * 3] = static_cast<std::uint8_t>(TIFFGetR(raster[p]));
        out.rgb[p * 3 + 1] = static_cast<std::uint8_t>(TIFFGetG(raster[p]));
        out.rgb[p * 3 + 2] = static_cast<std::uint8_t>(TIFFGetB(raster[p]));
    }
    return true;
}

// How many pixels differ.
std::size_t Differences(const Pixels& a, const Pixels& b) {
    std::size_t count = 0;
    for (std::size_t i = 0; i + 2 < a.rgb.size() && i + 2 < b.rgb.size(); i += 3)
        count += !std::equal(a.rgb.begin() + i, a.rgb.begin() + i + 3, b.rgb.begin() + i);
    return count;
}

// The file each list row's image was saved in by --native (none for a
// drawing of an object saved before): files come in the order of first
// drawings, a mask right after its image.
std::map<int, fs::path> FilesOfRows(const std::vector<ListRow>& rows, const fs::path& folder,
                                    const std::string& name) {
    std::map<int, fs::path> files;
    std::set<std::string> seen;
    bool lastSaved = false;
    int k = 0;
    for (const ListRow& row : rows) {
        const bool mask = row.type == "mask" || row.type == "smask";
        const bool saved =
            mask ? lastSaved : row.object == "[inline]" || seen.insert(row.object).second;
        if (!mask)
            lastSaved = saved;
        if (!saved)
            continue;
        const std::string stem = name + "_" + std::to_string(row.page) + "_" + std::to_string(++k);
        for (const char* ext : {".jpg", ".jp2", ".tif", ".png"}) {
            if (fs::exists(folder / (stem + ext)))
                files[row.num] = folder / (stem + ext);
        }
    }
    return files;
}

// ---------------------------------------------------------------------------
// Extraction against pdfimages

struct ExtractCase {
    const char* file;
    int first, last; // pages
};

void PrintTo(const ExtractCase& c, std::ostream* os) {
    *os << c.file << " p" << c.first << "-" << c.last;
}

class NativeExtractTest : public CliFixture, public ::testing::WithParamInterface<ExtractCase> {
protected:
    // Runs --list and --native on pages first..last of `file` and compares
    // every file with pdfimages's (see MatchesPdfimages). Returns the rows.
    // pdfimages -png writes a stencil's samples as stored, 1 black, without
    // its /Decode; ours have the painted part black (see StoredImages.h): with
    // the default /Decode [0 1] one is the other's negative. `stencilDecode10`
    // tells that the stencils have /Decode [1 0].
    std::vector<ListRow> CompareWithPdfimages(const std::string& file, int first, int last,
                                              bool stencilDecode10 = false) {
        const std::string pages = std::to_string(first) + "-" + std::to_string(last);
        const CliResult list = Run({"images", file, "--list", "--pages", pages});
        EXPECT_EQ(list.status, 0) << list.err;
        const CliResult run = Run({"images", file, "--native", "--pages", pages, "--out",
                                   (dir_ / "ours").string(), "-q"});
        EXPECT_EQ(run.status, 0) << run.err;
        const fs::path all = dir_ / "all", png = dir_ / "png";
        fs::create_directories(all);
        fs::create_directories(png);
        const std::string range =
            " -f " + std::to_string(first) + " -l " + std::to_string(last) + " '" + file + "' ";
        int status = 0;
        Shell("pdfimages -all" + range + "'" + (all / "img").string() + "' 2>/dev/null", &status);
        EXPECT_EQ(status, 0);
        Shell("pdfimages -png" + range + "'" + (png / "img").string() + "' 2>/dev/null", &status);
        EXPECT_EQ(status, 0);

        const std::vector<ListRow> rows = ParseTable(list.out);
        EXPECT_FALSE(rows.empty());
        const std::string name = fs::path(file).stem().string();
        const std::map<int, fs::path> files = FilesOfRows(rows, dir_ / "ours", name);
        EXPECT_EQ(files.size(), FileNamesIn(dir_ / "ours").size()) << "files that match no row";
        for (const ListRow& row : rows) {
            const auto found = files.find(row.num);
            if (found == files.end())
                continue;
            SCOPED_TRACE("row " + std::to_string(row.num) + " " +
                         found->second.filename().string());
            char number[16];
            std::snprintf(number, sizeof number, "img-%03d", row.num);
            const fs::path& ours = found->second;
            if (row.enc == "jpeg" || row.enc == "jpx") {
                const fs::path theirs =
                    all / (std::string(number) + (row.enc == "jpeg" ? ".jpg" : ".jp2"));
                EXPECT_TRUE(fs::exists(theirs));
                EXPECT_TRUE(FileBytes(ours) == FileBytes(theirs))
                    << "stored data not copied as it is";
                continue;
            }
            Pixels a, b;
            if (ours.extension() == ".tif") {
                int compression = 0;
                EXPECT_TRUE(ReadTiff(ours, a, &compression));
                EXPECT_EQ(compression, COMPRESSION_CCITTFAX4);
                EXPECT_EQ(a.bits, 1);
            } else {
                EXPECT_EQ(ours.extension(), ".png");
                EXPECT_TRUE(ReadPng(ours, a));
                // An indexed image keeps its palette; a palette of greys makes
                // an 8-bit grey PNG of the same pixels.
                if (row.color == "index") {
                    EXPECT_TRUE(a.palette || a.bits == 8) << "an indexed image keeps its palette";
                }
            }
            EXPECT_TRUE(ReadPng(png / (std::string(number) + ".png"), b));
            if (row.type == "stencil" && !stencilDecode10) {
                for (std::uint8_t& v : b.rgb)
                    v = static_cast<std::uint8_t>(255 - v);
            }
            EXPECT_EQ(a.width, row.width);
            EXPECT_EQ(a.height, row.height);
            if (a.width != b.width || a.height != b.height) {
                ADD_FAILURE() << "size " << a.width << "x" << a.height << " against " << b.width
                              << "x" << b.height;
                continue;
            }
            // CMYK colours: MuPDF and poppler convert them differently.
            const bool converted = row.color == "cmyk" || (row.color == "icc" && row.comp == 4) ||
                                   name == "image-flate-cmyk-1p";
            if (!converted) {
                EXPECT_EQ(Differences(a, b), 0u) << "of " << a.width * a.height << " pixels";
            }
        }
        return rows;
    }
};

// Every image of the pages: JPEG and JPEG 2000 files equal pdfimages -all's
// byte for byte; the others are decoded like pdfimages -png's, pixel for
// pixel, except where colours are converted from CMYK (MuPDF and poppler
// convert differently: only the size is compared), and 1-bit images come as
// TIFF with CCITT G4 compression. Each stored object is saved once: the
// files are as many as the distinct objects plus the inline images.
TEST_P(NativeExtractTest, MatchesPdfimages) {
    PAGORA_REQUIRE_CORPUS();
    const ExtractCase& c = GetParam();
    CompareWithPdfimages((kCorpusDir / c.file).string(), c.first, c.last);
}

// Documents with images of every kind: CCITT and JBIG2 scans (a stencil
// among them, one drawn turned on four pages), JPEG 2000, JPEG, indexed
// images over RGB and CMYK, an image in a form XObject, soft masks, an
// annotation's stamp, tiny images and a poster of strips.
INSTANTIATE_TEST_SUITE_P(Corpus, NativeExtractTest,
                         ::testing::Values(ExtractCase{"image-ccitt-scan-1p.pdf", 1, 1},
                                           ExtractCase{"image-jbig2-scan-rotate270-1p.pdf", 1, 1},
                                           ExtractCase{"image-rotated-4dirs-4p.pdf", 1, 4},
                                           ExtractCase{"image-jpx-1p.pdf", 1, 1},
                                           ExtractCase{"image-flate-cmyk-1p.pdf", 1, 1},
                                           ExtractCase{"image-in-form-xobject-1p.pdf", 1, 1},
                                           ExtractCase{"scanned-mixed-sizes-6p.pdf", 3, 6},
                                           ExtractCase{"page-tiny-4pt-6p.pdf", 1, 6},
                                           ExtractCase{"encrypted-empty-userpw-18p.pdf", 1, 1},
                                           ExtractCase{"latin-paper-annotated-14p.pdf", 1, 2},
                                           ExtractCase{"latin-book-de-117p.pdf", 24, 25},
                                           ExtractCase{"page-poster-a1-1p.pdf", 1, 1}),
                         [](const ::testing::TestParamInfo<ExtractCase>& param) {
                             return CaseName(param.param.file) + "_p" +
                                    std::to_string(param.param.first);
                         });

// ---------------------------------------------------------------------------
// Hand-made documents

// An image XObject of a hand-made page: its resource name, its dictionary's
// entries and its samples.
struct ImageObject {
    std::string name, entries, data;
};

// A document of one 200 x 200 point page whose contents `contents` draw
// `images` (objects 5, 6, ... in order).
std::string ImagePagePdf(const std::string& contents, const std::vector<ImageObject>& images) {
    std::string resources;
    for (std::size_t i = 0; i < images.size(); ++i)
        resources += " /" + images[i].name + " " + std::to_string(5 + i) + " 0 R";
    std::vector<std::string> objects{
        "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /Resources << "
        "/XObject <<" +
            resources + " >> >> >>",
        PdfStream("", contents)};
    for (const ImageObject& image : images)
        objects.push_back(PdfStream(image.entries, image.data));
    return BuildPdf(objects);
}

// Two pages drawing, on the first: a 16-bit grey image, a 2-bit palette
// image, an RGB image, a stencil with /Decode [1 0], an RGB image with a soft
// mask and an inline grey image; on the second the RGB image again.
std::string KindsPdf() {
    const std::string grey16("\x00\x10\x40\x80\x80\x00\xC0\x11\xFF\xFF\x12\x34", 12);
    const std::string palette2("\x1B\x40\x6C\x80\xE4\x00", 6); // 5 x 3, 2 bits, rows padded
    const std::string rgb("\xFF\x00\x00\x00\xFF\x00\x00\x00\xFF\xFF\xFF\x00", 12);
    const std::string stencil("\xF0\x0F\xAA\x55", 4); // 16 x 2
    const std::string soft("\x00\x55\xAA\xFF", 4);
    const std::string page1 =
        "q 30 0 0 20 10 10 cm /G16 Do Q q 50 0 0 30 50 10 cm /Pal Do Q "
        "q 20 0 0 20 110 10 cm /Rgb Do Q 0 0 1 rg q 160 0 0 20 140 10 cm /Sten Do Q "
        "q 20 0 0 20 310 10 cm /Soft Do Q "
        "q 40 0 0 10 10 100 cm BI /W 4 /H 1 /CS /G /BPC 8 ID \x10\x80\xF0\x33 EI Q";
    return BuildPdf({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 200] /Contents 5 0 R /Resources << "
        "/XObject << /G16 7 0 R /Pal 8 0 R /Rgb 9 0 R /Sten 10 0 R /Soft 11 0 R >> >> >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 200] /Contents 6 0 R /Resources << "
        "/XObject << /Rgb 9 0 R >> >> >>",
        PdfStream("", page1),
        PdfStream("", "q 20 0 0 20 10 10 cm /Rgb Do Q"),
        PdfStream("/Type /XObject /Subtype /Image /Width 3 /Height 2 /ColorSpace /DeviceGray "
                  "/BitsPerComponent 16",
                  grey16),
        PdfStream("/Type /XObject /Subtype /Image /Width 5 /Height 3 /ColorSpace [/Indexed "
                  "/DeviceRGB 3 <FF000000FF000000FFFFFFFF>] /BitsPerComponent 2",
                  palette2),
        PdfStream("/Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceRGB "
                  "/BitsPerComponent 8",
                  rgb),
        PdfStream("/Type /XObject /Subtype /Image /Width 16 /Height 2 /ImageMask true "
                  "/Decode [1 0]",
                  stencil),
        PdfStream("/Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceRGB "
                  "/BitsPerComponent 8 /SMask 12 0 R",
                  rgb),
        PdfStream("/Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceGray "
                  "/BitsPerComponent 8",
                  soft),
    });
}

// Each kind is saved as its own kind of file, pixel for pixel as
// pdfimages -png decodes it; the RGB image drawn on both pages is saved once.
TEST_F(NativeExtractTest, EveryKindOfImageAsPdfimagesDecodesIt) {
    const fs::path pdf = dir_ / "kinds.pdf";
    std::ofstream(pdf, std::ios::binary) << KindsPdf();
    const std::vector<ListRow> rows = CompareWithPdfimages(pdf.string(), 1, 2, true);
    std::vector<std::string> types;
    for (const ListRow& row : rows)
        types.push_back(row.type + "/" + row.color + "/" + std::to_string(row.bpc));
    EXPECT_EQ(types, (std::vector<std::string>{"image/gray/16", "image/index/2", "image/rgb/8",
                                               "stencil/-/1", "image/rgb/8", "smask/gray/8",
                                               "inline/gray/8", "image/rgb/8"}));
    EXPECT_EQ(FileNamesIn(dir_ / "ours"),
              (std::vector<std::string>{"kinds_1_1.png", "kinds_1_2.png", "kinds_1_3.png",
                                        "kinds_1_4.tif", "kinds_1_5.png", "kinds_1_6.png",
                                        "kinds_1_7.png"}));
    // The stencil's painted part (samples 1 under /Decode [1 0]) is black.
    Pixels stencil;
    int compression = 0;
    ASSERT_TRUE(ReadTiff(dir_ / "ours" / "kinds_1_4.tif", stencil, &compression));
    EXPECT_EQ(stencil.rgb[0], 0);       // first bit 1: painted
    EXPECT_EQ(stencil.rgb[4 * 3], 255); // fifth bit 0: not painted
}

// With --with-masks the soft mask is the alpha channel of an RGB PNG and no
// file of its own.
TEST_F(NativeExtractTest, SoftMaskBecomesAlpha) {
    const fs::path pdf = dir_ / "kinds.pdf";
    std::ofstream(pdf, std::ios::binary) << KindsPdf();
    const CliResult run = Run({"images", pdf.string(), "--native", "--with-masks", "--page", "1",
                               "--out", (dir_ / "out").string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(FileNamesIn(dir_ / "out").size(), 6u);
    Pixels masked;
    ASSERT_TRUE(ReadPng(dir_ / "out" / "kinds_1_5.png", masked));
    ASSERT_TRUE(masked.alpha);
    EXPECT_EQ(masked.alphaValues, (std::vector<std::uint8_t>{0x00, 0x55, 0xAA, 0xFF}));
    EXPECT_EQ(masked.rgb,
              (std::vector<std::uint8_t>{255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 0}));
    // The 16-bit image comes with a note.
    EXPECT_NE(run.err.find("16-bit samples cut to 8 bits"), std::string::npos) << run.err;
}

// A colour key (/Mask [min max ...] over the stored samples) makes the keyed
// pixels transparent with --with-masks, for direct colour and for palette
// indexes alike; without it the image's colours are saved as they are.
TEST_F(NativeExtractTest, ColourKeyBecomesAlphaWithMasks) {
    const fs::path pdf = dir_ / "keyed.pdf";
    std::ofstream(pdf, std::ios::binary) << ImagePagePdf(
        "q 40 0 0 40 10 10 cm /Rgb Do Q q 40 0 0 40 60 10 cm /Pal Do Q",
        {// Near-black keyed out: the second and fourth pixels.
         {"Rgb",
          "/Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceRGB "
          "/BitsPerComponent 8 /Mask [0 8 0 8 0 8]",
          std::string("\xFF\x00\x00\x05\x00\x08\x00\xFF\x00\x00\x00\x00", 12)},
         // Palette entries 2 and 3 keyed out: indexes 0 1 2 3 (2 bits each).
         {"Pal",
          "/Type /XObject /Subtype /Image /Width 4 /Height 1 /ColorSpace [/Indexed "
          "/DeviceRGB 3 <FF000000FF000000FFFFFFFF>] /BitsPerComponent 2 /Mask [2 3]",
          std::string("\x1B", 1)}});
    const struct {
        bool withMasks;
        std::vector<std::uint8_t> rgbAlpha, palAlpha; // empty: no alpha channel
    } cases[] = {{true, {255, 0, 255, 0}, {255, 255, 0, 0}}, {false, {}, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.withMasks);
        const fs::path out = dir_ / (c.withMasks ? "with" : "without");
        std::vector<std::string> args{"images", pdf.string(), "--native", "--out", out.string()};
        if (c.withMasks)
            args.push_back("--with-masks");
        const CliResult run = Run(args);
        ASSERT_EQ(run.status, 0) << run.err;
        Pixels rgb, pal;
        ASSERT_TRUE(ReadPng(out / "keyed_1_1.png", rgb));
        ASSERT_TRUE(ReadPng(out / "keyed_1_2.png", pal));
        EXPECT_EQ(rgb.rgb, (std::vector<std::uint8_t>{255, 0, 0, 5, 0, 8, 0, 255, 0, 0, 0, 0}));
        EXPECT_EQ(pal.rgb,
                  (std::vector<std::uint8_t>{255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255}));
        EXPECT_EQ(rgb.alpha, !c.rgbAlpha.empty());
        EXPECT_EQ(pal.alpha, !c.palAlpha.empty());
        EXPECT_EQ(rgb.alphaValues, c.rgbAlpha);
        EXPECT_EQ(pal.alphaValues, c.palAlpha);
    }
}

// Lab samples are read through their /Decode ranges: samples that the
// ranges map to the colour of another image's samples give its pixels, and
// the same samples without the ranges give other colours.
TEST_F(NativeExtractTest, LabSamplesGoThroughTheirDecodeRanges) {
    const fs::path pdf = dir_ / "lab.pdf";
    const std::string lab = "/Type /XObject /Subtype /Image /Width 2 /Height 1 "
                            "/BitsPerComponent 8 /ColorSpace [/Lab << /WhitePoint [0.9505 1 "
                            "1.089] >>] ";
    // L* 50.2 (0x80 over 0..100, 0x40 over 0..200), a* 0 (0x80 over -128..127,
    // 0x00 over 0..255), b* 0 and 64.
    const std::string asStored("\x80\x80\x80\x80\x80\xC0", 6);
    const std::string ranged("\x40\x00\x80\x40\x00\xC0", 6);
    std::ofstream(pdf, std::ios::binary) << ImagePagePdf(
        "q 40 0 0 40 10 10 cm /A Do Q q 40 0 0 40 60 10 cm /B Do Q q 40 0 0 40 110 10 cm /C Do Q",
        {{"A", lab, asStored},
         {"B", lab + "/Decode [0 200 0 255 -128 127]", ranged},
         {"C", lab, ranged}});
    const CliResult run =
        Run({"images", pdf.string(), "--native", "--out", (dir_ / "out").string()});
    ASSERT_EQ(run.status, 0) << run.err;
    Pixels a, b, c;
    ASSERT_TRUE(ReadPng(dir_ / "out" / "lab_1_1.png", a));
    ASSERT_TRUE(ReadPng(dir_ / "out" / "lab_1_2.png", b));
    ASSERT_TRUE(ReadPng(dir_ / "out" / "lab_1_3.png", c));
    ASSERT_EQ(a.rgb.size(), 6u);
    EXPECT_EQ(a.rgb[0], a.rgb[1]) << "L* 50, a* 0, b* 0 is a grey";
    EXPECT_EQ(a.rgb[1], a.rgb[2]);
    EXPECT_EQ(b.rgb, a.rgb);
    EXPECT_NE(c.rgb, a.rgb);
}

// A spot colour (a /Separation over RGB, tint 0 white to tint 1 red) is
// converted to RGB through its tint function, with a note.
TEST_F(NativeExtractTest, SeparationImageIsConvertedWithANote) {
    const fs::path pdf = dir_ / "spot.pdf";
    std::ofstream(pdf, std::ios::binary) << ImagePagePdf(
        "q 100 0 0 50 0 0 cm /Im Do Q",
        {{"Im",
          "/Type /XObject /Subtype /Image /Width 2 /Height 1 /BitsPerComponent 8 "
          "/ColorSpace [/Separation /Spot /DeviceRGB << /FunctionType 2 /Domain [0 1] "
          "/C0 [1 1 1] /C1 [1 0 0] /N 1 >>]",
          std::string("\x00\xFF", 2)}});
    const CliResult list = Run({"images", pdf.string(), "--list"});
    ASSERT_EQ(list.status, 0) << list.err;
    const std::vector<ListRow> rows = ParseTable(list.out);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].color, "sep");
    const CliResult run =
        Run({"images", pdf.string(), "--native", "--out", (dir_ / "out").string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("colours converted to RGB"), std::string::npos) << run.err;
    Pixels spot;
    ASSERT_TRUE(ReadPng(dir_ / "out" / "spot_1_1.png", spot));
    EXPECT_EQ(spot.rgb, (std::vector<std::uint8_t>{255, 255, 255, 255, 0, 0}));
}

// Sizes from the file are checked before any memory is taken: an image
// claiming 60000 x 60000 RGB samples over 12 bytes is listed, and refused
// with a clear message when saved; nothing is written.
TEST_F(NativeExtractTest, HostileSizesAreRefusedCleanly) {
    const fs::path pdf = dir_ / "huge.pdf";
    std::ofstream(pdf, std::ios::binary) << ImagePagePdf(
        "q 100 0 0 100 0 0 cm /Im Do Q",
        {{"Im",
          "/Type /XObject /Subtype /Image /Width 60000 /Height 60000 /ColorSpace /DeviceRGB "
          "/BitsPerComponent 8",
          std::string(12, '\x7F')}});
    const CliResult list = Run({"images", pdf.string(), "--list"});
    EXPECT_EQ(list.status, 0) << list.err;
    const CliResult run =
        Run({"images", pdf.string(), "--native", "--out", (dir_ / "out").string()});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("out of range"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(dir_ / "out"));
}

} // namespace
