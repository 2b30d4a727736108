// pagora-cli export: the real binary writes one file per page under the
// window's naming, and an independent reader finds the rendered page in it.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <QImage>
#include <gtest/gtest.h>

#include "CliRunner.h"
#include "PdfBuilder.h"
#include "TestPaths.h"
#include "imaging/Jp2TestSupport.h"
#include "imaging/LibTiffSupport.h"
#include "imaging/Rounding.h"
#include "pdfengine/fpdf.h"
#include "util/ImageCutout.h"
#include "util/PageProcessing.h"
#include "util/PageRender.h"

namespace fs = std::filesystem;
using pagora::test::FileBytes;
using pagora::test::FileNamesIn;
using pagora::test::kCorpusDir;
using pagora::test::kSamplesDir;

namespace {

// Shared by most tests below; its three pages are 612, 595 and 500 points wide (816, 794 and 667
// pixels at 96 dpi, as the single-file TIFF test checks), so a file holding the wrong page shows
// up as a size mismatch.
const fs::path kSample = kSamplesDir / "sample.pdf";

using RunResult = pagora::test::CliResult;
using CliExportTest = pagora::test::CliFixture;

// The page as the engine renders it for the window, 96 dpi.
pagora::TPageBitmap Render(const fs::path& pdf, int index, int dpi = 96) {
    // Each call starts and ends the engine's library itself, so Render can be called between CLI
    // runs and inside loops without any shared engine state left over between calls.
    FPDF_InitLibrary();
    pagora::TPdfState state;
    // The empty string is passed as the document's password argument.
    state.PdfDocument = FPDF_LoadDocument(pdf.c_str(), "");
    EXPECT_NE(state.PdfDocument, 0u);
    // The page count is set before RenderPage, which takes the state with both the document and
    // its count filled in.
    state.PdfPageCount = FPDF_GetPageCount(state.PdfDocument);
    pagora::TPageBitmap bitmap;
    pagora::RenderPage(state, bitmap, index, dpi);
    // The page that RenderPage left in state.PdfPage is closed before its document, then the
    // library is torn down; the returned bitmap is kept by value.
    FPDF_ClosePage(state.PdfPage);
    FPDF_CloseDocument(state.PdfDocument);
    FPDF_DestroyLibrary();
    return bitmap;
}

// Result of comparing a page bitmap with a decoded file, gathered over the three colour channels
// of every pixel.
struct Difference {
    double mean = 0; // mean absolute difference per channel
    // Largest absolute difference of any single channel of any pixel; lossless formats must keep
    // this at 0.
    int max = 0;
};

// Walks the page bitmap's own size, so callers must first check that the image is at least as
// large, as every caller does with ASSERT_EQ on width and height.
Difference Compare(const pagora::TPageBitmap& page, const QImage& image) {
    Difference d;
    std::int64_t sum = 0;
    for (int y = 0; y < page.Height(); ++y) {
        // A page row holds three bytes per pixel with blue first, which is why byte 3x is paired
        // with qBlue and byte 3x+2 with qRed.
        const std::uint8_t* row = page.Row(y);
        for (int x = 0; x < page.Width(); ++x) {
            const QRgb got = image.pixel(x, y);
            const int diffs[3] = {std::abs(qBlue(got) - row[3 * x]),
                                  std::abs(qGreen(got) - row[3 * x + 1]),
                                  std::abs(qRed(got) - row[3 * x + 2])};
            for (int v : diffs) {
                sum += v;
                d.max = std::max(d.max, v);
            }
        }
    }
    // The sum is divided by every channel of every pixel: a 2 x 1 page with one channel off by 6
    // gives a mean of 6 / 6 = 1.
    d.mean = static_cast<double>(sum) / (3.0 * page.Width() * page.Height());
    return d;
}

struct FormatCase {
    const char* format;
    const char* extension;
    const char* qtFormat; // Qt's reader; "JP2" is read by OpenJPEG, "TIFF" by libtiff
    // Upper limit for Difference::mean; a bound of exactly 0 makes the test check Difference::max
    // against 0 instead, so lossless formats must match pixel for pixel.
    double meanBound;     // lossless formats: 0
};

// The file through Qt's reader, or OpenJPEG's for JPEG 2000 and libtiff's for
// TIFF (which this Qt lacks).
QImage ReadImage(const fs::path& path, const char* qtFormat) {
    // Any format other than these two goes straight to Qt's own reader, which yields a null image
    // when the file cannot be read.
    const std::string reader = qtFormat;
    if (reader != "JP2" && reader != "TIFF")
        return QImage(QString::fromStdString(path.string()), qtFormat);
    // The whole file is read into memory because both decoders take a byte vector, not a path.
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    if (reader == "TIFF") {
        // A file that decodes with any reported error, or with no pixels, comes back as a null
        // image, which the callers treat as a failure.
        const pagora::test::TDecodedTiff tiff = pagora::test::DecodeTiff(bytes, 0, true);
        if (!tiff.Decoded || tiff.Rgba.empty() || !tiff.Errors.empty())
            return QImage();
        // Format_RGB32 drops alpha, matching the three channels of the page bitmap that Compare
        // reads.
        QImage image(static_cast<int>(tiff.Width), static_cast<int>(tiff.Height),
                     QImage::Format_RGB32);
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                // The decoded pixels are packed row after row, one 32-bit value per pixel, so
                // pixel (x, y) sits at y * Width + x; TIFFGetR/G/B take its colour bytes apart.
                const std::uint32_t p = tiff.Rgba[static_cast<std::size_t>(y) * tiff.Width +
                                                  static_cast<std::size_t>(x)];
                image.setPixel(x, y,
                               qRgb(static_cast<int>(TIFFGetR(p)), static_cast<int>(TIFFGetG(p)),
                                    static_cast<int>(TIFFGetB(p))));
            }
        return image;
    }
    // The JPEG 2000 branch accepts only three components; a grey or alpha file gives a null image
    // rather than a wrong picture.
    const pagora::test::TJp2Image jp2 = pagora::test::DecodeJp2(bytes);
    if (!jp2.Ok || jp2.Components.size() != 3)
        return QImage();
    QImage image(jp2.Width, jp2.Height, QImage::Format_RGB32);
    for (int y = 0; y < jp2.Height; ++y)
        for (int x = 0; x < jp2.Width; ++x) {
            // Each component holds its samples in the same row-major order, so one index reads
            // red, green and blue of the same pixel.
            const auto i = static_cast<std::size_t>(y * jp2.Width + x);
            image.setPixel(x, y,
                           qRgb(jp2.Components[0].Samples[i], jp2.Components[1].Samples[i],
                                jp2.Components[2].Samples[i]));
        }
    return image;
}

// BMP keeps every pixel. GIF holds 256 colours of a page whose anti-aliased
// text has more shades, and JPEG at quality 80 is lossy; both stay close.
const FormatCase kFormats[] = {
    {"bmp", ".bmp", "BMP", 0.0}, {"gif", ".gif", "GIF", 1.5},  {"jpg", ".jpg", "JPEG", 2.0},
    {"png", ".png", "PNG", 0.0}, {"tif", ".tif", "TIFF", 0.0}, {"jp2", ".jp2", "JP2", 0.0},
};

// For each format, runs the binary on all three pages, checks that the folder holds exactly the
// three named files, then decodes each file and compares it with an independent render of the same
// page.
TEST_F(CliExportTest, EveryPageBecomesOneFileHoldingTheRenderedPage) {
    for (const FormatCase& c : kFormats) {
        SCOPED_TRACE(c.format);
        // Each format writes into a folder of its own name, so names listed for one format cannot
        // include another format's files.
        const fs::path out = dir_ / c.format;
        RunResult r =
            Run({"export", kSample.string(), "--format", c.format, "--out", out.string()});
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(out))
            names.push_back(entry.path().filename().string());
        // Directory order is unspecified, so names are sorted before the exact comparison.
        std::sort(names.begin(), names.end());
        const std::string e = c.extension;
        EXPECT_EQ(names,
                  (std::vector<std::string>{"sample_1" + e, "sample_2" + e, "sample_3" + e}));
        // File numbers start at 1 while the engine's page index starts at 0, hence page - 1 for
        // Render.
        for (int page = 1; page <= 3; ++page) {
            SCOPED_TRACE(page);
            const QImage image =
                ReadImage(out / ("sample_" + std::to_string(page) + e), c.qtFormat);
            ASSERT_FALSE(image.isNull());
            const pagora::TPageBitmap expected = Render(kSample, page - 1);
            ASSERT_EQ(image.width(), expected.Width());
            ASSERT_EQ(image.height(), expected.Height());
            const Difference d = Compare(expected, image);
            // GIF and JPEG are judged only on the mean, since single pixels may differ widely
            // after palette reduction or lossy coding.
            if (c.meanBound == 0.0)
                EXPECT_EQ(d.max, 0);
            else
                EXPECT_LE(d.mean, c.meanBound);
        }
    }
}

// A file already at page 2's name must be replaced, and with --page only that page is written.
TEST_F(CliExportTest, OnePageAndReplacingExistingFiles) {
    const fs::path target = dir_ / "sample_2.bmp";
    // The leftover text is not a BMP, so a readable BMP of the page's size afterwards proves the
    // file was written over.
    std::ofstream(target) << "stale";
    RunResult r = Run({"export", kSample.string(), "--format", "bmp", "--page", "2", "--out",
                       dir_.string(), "-v"});
    ASSERT_EQ(r.status, 0) << r.err;
    // No other page's file may appear when --page names one page.
    EXPECT_FALSE(fs::exists(dir_ / "sample_1.bmp"));
    EXPECT_FALSE(fs::exists(dir_ / "sample_3.bmp"));
    const QImage image(QString::fromStdString(target.string()), "BMP");
    // 794 x 1123 is page 2, 595 x 842 points at 96 dpi: 595 / 72 * 96 = 793.3 rounds to 794 and
    // 842 / 72 * 96 = 1122.7 rounds to 1123.
    EXPECT_EQ(image.width(), 794);
    EXPECT_EQ(image.height(), 1123);
    EXPECT_EQ(r.out, target.string() + "\n"); // -v lists the file written
}

// Each case gives arguments, the exit status and a piece of text that stderr must contain; usage
// mistakes expect status 2, while a page that does not exist, a folder that cannot be made or a
// file that will not open expect status 1.
TEST_F(CliExportTest, Errors) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    // A plain file used both as a blocker for --out (a folder cannot be made beneath it) and as an
    // input that is not a PDF.
    std::ofstream(dir_ / "file") << "x";
    const Case cases[] = {
        {{"export", kSample.string(), "--format", "webp"}, 2, "--format wants one of"},
        {{"export", kSample.string()}, 2, "--format wants one of"},
        {{"export", kSample.string(), "--format", "bmp", "-o", "x.bmp"}, 2, "--out DIR"},
        {{"export", kSample.string(), "--format", "bmp", "--page", "9"},
         1,
         "page 9 does not exist"},
        {{"export", kSample.string(), "--format", "bmp", "--out", (dir_ / "file" / "sub").string()},
         1,
         "cannot create the folder \"" + (dir_ / "file" / "sub").string() + "\": Not a directory"},
        {{"export", (dir_ / "file").string(), "--format", "bmp"}, 1, "打开pdf文件失败!"},
        {{"export", kSample.string(), "--format", "bmp", "--pages", "2-9"},
         1,
         "page 9 does not exist"},
        {{"export", kSample.string(), "--format", "bmp", "--pages", "3-2"}, 2, "--pages wants"},
        {{"export", kSample.string(), "--format", "bmp", "--pages", "0-2"}, 2, "--pages wants"},
        {{"export", kSample.string(), "--format", "bmp", "--pages", "1,,2"}, 2, "--pages wants"},
        {{"export", kSample.string(), "--format", "bmp", "--pages", "1-x"}, 2, "--pages wants"},
        {{"export", kSample.string(), "--format", "bmp", "--page", "1", "--pages", "1-2"},
         2,
         "not both"},
        {{"info", kSample.string(), "--pages", "1-2"}, 2, "info takes only a file"},
        {{"text", kSample.string(), "--out", "d", "-o", "x.txt"},
         2,
         "text takes --page or --pages, -o"},
        {{"export", kSample.string(), "--format", "png", "-j", "0"}, 2, "-j wants a number"},
        {{"export", kSample.string(), "--format", "png", "-j", "257"}, 2, "from 1 to 256"},
        {{"export", kSample.string(), "--format", "png", "--jobs", "2x"}, 2, "-j wants a number"},
        {{"export", kSample.string(), "--format", "png", "-j", "-3"}, 2, "-j wants a number"},
        {{"info", kSample.string(), "-j", "2"}, 2, "-j is an option of export and batch only"},
    };
    for (const Case& c : cases) {
        // The last argument labels the case in failure output; several cases share it, so the
        // printed stderr is what tells them apart.
        SCOPED_TRACE(c.args.back());
        RunResult r = Run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        // Only a substring is checked, so messages may carry more text around the quoted part.
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// A page whose size cannot be rendered fails with status 1, its message is prefixed with the page
// number, and its file is not written.
TEST_F(CliExportTest, PageTooLargeNamesThePage) {
    PAGORA_REQUIRE_CORPUS();
    RunResult r = Run({"export", (kCorpusDir / "page-userunit10-poster-1p.pdf").string(),
                       "--format", "bmp", "--out", dir_.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("page 1: 第1页太大,无法显示"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "page-userunit10-poster-1p_1.bmp"));
}

// Only the second page of each corpus file is decoded and checked for size; the renderer's output
// for that page fixes the expected width and height, whatever the page's tiny size or rotation.
TEST_F(CliExportTest, TinyAndTurnedCorpusPagesInEveryFormat) {
    PAGORA_REQUIRE_CORPUS();
    for (const char* file : {"page-tiny-4pt-6p.pdf", "page-rotate-0-90-180-270-4p.pdf"}) {
        for (const FormatCase& c : kFormats) {
            SCOPED_TRACE(std::string(file) + " " + c.format);
            // Output folders are reused across the two corpus files, but their stems differ, so
            // each file is looked up under its own name.
            const fs::path out = dir_ / c.format;
            RunResult r = Run({"export", (kCorpusDir / file).string(), "--format", c.format,
                               "--out", out.string()});
            ASSERT_EQ(r.status, 0) << r.err;
            const std::string stem = fs::path(file).stem().string();
            const pagora::TPageBitmap expected = Render(kCorpusDir / file, 1);
            const QImage image = ReadImage(out / (stem + "_2" + c.extension), c.qtFormat);
            ASSERT_FALSE(image.isNull());
            EXPECT_EQ(image.width(), expected.Width());
            EXPECT_EQ(image.height(), expected.Height());
        }
    }
}

// PDF has no Qt reader: qpdf checks every file, and the engine draws the PDF's
// page at the picture's own size, which gives back the rendered page exactly
// (the default PDF holds the picture uncompressed over an A4 page).
TEST_F(CliExportTest, PdfFilesHoldTheRenderedPage) {
    // Each page's PDF is checked by qpdf, then drawn by the engine at the size of the 96 dpi
    // render and compared byte by byte with it.
    const fs::path out = dir_ / "pdf";
    RunResult r = Run({"export", kSample.string(), "--format", "pdf", "--out", out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    for (int page = 1; page <= 3; ++page) {
        SCOPED_TRACE(page);
        const fs::path file = out / ("sample_" + std::to_string(page) + ".pdf");
        ASSERT_TRUE(fs::exists(file));
        // The path is wrapped in single quotes for the shell; any nonzero status from qpdf, or
        // from the shell itself, fails the check.
        EXPECT_EQ(std::system(("qpdf --check '" + file.string() + "' > /dev/null").c_str()), 0);
        const pagora::TPageBitmap expected = Render(kSample, page - 1);
        const int width = expected.Width();
        const int height = expected.Height();
        // The buffer starts white, so any area the engine leaves undrawn reads as white rather
        // than as zeros.
        std::vector<std::uint8_t> pixels(
            static_cast<std::size_t>(width) * 3 * static_cast<std::size_t>(height), 0xFF);
        FPDF_InitLibrary();
        const FPDF_DOCUMENT document = FPDF_LoadDocument(file.c_str(), "");
        ASSERT_NE(document, 0u);
        const FPDF_PAGE pdfPage = FPDF_LoadPage(document, 0);
        // Three bytes per pixel and a row stride of width * 3, the same layout as the page
        // bitmap's rows, so the buffers can be compared directly.
        const FPDF_DC dc{pixels.data(), width, height, width * 3};
        // The page is drawn from (0, 0) at exactly width x height, so one pixel of the PDF's
        // picture lands on one pixel of the buffer.
        EXPECT_TRUE(FPDF_RenderPage(dc, pdfPage, 0, 0, width, height, 0, 0));
        FPDF_ClosePage(pdfPage);
        FPDF_CloseDocument(document);
        FPDF_DestroyLibrary();
        // Largest byte difference over every row; rows are walked through Row(y) because the
        // bitmap's stride is not assumed to equal width * 3.
        int worst = 0;
        for (int y = 0; y < height; ++y) {
            const std::uint8_t* want = expected.Row(y);
            const std::uint8_t* got =
                pixels.data() + static_cast<std::size_t>(y) * 3 * static_cast<std::size_t>(width);
            for (int i = 0; i < 3 * width; ++i)
                worst = std::max(worst, std::abs(got[i] - want[i]));
        }
        EXPECT_EQ(worst, 0);
    }
}

// With --pages 2-3 no file is written for page 1, pages 2 and 3 each hold their own page, and a
// run without -v writes nothing to either stream.
TEST_F(CliExportTest, PagesExportsOnlyThatRange) {
    RunResult r = Run(
        {"export", kSample.string(), "--format", "bmp", "--pages", "2-3", "--out", dir_.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "sample_1.bmp"));
    // Each file holds its own page: the three pages differ in size.
    for (int page = 2; page <= 3; ++page) {
        SCOPED_TRACE(page);
        const QImage image(
            QString::fromStdString((dir_ / ("sample_" + std::to_string(page) + ".bmp")).string()),
            "BMP");
        const pagora::TPageBitmap expected = Render(kSample, page - 1);
        EXPECT_EQ(image.width(), expected.Width());
        EXPECT_EQ(image.height(), expected.Height());
    }
    // Without a terminal and without -v: nothing but errors.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

// A PDF of blank pages, `widths[i]` x 100 points each.
void WriteBlankPdf(const fs::path& path, const std::vector<int>& widths) {
    // Each entry becomes the page's MediaBox; PagesPdf builds a document with one page per entry,
    // in order.
    std::vector<std::string> pages;
    for (int width : widths)
        pages.push_back("/MediaBox [0 0 " + std::to_string(width) + " 100]");
    std::ofstream(path, std::ios::binary) << pagora::test::PagesPdf(pages);
}

// Pages are rendered on one thread and saved on another; a failure on page 4,
// in either, must still leave pages 1-3 complete and write nothing after it.
TEST_F(CliExportTest, AFailingPageEndsTheRunAfterThePagesBeforeIt) {
    // The first case fails in rendering and the second in saving; both use seven pages so that
    // files after page 4 can be checked for absence.
    struct Case {
        const char* what;
        std::vector<int> widths; // points; 100000 is too wide to render at 96 dpi
        bool blockFour;          // a folder in the place of page 4's file
        const char* message;
    };
    const Case cases[] = {
        {"render", {200, 300, 400, 100000, 200, 300, 400}, false, "page 4: 第4页太大,无法显示"},
        {"save", {200, 300, 400, 500, 200, 300, 400}, true, "page 4: Cannot create file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path out = dir_ / c.what;
        const fs::path pdf = dir_ / (std::string(c.what) + ".pdf");
        // The PDF lies beside the output folder, not inside it, so it does not interfere with the
        // page files being checked.
        WriteBlankPdf(pdf, c.widths);
        // The folder sits where page 4's PNG would go, so opening that file for writing fails
        // while pages 1-3 and their render succeed.
        if (c.blockFour)
            fs::create_directories(out / (std::string(c.what) + "_4.png"));
        RunResult r = Run({"export", pdf.string(), "--format", "png", "--out", out.string()});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Page 4 itself is not checked either way; pages before it must be readable with the right
        // width, and pages after it must be missing.
        for (int page = 1; page <= 7; ++page) {
            SCOPED_TRACE(page);
            const fs::path file = out / (std::string(c.what) + "_" + std::to_string(page) + ".png");
            if (page < 4) {
                const QImage image(QString::fromStdString(file.string()), "PNG");
                // Expected width is the page's points at 96 dpi: 200 points give lround(266.7) =
                // 267, 300 give 400 and 400 give lround(533.3) = 533.
                EXPECT_EQ(image.width(),
                          std::lround(c.widths[static_cast<std::size_t>(page - 1)] / 72.0 * 96.0));
            } else if (page > 4) {
                EXPECT_FALSE(fs::exists(file));
            }
        }
    }
}

// --rotate, --crop and --scale give every page as the window's page view
// shows it: the file holds the rendered page after the same processing.
TEST_F(CliExportTest, RotateCropAndScaleProcessPagesAsThePageViewDoes) {
    // Each case pairs CLI options with the angle, mode and size that ProcessPage receives, so the
    // expected file is the rendered page run through that same function.
    struct Case {
        const char* what;
        std::vector<std::string> options;
        int angle;
        pagora::TSizeMode mode;
        int width, height;
    };
    // The last two cases give --rotate before and after the size option and use a negative angle,
    // so order and sign of the options are exercised too.
    const Case cases[] = {
        {"crop", {"--crop", "500x500"}, 0, pagora::TSizeMode::Crop, 500, 500},
        {"scale", {"--scale", "500x500"}, 0, pagora::TSizeMode::Scale, 500, 500},
        {"rotate", {"--rotate", "90"}, 90, pagora::TSizeMode::Keep, 0, 0},
        {"turned-crop",
         {"--rotate", "-30", "--crop", "700x450"},
         -30,
         pagora::TSizeMode::Crop,
         700,
         450},
        {"turned-scale",
         {"--scale", "321x123", "--rotate", "45"},
         45,
         pagora::TSizeMode::Scale,
         321,
         123},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path out = dir_ / c.what;
        std::vector<std::string> args{"export", kSample.string(), "--format",
                                      "bmp",    "--out",          out.string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        RunResult r = Run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        for (int page = 1; page <= 3; ++page) {
            SCOPED_TRACE(page);
            const QImage image(QString::fromStdString(
                                   (out / ("sample_" + std::to_string(page) + ".bmp")).string()),
                               "BMP");
            ASSERT_FALSE(image.isNull());
            const pagora::TPageBitmap rendered = Render(kSample, page - 1);
            // The processing is applied to a copy, keeping rendered unchanged for the quarter-turn
            // size check below.
            pagora::TPageBitmap expected = rendered;
            pagora::ProcessPage(expected, c.angle, c.mode, c.width, c.height);
            ASSERT_EQ(image.width(), expected.Width());
            ASSERT_EQ(image.height(), expected.Height());
            EXPECT_EQ(Compare(expected, image).max, 0);
            // Beyond the pixel match, cropping may only shrink within the asked box, while scaling
            // must hit the asked size exactly.
            if (c.mode == pagora::TSizeMode::Crop) {
                EXPECT_LE(image.width(), c.width);
                EXPECT_LE(image.height(), c.height);
            } else if (c.mode == pagora::TSizeMode::Scale) {
                EXPECT_EQ(image.width(), c.width);
                EXPECT_EQ(image.height(), c.height);
            } else if (c.angle == 90) {
                // A quarter turn swaps the sides (one pixel less each way).
                EXPECT_EQ(image.width(), rendered.Height() - 1);
                EXPECT_EQ(image.height(), rendered.Width() - 1);
            }
        }
    }
}

// sample.pdf draws one image on each of its three pages; the first at
// [100 500 244 572] points on a 612 x 792 point page.
TEST_F(CliExportTest, ImagesAreCutOutOfTheRenderedPageAndCountedOverTheRun) {
    // The output folder is two levels below dir_ and does not exist yet, so the run must create
    // the missing parents.
    const fs::path out = dir_ / "new" / "out";
    RunResult r = Run({"images", kSample.string(), "--out", out.string(), "-v"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Image files are named by page and by a count that runs across the whole run: the image on
    // page 2 is the run's second, hence sample_2_2.
    EXPECT_EQ(FileNamesIn(out),
              (std::vector<std::string>{"sample_1_1.bmp", "sample_2_2.bmp", "sample_3_3.bmp"}));
    EXPECT_EQ(r.out, (out / "sample_1_1.bmp").string() + "\n" + (out / "sample_2_2.bmp").string() +
                         "\n" + (out / "sample_3_3.bmp").string() + "\n");

    // Page 1: the box converted to pixels at 96 dpi, rows from the top.
    const double scale = 96.0 / 72.0;
    // PDF points are 1/72 inch, so at 96 dpi each point is 4/3 pixel: left 133.3, right 325.3, a
    // width of exactly 192.
    const double left = 100 * scale, right = 244 * scale;
    // PDF's y axis runs upward, so the box's top row counts down from the page's 792-point height:
    // top (792 - 572) * 4/3 = 293.3, bottom 389.3, a height of 96.
    const double top = (792 - 572) * scale, bottom = (792 - 500) * scale;
    const QImage image(QString::fromStdString((out / "sample_1_1.bmp").string()), "BMP");
    ASSERT_EQ(image.width(), static_cast<int>(pagora::RoundHalfEven(right - left)));
    ASSERT_EQ(image.height(), static_cast<int>(pagora::RoundHalfEven(bottom - top)));
    const pagora::TPageBitmap page = Render(kSample, 0);
    // The cut starts at the rounded corner (133, 293), and the file must equal the rendered page
    // from there byte for byte.
    const int x0 = static_cast<int>(pagora::RoundHalfEven(left));
    const int y0 = static_cast<int>(pagora::RoundHalfEven(top));
    int maxDifference = 0;
    for (int y = 0; y < image.height(); ++y) {
        // Every row of the cut lies inside the page, since the box is inside the 612 x 792 point
        // page.
        const std::uint8_t* row = page.Row(y0 + y);
        for (int x = 0; x < image.width(); ++x) {
            const QRgb got = image.pixel(x, y);
            const std::uint8_t* want = row + 3 * (x0 + x);
            maxDifference =
                std::max({maxDifference, std::abs(qBlue(got) - want[0]),
                          std::abs(qGreen(got) - want[1]), std::abs(qRed(got) - want[2])});
        }
    }
    EXPECT_EQ(maxDifference, 0);

    // Every file holds the bytes the window writes for its box.
    FPDF_InitLibrary();
    pagora::TPdfState state;
    state.PdfDocument = FPDF_LoadDocument(kSample.c_str(), "");
    ASSERT_NE(state.PdfDocument, 0u);
    state.PdfPageCount = FPDF_GetPageCount(state.PdfDocument);
    // k counts images across pages in the same way as the run, so each file's expected name is
    // built from the page number and the running count.
    int k = 0;
    for (int number = 1; number <= 3; ++number) {
        SCOPED_TRACE(number);
        pagora::TPageBitmap rendered;
        pagora::RenderPage(state, rendered, number - 1, 96);
        // Boxes come from the page that RenderPage left in state.PdfPage, at the same 96 dpi, so
        // they match the pixels just rendered.
        const std::vector<pagora::TImageBox> boxes = pagora::PageImageBoxes(state.PdfPage, 96);
        ASSERT_EQ(boxes.size(), 1u);
        // Each page has exactly one box, checked above, so k equals the page number here.
        ++k;
        EXPECT_EQ(FileBytes(out / ("sample_" + std::to_string(number) + "_" + std::to_string(k) +
                                   ".bmp")),
                  pagora::CutOutBox(rendered, boxes[0], number).ToBmp());
    }
    FPDF_ClosePage(state.PdfPage);
    FPDF_CloseDocument(state.PdfDocument);
    FPDF_DestroyLibrary();
}

// With --page the count starts at 1 on that page, so page 2's image becomes sample_2_1 rather than
// sample_2_2 as in a full run.
TEST_F(CliExportTest, ImagesOfOnePageStartCountingAtOne) {
    const fs::path stale = dir_ / "sample_2_1.bmp";
    // The stale file is not a BMP; a readable image afterwards shows it was replaced, and the name
    // list shows no second file beside it.
    std::ofstream(stale) << "stale";
    RunResult r = Run({"images", kSample.string(), "--page", "2", "--out", dir_.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(FileNamesIn(dir_), std::vector<std::string>{"sample_2_1.bmp"});
    const QImage image(QString::fromStdString(stale.string()), "BMP");
    EXPECT_FALSE(image.isNull());
}

// Blank pages hold no images, so the run exits with 3, its own status for this case, and the
// output folder is never created, with or without --page.
TEST_F(CliExportTest, ADocumentWithoutImagesWritesNothingAndExitsWithThree) {
    const fs::path pdf = dir_ / "blank.pdf";
    WriteBlankPdf(pdf, {200, 300});
    const fs::path out = dir_ / "out";
    // The first pass covers the whole document and the second a single page; out must still be
    // absent after both.
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, std::vector<std::string>{"--page", "2"}}) {
        SCOPED_TRACE(extra.size());
        std::vector<std::string> args{"images", pdf.string(), "--out", out.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        RunResult r = Run(args);
        EXPECT_EQ(r.status, 3);
        EXPECT_NE(r.err.find("没有图片,无需保存!"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out));
    }
}

// All cases must be refused before anything is written; each checks that the fixture's folder
// holds no files afterwards.
TEST_F(CliExportTest, ProcessingAndImagesUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    const std::string pdf = kSample.string();
    const Case cases[] = {
        {{"export", pdf, "--format", "bmp", "--crop", "500"}, 2, "--crop wants"},
        {{"export", pdf, "--format", "bmp", "--crop", "0x500"}, 2, "--crop wants"},
        {{"export", pdf, "--format", "bmp", "--scale", "500x"}, 2, "--scale wants"},
        {{"export", pdf, "--format", "bmp", "--scale", "5x5x5"}, 2, "--scale wants"},
        {{"export", pdf, "--format", "bmp", "--scale", "-5x5"}, 2, "--scale wants"},
        {{"export", pdf, "--format", "bmp", "--crop", "5X5"}, 2, "--crop wants"},
        {{"export", pdf, "--format", "bmp", "--crop", "5x5", "--scale", "5x5"},
         2,
         "exclude each other"},
        {{"export", pdf, "--format", "bmp", "--rotate", "1.5"}, 2, "--rotate wants"},
        {{"export", pdf, "--format", "bmp", "--rotate", "361"}, 2, "--rotate wants"},
        {{"export", pdf, "--format", "bmp", "--rotate", ""}, 2, "--rotate wants"},
        {{"images", pdf, "--rotate", "90"}, 2, "export and batch only"},
        {{"images", pdf, "--format", "bmp"}, 2, "images takes --page or --pages, --dpi and --out"},
        {{"images", pdf, "--page", "1", "--pages", "1-2"}, 2, "not both"},
        {{"images", pdf, "--name", "{page}"}, 2, "--name is an option of export and batch only"},
        {{"export", pdf, "--format", "png", "--dpi", "0"}, 2, "--dpi wants"},
        {{"export", pdf, "--format", "png", "-r", "9601"}, 2, "--dpi wants"},
        {{"export", pdf, "--format", "png", "--dpi", "72.5"}, 2, "--dpi wants"},
        {{"text", pdf, "-o", "x.txt", "--dpi", "300"},
         2,
         "--dpi is an option of export and images"},
        {{"export", pdf, "--format", "png", "--name", "{name}"}, 2, "has no {page}"},
        {{"export", pdf, "--format", "png", "--name", "../{page}"}, 2, "holds a \"/\""},
        {{"export", pdf, "--format", "png", "--name", "{pg}"}, 2, "unknown field {pg}"},
        {{"images", pdf, "--page", "4"}, 1, "page 4 does not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        RunResult r = Run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // The check runs after every case, so a single refused run that leaves a file behind fails
        // at that case.
        EXPECT_TRUE(FileNamesIn(dir_).empty());
    }
}

// ---- resolution, page lists, names -------------------------------------------

// At 300 dpi a page's file holds the page as the renderer draws it at 300
// dpi, pixel for pixel, and says 300 dpi: in BMP's pixels per metre, PNG's
// pHYs, JPEG's density and TIFF's resolution.
TEST_F(CliExportTest, AChosenResolutionRendersAtItAndIsWrittenIntoTheFiles) {
    // Needs a corpus file whose three pages differ in size, so a resolution applied the wrong way
    // shows in every page's width.
    PAGORA_REQUIRE_CORPUS();
    const fs::path pdf = kCorpusDir / "page-sizes-mixed-3p.pdf";
    for (int page = 1; page <= 3; ++page) {
        SCOPED_TRACE(page);
        const pagora::TPageBitmap expected = Render(pdf, page - 1, 300);
        const fs::path out = dir_ / ("p" + std::to_string(page));
        RunResult r = Run({"export", pdf.string(), "--format", "png", "--dpi", "300", "--page",
                           std::to_string(page), "--out", out.string()});
        ASSERT_EQ(r.status, 0) << r.err;
        const QImage image(
            QString::fromStdString(
                (out / ("page-sizes-mixed-3p_" + std::to_string(page) + ".png")).string()),
            "PNG");
        ASSERT_EQ(image.width(), expected.Width());
        ASSERT_EQ(image.height(), expected.Height());
        const Difference d = Compare(expected, image);
        EXPECT_EQ(d.max, 0);
        // The PNG must record 300 dpi: 300 / 0.0254 = 11811.02 pixels per metre, truncated to
        // 11811.
        EXPECT_EQ(image.dotsPerMeterX(), 11811);
        EXPECT_EQ(image.dotsPerMeterY(), 11811);
    }
    // The page of 612 x 792 points at 300 dpi: round(612 / 72 * 300) = 2550.
    EXPECT_EQ(Render(pdf, 0, 300).Width(), 2550);

    // Every format that has a resolution field carries it.
    for (const char* format : {"bmp", "jpg", "tif"}) {
        SCOPED_TRACE(format);
        const fs::path out = dir_ / format;
        RunResult r = Run({"export", kSample.string(), "--format", format, "-r", "150", "--page",
                           "1", "--out", out.string()});
        ASSERT_EQ(r.status, 0) << r.err;
        const fs::path file = out / (std::string("sample_1.") + format);
        // Qt has no TIFF reader here, so the resolution tag is read through the test's libtiff
        // decoder instead.
        if (std::string(format) == "tif") {
            const std::string text = pagora::test::FileText(file);
            const pagora::test::TDecodedTiff tiff = pagora::test::DecodeTiff(
                std::vector<std::uint8_t>(text.begin(), text.end()), 0, false);
            ASSERT_TRUE(tiff.Decoded);
            EXPECT_EQ(tiff.XResolution, 150.0f);
            EXPECT_EQ(tiff.Width, 1275u); // 612 points at 150 dpi
        } else {
            const QImage image(QString::fromStdString(file.string()));
            ASSERT_FALSE(image.isNull());
            EXPECT_EQ(image.width(), 1275);
            EXPECT_NEAR(image.dotsPerMeterX(), 5906, 1); // 150 / 0.0254
        }
    }
}

// Each case lists pages or a name pattern and the exact files expected, whatever order the list is
// given in; a missing lower bound in -2 means from page 1, and {page:03} pads to three digits.
TEST_F(CliExportTest, PageListsAndNamePatternsChooseTheFiles) {
    const struct {
        std::vector<std::string> Options;
        std::vector<std::string> Files;
    } cases[] = {
        {{"--pages", "3,1"}, {"sample_1.png", "sample_3.png"}},
        {{"--pages", "odd"}, {"sample_1.png", "sample_3.png"}},
        {{"--pages", "2-"}, {"sample_2.png", "sample_3.png"}},
        {{"--pages", "-2", "--name", "{name}-{page:03}"}, {"sample-001.png", "sample-002.png"}},
        {{"--page", "2", "--name", "page{page}"}, {"page2.png"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.Options));
        const fs::path out = dir_ / "out";
        // Cleared before each case so the listing holds only that case's files.
        fs::remove_all(out);
        // The format is given in capitals, so format names must be accepted regardless of case.
        std::vector<std::string> args = {"export", kSample.string(), "--format",
                                         "PNG",    "--out",          out.string()};
        args.insert(args.end(), c.Options.begin(), c.Options.end());
        RunResult r = Run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(FileNamesIn(out), c.Files);
    }
    // A page beyond the document, by list, names it; nothing is written.
    RunResult r = Run({"export", kSample.string(), "--format", "png", "--pages", "1,4", "--out",
                       (dir_ / "none").string()});
    // Page 4 is checked before any page is rendered: even page 1 of the list is not written, and
    // the output folder is never created.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("page 4 does not exist; the document has 3 pages"), std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "none"));
}

// The same box cut from renders at 96 and 192 dpi must differ in size by exactly the ratio of the
// resolutions.
TEST_F(CliExportTest, ImagesAtAChosenResolutionAreCutFromThatRender) {
    const fs::path at96 = dir_ / "96", at192 = dir_ / "192";
    ASSERT_EQ(Run({"images", kSample.string(), "--page", "1", "--out", at96.string()}).status, 0);
    ASSERT_EQ(
        Run({"images", kSample.string(), "--page", "1", "--dpi", "192", "--out", at192.string()})
            .status,
        0);
    const QImage small(QString::fromStdString((at96 / "sample_1_1.bmp").string()), "BMP");
    const QImage large(QString::fromStdString((at192 / "sample_1_1.bmp").string()), "BMP");
    ASSERT_FALSE(small.isNull());
    ASSERT_FALSE(large.isNull());
    // The box [100 500 244 572] points: 192 x 96 pixels at 96 dpi, twice that at 192.
    EXPECT_EQ(small.width(), 192);
    EXPECT_EQ(small.height(), 96);
    EXPECT_EQ(large.width(), 384);
    EXPECT_EQ(large.height(), 192);
}

// ---- format settings and files of many pages ---------------------------------

std::vector<std::uint8_t> Bytes(const fs::path& file) {
    // Reads the file as text and copies it into bytes, the form DecodeTiff and std::search take.
    const std::string text = pagora::test::FileText(file);
    return {text.begin(), text.end()};
}

// Each run writes page 1 into its own folder with one group of settings; the checks after read the
// written files for the traces those settings leave.
TEST_F(CliExportTest, FormatSettingsReachTheFiles) {
    const auto out = [&](const char* name) { return (dir_ / name).string(); };
    // Failures are EXPECT, not ASSERT, so one failing run still lets the remaining runs and checks
    // go ahead.
    const auto run = [&](const char* name, std::vector<std::string> options) {
        std::vector<std::string> args = {"export", kSample.string(), "--page",
                                         "1",      "--out",          out(name)};
        args.insert(args.end(), options.begin(), options.end());
        RunResult r = Run(args);
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    };
    run("jpg80", {"--format", "jpg"});
    run("jpg30", {"--format", "jpg", "--quality", "30", "--progressive"});
    run("png-grey", {"--format", "png", "--gray"});
    run("gif16", {"--format", "gif", "--colors", "16", "--interlace"});
    run("tif-lzw", {"--format", "tif", "--tiff-compression", "LZW"});
    run("tif-mono", {"--format", "tif", "--mono", "--dither", "--tiff-compression", "packbits"});

    // JPEG: a lower quality is a smaller file, progressive has its SOF2 marker.
    const auto jpg80 = Bytes(dir_ / "jpg80" / "sample_1.jpg"),
               jpg30 = Bytes(dir_ / "jpg30" / "sample_1.jpg");
    // Both JPEGs hold the same page, so quality 30 must yield fewer bytes than the default of 80.
    EXPECT_LT(jpg30.size(), jpg80.size());
    const std::uint8_t sof2[] = {0xFF, 0xC2};
    EXPECT_NE(std::search(jpg30.begin(), jpg30.end(), std::begin(sof2), std::end(sof2)),
              jpg30.end());
    EXPECT_EQ(std::search(jpg80.begin(), jpg80.end(), std::begin(sof2), std::end(sof2)),
              jpg80.end());
    // PNG grey, GIF of at most 16 colours.
    const QImage grey(QString::fromStdString((dir_ / "png-grey" / "sample_1.png").string()));
    EXPECT_TRUE(grey.isGrayscale());
    const QImage gif(QString::fromStdString((dir_ / "gif16" / "sample_1.gif").string()));
    ASSERT_FALSE(gif.isNull());
    EXPECT_LE(gif.colorCount(), 16);
    // TIFF: the compression tag, and black and white in one bit.
    const auto lzw = pagora::test::DecodeTiff(Bytes(dir_ / "tif-lzw" / "sample_1.tif"));
    EXPECT_TRUE(lzw.Decoded);
    EXPECT_EQ(lzw.Compression, 5);
    const auto mono = pagora::test::DecodeTiff(Bytes(dir_ / "tif-mono" / "sample_1.tif"));
    EXPECT_TRUE(mono.Decoded);
    // --mono with packbits must also produce one bit per sample, not grey stored in eight bits.
    EXPECT_EQ(mono.Compression, 32773);
    EXPECT_EQ(mono.BitsPerSample, 1);
}

// Each case sets options that conflict or suit no chosen format; the run must exit with 2 and the
// output folder must not exist afterwards.
TEST_F(CliExportTest, ContradictorySettingsAreRefusedBeforeAnythingIsWritten) {
    const std::string pdf = kSample.string(), out = (dir_ / "out").string();
    const struct {
        std::vector<std::string> Options;
        const char* Message;
    } cases[] = {
        {{"--format", "png", "--gray", "--mono"}, "Gray and mono cannot be used together"},
        {{"--format", "png", "--quality", "50"}, "quality"},
        {{"--format", "jpg", "--colors", "8"}, "colors"},
        {{"--format", "png", "--dither"}, "mono"},
        {{"--format", "tif", "--tiff-compression", "zip"}, "zip"},
        {{"--format", "png", "--tiff-compression", "lzw"}, "TIFF"},
        {{"--format", "png", "--single-file"}, "--single-file writes a TIFF or a PDF"},
        {{"--format", "tif", "--single-file", "--name", "{page}"}, "leave out --name"},
        {{"--format", "png", "--paper", "a4"}, "--paper is for PDF files only"},
        {{"--format", "pdf", "--paper", "2x900"}, "--paper wants"},
        {{"--format", "pdf", "--quality", "abc"}, "--quality wants a whole number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.Options));
        std::vector<std::string> args = {"export", pdf, "--out", out};
        args.insert(args.end(), c.Options.begin(), c.Options.end());
        RunResult r = Run(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.Message), std::string::npos) << r.err;
        // The folder is never created by any case, so this check holds on each pass of the loop.
        EXPECT_FALSE(fs::exists(out));
    }
    // --mono is refused for images even without --out, and the message names the commands that
    // take it.
    RunResult r = Run({"images", pdf, "--mono"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("options of export and batch only"), std::string::npos) << r.err;
}

// One file of every page: a TIFF with a directory per page, a PDF with a
// page per page, sized by the resolution or by the paper asked for.
TEST_F(CliExportTest, SingleFilesHoldEveryPage) {
    // One TIFF with a directory for each page, compressed with Group 4.
    const fs::path tiffDir = dir_ / "tif";
    RunResult r = Run({"export", kSample.string(), "--format", "tiff", "--single-file",
                       "--tiff-compression", "g4", "--out", tiffDir.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(FileNamesIn(tiffDir), std::vector<std::string>{"sample.tif"});
    const auto tiff = Bytes(tiffDir / "sample.tif");
    // The pages' widths at 96 dpi: 612, 595 and 500 points give 816, 793.3 rounded to 794, and
    // 666.7 rounded to 667.
    const std::uint32_t widths[] = {816, 794, 667};
    for (int page = 0; page < 3; ++page) {
        SCOPED_TRACE(page);
        const auto decoded = pagora::test::DecodeTiff(tiff, page);
        ASSERT_TRUE(decoded.Decoded);
        EXPECT_EQ(decoded.Width, widths[page]);
        EXPECT_EQ(decoded.Compression, 4);
    }
    // The document has three pages, so opening a directory at index 3 must fail.
    EXPECT_FALSE(pagora::test::DecodeTiff(tiff, 3).Opened) << "a fourth directory";

    const struct {
        const char* Name;
        std::vector<std::string> Options;
        // Expected page sizes in points; with --dpi each page keeps the size of the source page,
        // while --paper puts every page on the paper asked for.
        std::vector<std::pair<double, double>> Sizes; // points
    } pdfs[] = {
        {"by resolution", {"--dpi", "150"}, {{612, 792}, {595, 842}, {500, 300}}},
        {"on a4", {"--paper", "A4"}, {{595, 842}, {595, 842}, {595, 842}}},
        {"on 200x100", {"--paper", "200x100", "--pages", "3,1"}, {{200, 100}, {200, 100}}},
    };
    // The same folder is cleared and reused for each case, so each check reads only the file of
    // that run.
    for (const auto& c : pdfs) {
        SCOPED_TRACE(c.Name);
        const fs::path folder = dir_ / "pdf";
        fs::remove_all(folder);
        std::vector<std::string> args = {"export",        kSample.string(), "--format",     "pdf",
                                         "--single-file", "--out",          folder.string()};
        args.insert(args.end(), c.Options.begin(), c.Options.end());
        r = Run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const fs::path file = folder / "sample.pdf";
        // ShellQuote protects the path for the shell, and stderr is also silenced so qpdf's
        // warnings do not clutter the test output.
        EXPECT_EQ(std::system(("qpdf --check " + pagora::test::ShellQuote(file.string()) +
                               " >/dev/null 2>&1")
                                  .c_str()),
                  0);
        FPDF_InitLibrary();
        const FPDF_DOCUMENT document = FPDF_LoadDocument(file.c_str(), "");
        ASSERT_NE(document, 0u);
        EXPECT_EQ(FPDF_GetPageCount(document), static_cast<int>(c.Sizes.size()));
        for (int i = 0; i < FPDF_GetPageCount(document); ++i) {
            const FPDF_PAGE page = FPDF_LoadPage(document, i);
            // Half a point of slack allows sizes that were rounded through pixels and back.
            EXPECT_NEAR(FPDF_GetPageWidth(page), c.Sizes[static_cast<std::size_t>(i)].first, 0.5);
            EXPECT_NEAR(FPDF_GetPageHeight(page), c.Sizes[static_cast<std::size_t>(i)].second, 0.5);
            FPDF_ClosePage(page);
        }
        FPDF_CloseDocument(document);
        FPDF_DestroyLibrary();
    }

    // Any number of threads writes the same file.
    for (const char* jobs : {"1", "2", "5"}) {
        r = Run({"export", kSample.string(), "--format", "tif", "--single-file", "-j", jobs,
                 "--out", (dir_ / jobs).string()});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(FileBytes(dir_ / jobs / "sample.tif"), FileBytes(dir_ / "1" / "sample.tif"))
            << jobs;
    }

    // A page that fails leaves no file of many pages at all.
    const fs::path poster = dir_ / "poster.pdf";
    // The second page's MediaBox is scaled by UserUnit 75000 to 15,000,000 x 7,500,000 points, too
    // large to render, while the first page renders normally.
    std::ofstream(poster, std::ios::binary) << pagora::test::BuildPdf(
        {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /UserUnit 75000 >>"});
    r = Run({"export", poster.string(), "--format", "tif", "--single-file", "--out",
             (dir_ / "failed").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("page 2:"), std::string::npos) << r.err;
    // Page 1 succeeded, yet neither the TIFF nor its folder may exist after page 2 fails.
    EXPECT_FALSE(fs::exists(dir_ / "failed"));
}

} // namespace
