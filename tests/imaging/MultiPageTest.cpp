// Files of many pages: TIFF read back page by page with libtiff, PDF checked
// with qpdf and counted, measured and drawn page by page by the PDF engine;
// one page through the multi-page writers against the one-page files; pages
// in the stream as soon as they are added; call order, aborts and full
// disks; TMultiPageSave on real files.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LibTiffSupport.h"
#include "PdfTestSupport.h"
#include "ReadCountingStream.h"
#include "TestImages.h"
#include "imaging/ImageError.h"
#include "imaging/ImageIO.h"
#include "imaging/MultiPageSave.h"
#include "imaging/MultiPageWriter.h"
#include "imaging/Stream.h"
#include "imaging/pdf_writer.h"
#include "imaging/tiff_writer.h"

namespace fs = std::filesystem;

namespace pagora {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::TEnginePdf;

// Copies the bytes into a string for PDF comparisons and substring searches.
std::string Text(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// ------------------------------------------------------------ test images

TImageBuffer ColourPage(int width, int height, int seed = 0) {
    // Red and green vary with x, y and the seed. Blue alternates bands 7 columns wide: 200 in even
    // bands and x·y truncated to 8 bits in odd ones. This gives sharp edges, and different seeds
    // give different pages of the same size.
    return test::MakeRgb(width, height, [seed](int x, int y) {
        return TRGBTriple{static_cast<std::uint8_t>(x * 5 + y + seed),
                          static_cast<std::uint8_t>(y * 3 + 7 * seed),
                          static_cast<std::uint8_t>((x / 7) % 2 == 0 ? 200 : x * y)};
    });
}

// Smooth, for JPEG.
TImageBuffer GradientPage(int width, int height) {
    // The arithmetic is integer. For 48 × 40, x − y runs from −39 to 47, so blue goes from 128 +
    // (−3900)/88 = 84 to 128 + 4700/88 = 181 and no channel wraps.
    return test::MakeRgb(width, height, [&](int x, int y) {
        return TRGBTriple{static_cast<std::uint8_t>(255 * x / width),
                          static_cast<std::uint8_t>(255 * y / height),
                          static_cast<std::uint8_t>(128 + 100 * (x - y) / (width + height))};
    });
}

// Each grey value is x·9 + y·5 truncated to 8 bits. EXPECT_TRUE inside a helper records a failed
// allocation but still returns the buffer.
TImageBuffer GreyPage(int width, int height) {
    TImageBuffer b;
    EXPECT_TRUE(b.Allocate(width, height, pf8g));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            b.ScanLine(y)[x] = static_cast<std::uint8_t>(x * 9 + y * 5);
    return b;
}

TImageBuffer PalettePage(int width, int height) {
    TImageBuffer b;
    EXPECT_TRUE(b.Allocate(width, height, pf8p));
    // All 256 palette entries are set, so every index (x + 3y) mod 256 that the loop below writes
    // has a defined colour.
    for (int i = 0; i < 256; ++i)
        b.SetPaletteEntry(i, TRGBTriple{static_cast<std::uint8_t>(i),
                                        static_cast<std::uint8_t>(255 - i),
                                        static_cast<std::uint8_t>(i * 3)});
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            b.ScanLine(y)[x] = static_cast<std::uint8_t>((x + 3 * y) % 256);
    return b;
}

// Text-like blocks; 1 = white as in pf1g.
TImageBuffer BilevelPage(int width, int height) {
    TImageBuffer b;
    EXPECT_TRUE(b.Allocate(width, height, pf1g));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // A pixel is black in 8 of every 11 columns inside the blocks where x/4 + y/5 is a
            // multiple of 3, and on every 17th row. Only the bits of white pixels are set.
            const bool black = ((x / 4 + y / 5) % 3 == 0 && x % 11 < 8) || (y % 17 == 0);
            if (!black)
                b.ScanLine(y)[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
        }
    return b;
}

// The colour a reader should show for pixel (x, y) of a page.
TRGBTriple ColourAt(const TImageBuffer& b, int x, int y) {
    // Turns each pixel format into the colour a reader should show. In pf1g a set bit is white;
    // grey is repeated into all three channels; palette indices go through the buffer's own
    // palette; anything else is read as 24-bit RGB.
    switch (b.PixelFormat()) {
    case pf1g: {
        const std::uint8_t v = test::Bit1(b, x, y) ? 255 : 0;
        return {v, v, v};
    }
    case pf8g: {
        const std::uint8_t v = b.ScanLine(y)[x];
        return {v, v, v};
    }
    case pf8p:
        return b.Palette()[b.ScanLine(y)[x]];
    default:
        return test::Pixel24(b, x, y);
    }
}

// Largest difference of any sample between libtiff's RGBA image and the page.
int MaxDifference(const std::vector<std::uint32_t>& rgba, const TImageBuffer& page) {
    // A size mismatch returns 256, which is above any difference between 8-bit samples. A missing
    // or wrongly sized rendering, such as an empty Rgba after a failed RGBA read, therefore fails
    // every bound.
    if (rgba.size() !=
        static_cast<std::size_t>(page.Width()) * static_cast<std::size_t>(page.Height()))
        return 256;
    int worst = 0;
    for (int y = 0; y < page.Height(); ++y)
        for (int x = 0; x < page.Width(); ++x) {
            const std::uint32_t got =
                rgba[static_cast<std::size_t>(y) * static_cast<std::size_t>(page.Width()) +
                     static_cast<std::size_t>(x)];
            const TRGBTriple want = ColourAt(page, x, y);
            // TIFFGetR, TIFFGetG and TIFFGetB unpack the channels from libtiff's packed 32-bit
            // pixel.
            worst = std::max({worst, std::abs(static_cast<int>(TIFFGetR(got)) - want.Red),
                              std::abs(static_cast<int>(TIFFGetG(got)) - want.Green),
                              std::abs(static_cast<int>(TIFFGetB(got)) - want.Blue)});
        }
    return worst;
}

// Largest difference between the engine's drawing (BGR rows) and the page.
int MaxDifference(const Bytes& render, const TImageBuffer& page) {
    // The index arithmetic treats the rendering as 3 bytes per pixel with no row padding, blue
    // first, then green, then red.
    if (render.size() !=
        3 * static_cast<std::size_t>(page.Width()) * static_cast<std::size_t>(page.Height()))
        return 256;
    int worst = 0;
    for (int y = 0; y < page.Height(); ++y)
        for (int x = 0; x < page.Width(); ++x) {
            const std::uint8_t* p =
                render.data() +
                3 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(page.Width()) +
                     static_cast<std::size_t>(x));
            const TRGBTriple want = ColourAt(page, x, y);
            worst = std::max({worst, std::abs(p[0] - want.Blue), std::abs(p[1] - want.Green),
                              std::abs(p[2] - want.Red)});
        }
    return worst;
}

// One page of a test file: the image and how it is saved.
struct TPage {
    const char* Name;
    std::function<TImageBuffer()> Image;
    std::function<void(TImageParams&)> Set;
};

// Starts from default parameters and applies the page's setter, if it has one. Pages with a null
// Set are saved with the defaults.
TImageParams ParamsOf(const TPage& page) {
    TImageParams params;
    if (page.Set)
        page.Set(params);
    return params;
}

// A context with its own abort flag.
struct TFlaggedProgress {
    // Copying is deleted because a copy's Context would still point at the original's Abort.
    TFlaggedProgress() { Context.AbortFlag = &Abort; }
    TFlaggedProgress(const TFlaggedProgress&) = delete;
    TFlaggedProgress& operator=(const TFlaggedProgress&) = delete;
    bool Abort = false;
    TProgressContext Context;
};

// The pages through `writer`, then Finish with default parameters.
void WriteAll(TMultiPageWriter& writer, const std::vector<TPage>& pages) {
    // Each page gets a fresh context, so an abort is reported under that page's name. A failed
    // ASSERT here returns only from this helper, not from the calling test.
    for (const TPage& page : pages) {
        TImageParams params = ParamsOf(page);
        TFlaggedProgress progress;
        writer.AddPage(page.Image(), params, progress.Context);
        ASSERT_FALSE(progress.Abort) << page.Name;
    }
    TFlaggedProgress progress;
    writer.Finish(TImageParams{}, progress.Context);
    ASSERT_FALSE(progress.Abort);
}

// With a count the writer is promised that many pages and writes PageNumber tags; with nullopt it
// writes none, as LibTiffReadsEveryPageBack checks.
Bytes TiffOf(const std::vector<TPage>& pages, std::optional<std::int32_t> count) {
    TMemoryStream stream;
    TTiffMultiPageWriter writer(stream, count);
    WriteAll(writer, pages);
    return stream.Data();
}

// The promised count is the number of pages, so the Finish in WriteAll meets it.
std::string PdfOf(const std::vector<TPage>& pages, TPdfPageSizing sizing) {
    TMemoryStream stream;
    TPdfMultiPageWriter writer(stream, static_cast<std::int32_t>(pages.size()), sizing);
    WriteAll(writer, pages);
    return Text(stream.Data());
}

// ------------------------------------------------------------------ TIFF

struct TTiffPage {
    // Compression and Photometric are the values libtiff must report for this page when it is
    // written with Page's parameters.
    TPage Page;
    std::uint16_t Compression; // libtiff's code
    std::uint16_t Photometric;
};

// Pages of different sizes and stored forms; the second is large enough for
// several strips, whose offsets then sit outside the directory.
const std::vector<TTiffPage>& TiffPages() {
    // The entries pair the writer's TiffCompression setting with what libtiff must report: 4 with
    // G4, 9 with deflate and 5 with LZW. Pages without a setting come back uncompressed. At 816 ×
    // 700 RGB the second page holds 2448-byte rows, 1,713,600 bytes in all.
    static const std::vector<TTiffPage> pages = {
        {{"RGB", [] { return ColourPage(37, 11); }, nullptr}, COMPRESSION_NONE, PHOTOMETRIC_RGB},
        {{"RGB in several strips", [] { return ColourPage(816, 700, 3); }, nullptr},
         COMPRESSION_NONE,
         PHOTOMETRIC_RGB},
        {{"bilevel G4", [] { return BilevelPage(70, 45); },
          [](TImageParams& p) {
              p.BitsPerSample = 1;
              p.SamplesPerPixel = 1;
              p.TiffCompression = 4;
          }},
         COMPRESSION_CCITTFAX4,
         PHOTOMETRIC_MINISWHITE},
        {{"grey deflate", [] { return GreyPage(23, 31); },
          [](TImageParams& p) {
              p.SamplesPerPixel = 1;
              p.TiffCompression = 9;
          }},
         COMPRESSION_DEFLATE, // 32946, as the writer tags deflate
         PHOTOMETRIC_MINISBLACK},
        {{"palette LZW", [] { return PalettePage(41, 17); },
          [](TImageParams& p) {
              p.SamplesPerPixel = 1;
              p.TiffCompression = 5;
          }},
         COMPRESSION_LZW,
         PHOTOMETRIC_PALETTE},
        {{"RGB LZW", [] { return ColourPage(64, 50, 9); },
          [](TImageParams& p) { p.TiffCompression = 5; }},
         COMPRESSION_LZW,
         PHOTOMETRIC_RGB},
    };
    return pages;
}

// Drops the expected tags, keeping the pages the writers take.
std::vector<TPage> PagesOf(const std::vector<TTiffPage>& pages) {
    std::vector<TPage> out;
    for (const TTiffPage& p : pages)
        out.push_back(p.Page);
    return out;
}

// Every page comes back from libtiff in its place, with its size, coding,
// pixels and (when the count was given) its page number.
TEST(MultiPageTiffTest, LibTiffReadsEveryPageBack) {
    // The file is written twice, with and without a promised count. Each page is then opened by
    // its directory index and compared exactly through libtiff's RGBA rendering, so palette, grey
    // and bilevel pages are checked in colour terms too.
    const std::vector<TTiffPage>& pages = TiffPages();
    const auto n = static_cast<std::int32_t>(pages.size());
    for (const std::optional<std::int32_t> count :
         {std::optional<std::int32_t>(n), std::optional<std::int32_t>()}) {
        SCOPED_TRACE(count ? "with a page count" : "without a page count");
        const Bytes file = TiffOf(PagesOf(pages), count);
        ASSERT_EQ(test::CountTiffDirectories(file), n);
        for (std::int32_t i = 0; i < n; ++i) {
            const TTiffPage& c = pages[static_cast<std::size_t>(i)];
            SCOPED_TRACE(c.Page.Name);
            const TImageBuffer image = c.Page.Image();
            const test::TDecodedTiff d = test::DecodeTiff(file, i, true);
            ASSERT_TRUE(d.Opened);
            EXPECT_TRUE(d.Decoded);
            // The streamed message is evaluated only when the expectation fails, so front() is
            // never called on an empty list.
            EXPECT_TRUE(d.Errors.empty()) << d.Errors.front();
            EXPECT_EQ(d.Width, static_cast<std::uint32_t>(image.Width()));
            EXPECT_EQ(d.Height, static_cast<std::uint32_t>(image.Height()));
            EXPECT_EQ(d.Compression, c.Compression);
            EXPECT_EQ(d.Photometric, c.Photometric);
            EXPECT_EQ(MaxDifference(d.Rgba, image), 0);
            EXPECT_EQ(d.HasPageNumber, count.has_value());
            if (count) {
                // Page numbers count from 0, and the page count is the number promised.
                EXPECT_EQ(d.PageNumber, i);
                EXPECT_EQ(d.PageCount, n);
            }
        }
    }
}

// ------------------------------------------------------------------- PDF

struct TPdfPage {
    TPage Page;
    std::int32_t ResolutionWidth; // points when sized by the image's resolution
    std::int32_t ResolutionHeight;
    int Bound; // largest difference of a drawn sample; 0: exact
};

// Pages of different sizes, resolutions, paper sizes and encodings. The
// sizes at the resolution: round(pixels x 72 / dpi), halves up.
const std::vector<TPdfPage>& PdfPages() {
    static const std::vector<TPdfPage> pages = {
        {{"RGB plain at 96 dpi", [] { return ColourPage(45, 29); },
          [](TImageParams& p) {
              // A 200 × 300 paper differs from the image's own size at 96 dpi (34 × 22), so the
              // two sizings must produce different page sizes.
              p.PdfCompression = 0;
              p.PdfPaperWidth = 200;
              p.PdfPaperHeight = 300;
          }},
         34,
         22,
         0}, // 33.75 x 21.75
        {{"bilevel G4 at 72 dpi", [] { return BilevelPage(70, 45); },
          [](TImageParams& p) {
              p.DpiX = 72;
              p.DpiY = 72;
              p.PdfPaperWidth = 612;
              p.PdfPaperHeight = 792;
          }},
         70,
         45,
         0},
        {{"RGB LZW at 300 x 150 dpi", [] { return ColourPage(101, 64, 5); },
          [](TImageParams& p) {
              p.PdfCompression = 5;
              p.DpiX = 300;
              p.DpiY = 150;
          }},
         24,
         31,
         0}, // 24.24 x 30.72
        {{"bilevel run-length, halves up", [] { return BilevelPage(5, 7); },
          [](TImageParams& p) {
              p.PdfCompression = 1;
              p.DpiX = 48;
              p.DpiY = 48;
              // 3 × 14400 points sits on both ends of the 3..14400 range the writer accepts for a
              // page side.
              p.PdfPaperWidth = 3;
              p.PdfPaperHeight = 14400;
          }},
         8,
         11,
         0}, // 7.5 x 10.5
        {{"RGB JPEG, no resolution", [] { return GradientPage(48, 40); },
          [](TImageParams& p) {
              p.PdfCompression = 4;
              // With no resolution the page is sized at 96 dpi: 48 × 72 / 96 = 36 and 40 × 72 / 96
              // = 30 points. The bound of 16 allows for JPEG loss, while every other page must be
              // drawn exactly.
              p.DpiX = 0;
              p.DpiY = 0;
          }},
         36,
         30,
         16}, // at 96 dpi
    };
    return pages;
}

std::vector<TPage> PagesOf(const std::vector<TPdfPage>& pages) {
    std::vector<TPage> out;
    for (const TPdfPage& p : pages)
        out.push_back(p.Page);
    return out;
}

// qpdf accepts the file; the engine finds every page in order, each of the
// size its sizing gives, and draws each back into the page's pixels.
TEST(MultiPagePdfTest, QpdfAcceptsAndTheEngineDrawsEveryPage) {
    const test::TPdfTempDir dir;
    const std::vector<TPdfPage>& pages = PdfPages();
    const int n = static_cast<int>(pages.size());
    for (const TPdfPageSizing sizing : {TPdfPageSizing::Paper, TPdfPageSizing::ImageResolution}) {
        const bool paper = sizing == TPdfPageSizing::Paper;
        SCOPED_TRACE(paper ? "paper sizes" : "sizes at the image resolution");
        const std::string pdf = PdfOf(PagesOf(pages), sizing);
        // The value ExpectConsistentXref returns grows by 3 per page plus 5: five pages give 20,
        // and the two-page file in CallOrderAndPageCount gives 11.
        EXPECT_EQ(test::ExpectConsistentXref(pdf), 3 * n + 5);
        const fs::path file = dir.Path() / (paper ? "paper.pdf" : "resolution.pdf");
        test::WriteTextFile(file, pdf);
        test::ExpectQpdfAccepts(file);
        const TEnginePdf engine(file);
        ASSERT_TRUE(engine.Opened());
        ASSERT_EQ(engine.PageCount(), n);
        for (int i = 0; i < n; ++i) {
            const TPdfPage& c = pages[static_cast<std::size_t>(i)];
            SCOPED_TRACE(c.Page.Name);
            const TImageParams params = ParamsOf(c.Page);
            // With paper sizing the page takes PdfPaperWidth and PdfPaperHeight, whether the
            // page's setter chose them or they are TImageParams' defaults. Otherwise it takes the
            // precomputed sizes at the resolution.
            const std::pair<double, double> want =
                paper ? std::pair<double, double>(params.PdfPaperWidth, params.PdfPaperHeight)
                      : std::pair<double, double>(c.ResolutionWidth, c.ResolutionHeight);
            EXPECT_EQ(engine.PageSize(i), want);
            // Drawn at the image's own size, each image pixel covers one
            // device pixel whatever the page's size.
            const TImageBuffer image = c.Page.Image();
            EXPECT_LE(MaxDifference(engine.Render(i, image.Width(), image.Height()), image),
                      c.Bound);
        }
    }
}

// Streamed object by object, the file is the one the document model makes of
// the same pages (the page size set as the paper size), creation date aside.
TEST(MultiPagePdfTest, TheFileIsTheDocumentModelsFileOfTheSamePages) {
    const std::vector<TPdfPage>& pages = PdfPages();
    for (const TPdfPageSizing sizing : {TPdfPageSizing::Paper, TPdfPageSizing::ImageResolution}) {
        // The same pages go through the document model. For the resolution sizing the precomputed
        // point sizes are passed in as the paper size, and the streamed writer must give byte for
        // byte what the model writes.
        std::unique_ptr<TPdfDocument> document = CreatePdfDocument();
        for (const TPdfPage& c : pages) {
            TImageParams params = ParamsOf(c.Page);
            if (sizing == TPdfPageSizing::ImageResolution) {
                params.PdfPaperWidth = c.ResolutionWidth;
                params.PdfPaperHeight = c.ResolutionHeight;
            }
            AddPdfImagePage(*document, c.Page.Image(), params, TProgressContext{});
        }
        TMemoryStream model;
        FinishPdfDocument(std::move(document), model, TImageParams{}, TProgressContext{});
        // The creation date is the one part expected to differ between two runs, so it is removed
        // from both sides.
        EXPECT_EQ(test::WithoutCreationDate(PdfOf(PagesOf(pages), sizing)),
                  test::WithoutCreationDate(Text(model.Data())));
    }
}

// The information dictionary comes from Finish's parameters.
TEST(MultiPagePdfTest, InformationFromFinish) {
    TMemoryStream stream;
    TPdfMultiPageWriter writer(stream, 1, TPdfPageSizing::Paper);
    TImageParams page;
    page.PdfTitle = "not this one";
    TFlaggedProgress progress;
    writer.AddPage(ColourPage(4, 4), page, progress.Context);
    TImageParams document;
    document.PdfTitle = "Book";
    document.PdfAuthor = "\xE4\xBD\x9C\xE8\x80\x85"; // 作者
    writer.Finish(document, progress.Context);
    const std::string pdf = Text(stream.Data());
    // The test expects the information dictionary as object 7, the title as a literal string and
    // the author as a hex string that begins with the FEFF byte order mark of a UTF-16 PDF text
    // string.
    EXPECT_NE(
        pdf.find(
            "7 0 obj\n<< /Title (Book)\n/Author <FEFF001B4742001B4F5C8005>\n/CreationDate (D:"),
        std::string::npos)
        << pdf;
    // A page's own PdfTitle never reaches the file; only Finish's parameters fill the information
    // dictionary.
    EXPECT_EQ(pdf.find("not this one"), std::string::npos);
}

// ------------------------------------------------ one page, as before

// One page through the multi-page writers is the file of one page that the
// program writes (a PDF apart from its creation date; a TIFF given the page
// count carries PageNumber 0, 1 and nothing else more).
TEST(MultiPageOnePageTest, OnePageIsTheOnePageFile) {
    const std::vector<TPage> pages = {
        {"default RGB", [] { return ColourPage(45, 29); }, nullptr},
        {"bilevel", [] { return BilevelPage(70, 45); },
         [](TImageParams& p) {
             p.BitsPerSample = 1;
             p.SamplesPerPixel = 1;
             p.TiffCompression = 4;
         }},
        {"LZW, own paper", [] { return ColourPage(64, 50, 9); },
         [](TImageParams& p) {
             p.TiffCompression = 5;
             p.PdfCompression = 5;
             p.PdfPaperWidth = 612;
             p.PdfPaperHeight = 792;
         }},
    };
    for (const TPage& page : pages) {
        SCOPED_TRACE(page.Name);
        const TImageBuffer image = page.Image();
        TProgressContext none;
        TMemoryStream tiff;
        TImageParams tiffParams = ParamsOf(page);
        // WriteTiffImage has to report 1 before the two files are compared byte for byte.
        ASSERT_EQ(WriteTiffImage(tiff, false, image, none, tiffParams), 1);
        EXPECT_EQ(TiffOf({page}, std::nullopt), tiff.Data());

        TMemoryStream numbered;
        TImageParams numberedParams = ParamsOf(page);
        // PageNumber 0 of 1 in the parameters of the one-page writer must give the same bytes as
        // the multi-page writer promised a count of 1.
        numberedParams.TiffPageNumber = 0;
        numberedParams.TiffPageCount = 1;
        ASSERT_EQ(WriteTiffImage(numbered, false, image, none, numberedParams), 1);
        EXPECT_EQ(TiffOf({page}, 1), numbered.Data());

        // The PDF comparison applies only to the pixel formats the PDF writer takes (see
        // ARefusedPageStopsTheWriter).
        if (image.PixelFormat() != pf1g && image.PixelFormat() != pf24RGB)
            continue;
        TMemoryStream pdf;
        TImageParams pdfParams = ParamsOf(page);
        WritePdfImage(pdf, image, pdfParams, none);
        EXPECT_EQ(test::WithoutCreationDate(PdfOf({page}, TPdfPageSizing::Paper)),
                  test::WithoutCreationDate(Text(pdf.Data())));
    }
}

// ------------------------------------------------------------ streaming

using test::TReadCountingStream;

// Hundreds of pages: each page's pixels are in the stream when AddPage
// returns, nothing is ever read back, and every page is found in its place.
TEST(MultiPageStreamingTest, EachPageIsWrittenAsItComesAndNothingIsReadBack) {
    constexpr int Pages = 300;
    constexpr int Width = 4;
    constexpr int Height = 3;
    // Red is p mod 256 through the cast, green 255 − p mod 256, and blue 7 below page 256 and 107
    // from 256 to 299. Page 0 is (0, 255, 7) and page 256 is (0, 255, 107), so each of the 300
    // pages has its own colour.
    auto pageColour = [](int page) {
        return TRGBTriple{static_cast<std::uint8_t>(page),
                          static_cast<std::uint8_t>(255 - page % 256),
                          static_cast<std::uint8_t>(page / 256 * 100 + 7)};
    };
    auto page = [&](int p) {
        return test::MakeRgb(Width, Height, [&](int, int) { return pageColour(p); });
    };
    const test::TPdfTempDir dir;
    for (const bool pdf : {false, true}) {
        SCOPED_TRACE(pdf ? "PDF" : "TIFF");
        // The stream counts reads, and the writers must never read back what they wrote.
        TReadCountingStream stream;
        std::unique_ptr<TMultiPageWriter> writer;
        if (pdf)
            writer = std::make_unique<TPdfMultiPageWriter>(stream, Pages, TPdfPageSizing::Paper);
        else
            writer = std::make_unique<TTiffMultiPageWriter>(stream, Pages);
        TFlaggedProgress progress;
        for (int p = 0; p < Pages; ++p) {
            const std::int64_t before = stream.Size();
            TImageParams params;
            // PdfCompression 0 stores the PDF pixels as plain bytes. The TIFF pages keep the
            // default parameters, and the search below requires them to be stored as plain RGB
            // too.
            params.PdfCompression = 0;
            writer->AddPage(page(p), params, progress.Context);
            // A page is 4 × 3 pixels of 3 bytes, so at least 36 bytes must be in the stream before
            // AddPage returns.
            ASSERT_GE(stream.Size() - before, 3 * Width * Height) << p;
            // The page's last row, red, green, blue, is at the end of its data.
            const TRGBTriple c = pageColour(p);
            const Bytes row = {c.Red, c.Green, c.Blue, c.Red, c.Green, c.Blue,
                               c.Red, c.Green, c.Blue, c.Red, c.Green, c.Blue};
            // The search starts where this page's output began, so bytes of an earlier page cannot
            // satisfy it.
            ASSERT_NE(std::search(stream.Data().begin() + before, stream.Data().end(), row.begin(),
                                  row.end()),
                      stream.Data().end())
                << p;
        }
        writer->Finish(TImageParams{}, progress.Context);
        ASSERT_FALSE(progress.Abort);
        EXPECT_EQ(stream.Reads, 0);

        if (!pdf) {
            ASSERT_EQ(test::CountTiffDirectories(stream.Data()), Pages);
            // Pages 0, 1, 150 and 299 are decoded, and their page numbers and the promised count
            // of 300 must come back.
            for (const int p : {0, 1, 150, Pages - 1}) {
                const test::TDecodedTiff d = test::DecodeTiff(stream.Data(), p, true);
                EXPECT_EQ(MaxDifference(d.Rgba, page(p)), 0) << p;
                EXPECT_EQ(d.PageNumber, p);
                EXPECT_EQ(d.PageCount, Pages);
            }
            continue;
        }
        const fs::path file = dir.Path() / "many.pdf";
        test::WriteTextFile(file, Text(stream.Data()));
        test::ExpectQpdfAccepts(file);
        const TEnginePdf engine(file);
        ASSERT_EQ(engine.PageCount(), Pages);
        for (const int p : {0, 1, 150, Pages - 1})
            EXPECT_EQ(MaxDifference(engine.Render(p, Width, Height), page(p)), 0) << p;
    }
}

// ---------------------------------------------------- contract and errors

TEST(MultiPageContractTest, PageCountsOutsideTheFormatsRangeAreRefused) {
    TMemoryStream stream;
    // A count of 0 or less is refused, as is PdfMaxPages + 1, while PdfMaxPages itself is
    // accepted.
    EXPECT_THROW(TPdfMultiPageWriter(stream, 0, TPdfPageSizing::Paper), EImageError);
    EXPECT_THROW(TPdfMultiPageWriter(stream, -1, TPdfPageSizing::Paper), EImageError);
    EXPECT_THROW(TPdfMultiPageWriter(stream, PdfMaxPages + 1, TPdfPageSizing::Paper), EImageError);
    EXPECT_NO_THROW(TPdfMultiPageWriter(stream, PdfMaxPages, TPdfPageSizing::Paper));
    EXPECT_THROW(TTiffMultiPageWriter(stream, 0), EImageError);
    // 65535 is the largest count a TIFF writer accepts and 65536 is refused; PageNumber values are
    // 16 bits wide, as TDecodedTiff stores them.
    EXPECT_THROW(TTiffMultiPageWriter(stream, 65536), EImageError);
    EXPECT_NO_THROW(TTiffMultiPageWriter(stream, 65535));
    // The constructors write nothing, including those that throw.
    EXPECT_TRUE(stream.Data().empty());
}

// Returns the EImageError message, or "no error" when the call returns. Any other exception goes
// on to GoogleTest as a failure of the test.
std::string ErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const EImageError& e) {
        return e.what();
    }
    return "no error";
}

// The promised count is kept: a page too many or a Finish too early is
// refused and the writer goes on; after Finish nothing more is taken.
TEST(MultiPageContractTest, CallOrderAndPageCount) {
    for (const bool pdf : {false, true}) {
        SCOPED_TRACE(pdf ? "PDF" : "TIFF");
        const std::string format = pdf ? "PDF" : "TIFF";
        TMemoryStream stream;
        std::unique_ptr<TMultiPageWriter> writer;
        if (pdf)
            writer = std::make_unique<TPdfMultiPageWriter>(stream, 2, TPdfPageSizing::Paper);
        else
            writer = std::make_unique<TTiffMultiPageWriter>(stream, 2);
        TFlaggedProgress progress;
        TImageParams params;
        const TImageBuffer page = ColourPage(6, 5);
        auto add = [&] { writer->AddPage(page, params, progress.Context); };
        auto finish = [&] { writer->Finish(params, progress.Context); };

        // Finish before any page and Finish after one of two pages are refused, and so is a third
        // page. After each refusal the writer still takes the next valid call.
        EXPECT_EQ(ErrorOf(finish),
                  "The " + format + " file has no page yet; it needs at least one");
        add();
        EXPECT_EQ(ErrorOf(finish),
                  "The " + format + " file was begun for 2 pages, but 1 was added");
        EXPECT_TRUE(writer->TakesAnotherPage());
        add();
        EXPECT_FALSE(writer->TakesAnotherPage());
        EXPECT_EQ(ErrorOf(add),
                  "The " + format + " file was begun for 2 pages; page 3 is one too many");
        EXPECT_EQ(writer->PagesAdded(), 2);
        // The file after two pages is kept. For a TIFF, Finish must add nothing, because each page
        // already leaves a whole file.
        const Bytes complete = stream.Data();
        EXPECT_EQ(ErrorOf(finish), "no error");
        EXPECT_EQ(ErrorOf(add),
                  "Cannot add a page to the " + format + " file: it is already finished");
        EXPECT_EQ(ErrorOf(finish), "Cannot finish the " + format + " file: it is already finished");
        EXPECT_FALSE(progress.Abort);
        if (pdf) {
            EXPECT_EQ(test::ExpectConsistentXref(Text(stream.Data())), 11);
        } else {
            EXPECT_EQ(stream.Data(), complete) << "a TIFF is whole after every page";
            EXPECT_EQ(test::CountTiffDirectories(stream.Data()), 2);
        }
    }
    // A TIFF without a count takes any number of pages, but at least one.
    TMemoryStream stream;
    // Without a count, TakesAnotherPage stays true after any number of pages, but Finish still
    // needs at least one.
    TTiffMultiPageWriter writer(stream);
    TFlaggedProgress progress;
    TImageParams params;
    EXPECT_THROW(writer.Finish(params, progress.Context), EImageError);
    for (int i = 0; i < 3; ++i)
        writer.AddPage(ColourPage(3 + i, 2), params, progress.Context);
    EXPECT_TRUE(writer.TakesAnotherPage());
    writer.Finish(params, progress.Context);
    EXPECT_EQ(test::CountTiffDirectories(stream.Data()), 3);
}

// A page the writer refuses: nothing of it is written, and the file cannot be
// finished any more.
TEST(MultiPageContractTest, ARefusedPageStopsTheWriter) {
    struct TCase {
        const char* Name;
        bool Pdf;
        TPdfPageSizing Sizing;
        std::function<TImageBuffer()> Image;
        std::function<void(TImageParams&)> Set;
        std::string Error;
    };
    // A 2 × 100 page at 96 dpi is 1.5 × 75 points, which rounds to 2 × 75, and 2 is below 3. At 72
    // dpi, 14401 pixels are 14401 points, one over the limit. The paper case sets only the width;
    // its message names the default height it kept.
    const TCase cases[] = {
        {"PDF of a grey buffer", true, TPdfPageSizing::Paper, [] { return GreyPage(4, 4); },
         nullptr, "The PDF writer takes pf24RGB or pf1g images, not pf8g"},
        {"PDF page too narrow", true, TPdfPageSizing::ImageResolution,
         [] { return ColourPage(2, 100); }, nullptr,
         "A PDF page of 2 x 100 pixels at 96 x 96 dpi would be 2 x 75 points; PDF pages take "
         "3..14400 points a side"},
        {"PDF page too tall", true, TPdfPageSizing::ImageResolution,
         [] { return ColourPage(3, 14401); },
         [](TImageParams& p) {
             p.DpiX = 72;
             p.DpiY = 72;
         },
         "A PDF page of 3 x 14401 pixels at 72 x 72 dpi would be 3 x 14401 points; PDF pages take "
         "3..14400 points a side"},
        {"PDF paper too small", true, TPdfPageSizing::Paper, [] { return ColourPage(4, 4); },
         [](TImageParams& p) { p.PdfPaperWidth = 2; },
         "PDF paper size 2 x 842 points is outside 3..14400"},
        {"TIFF of a pf32f buffer", false, TPdfPageSizing::Paper,
         [] {
             TImageBuffer b;
             EXPECT_TRUE(b.Allocate(4, 4, pf32f));
             return b;
         },
         nullptr, "Cannot write the TIFF image: pixel format pf32f cannot be stored"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TMemoryStream stream;
        std::unique_ptr<TMultiPageWriter> writer;
        if (c.Pdf)
            writer = std::make_unique<TPdfMultiPageWriter>(stream, 3, c.Sizing);
        else
            writer = std::make_unique<TTiffMultiPageWriter>(stream, 3);
        TFlaggedProgress progress;
        TImageParams first;
        // One good page goes first, so the test can show that the refused page adds no bytes and
        // that PagesAdded stays at 1.
        writer->AddPage(ColourPage(40, 30), first, progress.Context);
        const Bytes before = stream.Data();
        TImageParams params;
        if (c.Set)
            c.Set(params);
        EXPECT_EQ(ErrorOf([&] { writer->AddPage(c.Image(), params, progress.Context); }), c.Error);
        EXPECT_EQ(stream.Data(), before);
        // A refusal stops the writer for good: both AddPage and Finish then fail with the "not
        // written whole" message.
        EXPECT_FALSE(writer->TakesAnotherPage());
        const std::string format = c.Pdf ? "PDF" : "TIFF";
        TImageParams good;
        EXPECT_EQ(ErrorOf([&] { writer->AddPage(ColourPage(4, 4), good, progress.Context); }),
                  "Cannot add a page to the " + format +
                      " file: an earlier page or step was not written whole");
        EXPECT_EQ(ErrorOf([&] { writer->Finish(good, progress.Context); }),
                  "Cannot finish the " + format +
                      " file: an earlier page or step was not written whole");
        EXPECT_EQ(writer->PagesAdded(), 1);
    }
    // The bounds themselves are taken: 3 x 14400 points.
    TMemoryStream stream;
    // 3 × 14400 pixels at 72 dpi give exactly 3 × 14400 points, both on the bounds, and the
    // MediaBox must carry them unchanged.
    TPdfMultiPageWriter writer(stream, 1, TPdfPageSizing::ImageResolution);
    TImageParams params;
    params.DpiX = params.DpiY = 72;
    TFlaggedProgress progress;
    writer.AddPage(ColourPage(3, 14400), params, progress.Context);
    writer.Finish(params, progress.Context);
    EXPECT_NE(Text(stream.Data()).find("/MediaBox [0 0 3 14400 ]"), std::string::npos);
}

// ------------------------------------------------- aborts and full disks

// Three pages of different forms per format.
std::vector<TPage> AbortPages(bool pdf) {
    // The PDF pages use PdfCompression 2, 5 and 0. The TIFF pages are G4, LZW and a palette page.
    // Each format gets three pages of different forms it accepts.
    if (pdf)
        return {{"G4", [] { return BilevelPage(70, 45); },
                 [](TImageParams& p) { p.PdfCompression = 2; }},
                {"LZW", [] { return ColourPage(30, 20); },
                 [](TImageParams& p) { p.PdfCompression = 5; }},
                {"plain", [] { return ColourPage(17, 9, 4); },
                 [](TImageParams& p) { p.PdfCompression = 0; }}};
    return {
        {"G4", [] { return BilevelPage(70, 45); },
         [](TImageParams& p) {
             p.BitsPerSample = 1;
             p.SamplesPerPixel = 1;
             p.TiffCompression = 4;
         }},
        {"LZW", [] { return ColourPage(30, 20); }, [](TImageParams& p) { p.TiffCompression = 5; }},
        {"palette", [] { return PalettePage(17, 9); },
         [](TImageParams& p) { p.SamplesPerPixel = 1; }}};
}

// A disk that fills up after k bytes, for k all over the file: the writer
// sets the abort flag and stops without an error, the stream holds no more
// than fitted, the file cannot be finished, and a TIFF keeps the pages
// written whole before linked and readable. With room for the whole file it
// is complete. Also with a context that has no abort flag of its own.
TEST(MultiPageAbortTest, FullDiskAnywhere) {
    for (const bool pdf : {false, true}) {
        SCOPED_TRACE(pdf ? "PDF" : "TIFF");
        const std::vector<TPage> pages = AbortPages(pdf);
        // The whole file of the three pages, written without any limit. Its size sets the limits
        // tried below.
        const Bytes whole = pdf ? [&] {
            const std::string text = PdfOf(pages, TPdfPageSizing::Paper);
            return Bytes(text.begin(), text.end());
        }()
                                : TiffOf(pages, 3);
        // Besides 0, 1, 8, 9, one byte short and the exact size, limits are spread from 10 in
        // steps of size/41 + 1. A 4100-byte file, for example, gets 10, 111, 212 and so on.
        std::vector<std::size_t> limits = {0, 1, 8, 9, whole.size() - 1, whole.size()};
        for (std::size_t k = 10; k < whole.size(); k += whole.size() / 41 + 1)
            limits.push_back(k);
        for (const std::size_t limit : limits) {
            for (const bool ownFlag : {true, false}) {
                SCOPED_TRACE("limit " + std::to_string(limit) + (ownFlag ? "" : ", no abort flag"));
                TLimitedStream stream(limit);
                std::unique_ptr<TMultiPageWriter> writer;
                if (pdf)
                    writer =
                        std::make_unique<TPdfMultiPageWriter>(stream, 3, TPdfPageSizing::Paper);
                else
                    writer = std::make_unique<TTiffMultiPageWriter>(stream, 3);
                TFlaggedProgress flagged;
                const TProgressContext none;
                // The second context has no abort flag, so a stop can then only be seen through
                // TakesAnotherPage and Finished.
                const TProgressContext& progress = ownFlag ? flagged.Context : none;
                bool stopped = false;
                for (const TPage& page : pages) {
                    TImageParams params = ParamsOf(page);
                    ASSERT_NO_THROW(writer->AddPage(page.Image(), params, progress));
                    // The writer has stopped on its own: it refuses further pages although fewer
                    // than 3 were added.
                    if (!writer->TakesAnotherPage() && writer->PagesAdded() < 3) {
                        stopped = true;
                        break;
                    }
                }
                if (!stopped) {
                    ASSERT_NO_THROW(writer->Finish(TImageParams{}, progress));
                    // Finish can also hit the limit, in which case it returns without an error and
                    // only Finished tells.
                    stopped = !writer->Finished();
                }
                EXPECT_EQ(stopped, limit < whole.size());
                if (ownFlag) {
                    EXPECT_EQ(flagged.Abort, stopped);
                }
                // The limited stream never holds more than its limit.
                EXPECT_LE(stream.Data().size(), limit);
                if (stopped) {
                    EXPECT_THROW(writer->Finish(TImageParams{}, progress), EImageError);
                    if (!pdf) {
                        // A stopped TIFF still opens as a file of exactly the pages that were
                        // written whole.
                        EXPECT_EQ(test::CountTiffDirectories(stream.Data()), writer->PagesAdded());
                    }
                } else if (pdf) {
                    // A complete PDF matches the unlimited one apart from its creation date.
                    EXPECT_EQ(test::WithoutCreationDate(Text(stream.Data())),
                              test::WithoutCreationDate(Text(whole)));
                } else {
                    EXPECT_EQ(stream.Data(), whole);
                }
            }
        }
    }
}

// An abort asked for through the progress function, or set before a page,
// stops the writer after the row (TIFF) or before anything of the page is
// written (PDF, whose JPEG writer reports progress).
TEST(MultiPageAbortTest, AbortFromTheProgressFunctionOrBeforeAPage) {
    for (const bool pdf : {false, true}) {
        SCOPED_TRACE(pdf ? "PDF" : "TIFF");
        TMemoryStream stream;
        std::unique_ptr<TMultiPageWriter> writer;
        if (pdf)
            writer = std::make_unique<TPdfMultiPageWriter>(stream, 3, TPdfPageSizing::Paper);
        else
            writer = std::make_unique<TTiffMultiPageWriter>(stream, 3);
        TFlaggedProgress progress;
        TImageParams params;
        params.PdfCompression = 4;
        // The first page is written normally, and its output size is kept for comparison.
        writer->AddPage(GradientPage(32, 32), params, progress.Context);
        const std::size_t onePage = stream.Data().size();
        int reports = 0;
        // From now on the third progress report of the second page sets the abort flag.
        progress.Context.Progress = [&](int) {
            if (++reports == 3)
                progress.Abort = true;
        };
        writer->AddPage(GradientPage(32, 32), params, progress.Context);
        EXPECT_TRUE(progress.Abort);
        EXPECT_EQ(writer->PagesAdded(), 1);
        EXPECT_FALSE(writer->TakesAnotherPage());
        // The PDF gets none of the second page's bytes. The TIFF stops after a row, yet still
        // opens as a file of one page.
        if (pdf)
            EXPECT_EQ(stream.Data().size(), onePage);
        else
            EXPECT_EQ(test::CountTiffDirectories(stream.Data()), 1);
        EXPECT_THROW(writer->Finish(params, progress.Context), EImageError);
    }
    for (const bool pdf : {false, true}) {
        TMemoryStream stream;
        std::unique_ptr<TMultiPageWriter> writer;
        if (pdf)
            writer = std::make_unique<TPdfMultiPageWriter>(stream, 1, TPdfPageSizing::Paper);
        else
            writer = std::make_unique<TTiffMultiPageWriter>(stream, 1);
        TFlaggedProgress progress;
        // With the flag set before the first page, nothing at all is written and the writer takes
        // no more pages.
        progress.Abort = true;
        TImageParams params;
        writer->AddPage(ColourPage(8, 8), params, progress.Context);
        EXPECT_TRUE(stream.Data().empty()) << (pdf ? "PDF" : "TIFF");
        EXPECT_FALSE(writer->TakesAnotherPage());
    }
}

// ------------------------------------------------------- TMultiPageSave

class MultiPageSaveTest : public ::testing::Test {
protected:
    void SetUp() override {
        buffer_ = ColourPage(12, 10);
        // io_ keeps the address of buffer_. The tests assign new pages to buffer_ in place, and
        // the next AddPage sees them.
        io_.AttachBuffer(&buffer_);
        io_.OnProgress = [this](int percent) { progress_.push_back(percent); };
        io_.OnFinishWork = [this] { ++finished_; };
    }

    // The names in the folder.
    std::vector<std::string> Names() const {
        // The names are sorted so that comparisons do not depend on the directory's order.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_.Path()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    test::TPdfTempDir dir_;
    TImageBuffer buffer_;
    TImageIO io_;
    std::vector<int> progress_;
    int finished_ = 0;
};

// The target keeps its old content until Finish puts the new file in place;
// each step ends with the finish notification; FileName and FileType follow
// the file; a PDF page in another pixel format is converted in place.
TEST_F(MultiPageSaveTest, TheFileReplacesTheTargetOnlyWhenFinished) {
    for (const bool pdf : {false, true}) {
        SCOPED_TRACE(pdf ? "PDF" : "TIFF");
        const fs::path path = dir_.Path() / (pdf ? "book.pdf" : "book.tif");
        test::WriteTextFile(path, "an older file");
        progress_.clear();
        finished_ = 0;
        std::unique_ptr<TMultiPageSave> save =
            pdf ? TMultiPageSave::CreatePDF(path.string(), 3, TPdfPageSizing::ImageResolution)
                : TMultiPageSave::CreateTIFF(path.string(), 3);
        std::vector<TImageBuffer> added;
        for (int p = 0; p < 3; ++p) {
            // Page 1 is a palette page. The PDF save converts the buffer itself to pf24RGB, while
            // the TIFF save leaves it pf8p; `added` keeps the unconverted copy for the pixel
            // checks.
            buffer_ = p == 1 ? PalettePage(20, 16) : ColourPage(30 + p, 20, p);
            added.push_back(buffer_);
            save->AddPage(io_);
            EXPECT_EQ(buffer_.PixelFormat(), pdf ? pf24RGB : added.back().PixelFormat());
            // During AddPage the target still holds its old content.
            EXPECT_EQ(test::ReadTextFile(path), "an older file");
            EXPECT_EQ(finished_, p + 1);
            ASSERT_FALSE(progress_.empty());
            EXPECT_EQ(progress_.back(), 100);
        }
        save->Finish(io_);
        // Three pages and Finish each give one notification, four in all.
        EXPECT_EQ(finished_, 4);
        EXPECT_EQ(io_.Params().FileName, path.string());
        EXPECT_EQ(io_.Params().FileType, pdf ? ftPDF : ftTIFF);
        // No temporary file is left beside the files made.
        EXPECT_EQ(Names(), pdf ? (std::vector<std::string>{"book.pdf", "book.tif"})
                               : std::vector<std::string>{"book.tif"});
        const std::string bytes = test::ReadTextFile(path);
        if (pdf) {
            test::ExpectQpdfAccepts(path);
            const TEnginePdf engine(path);
            ASSERT_EQ(engine.PageCount(), 3);
            for (int p = 0; p < 3; ++p) {
                const TImageBuffer& image = added[static_cast<std::size_t>(p)];
                // The resolution is 96 dpi: 3/4 point per pixel.
                EXPECT_EQ(engine.PageSize(p),
                          (std::pair<double, double>(std::round(image.Width() * 0.75),
                                                     std::round(image.Height() * 0.75))));
                // Drawn at the image's own size, every page must match exactly, the palette page
                // through its palette.
                EXPECT_EQ(MaxDifference(engine.Render(p, image.Width(), image.Height()), image), 0);
            }
        } else {
            const Bytes file(bytes.begin(), bytes.end());
            ASSERT_EQ(test::CountTiffDirectories(file), 3);
            for (int p = 0; p < 3; ++p) {
                const test::TDecodedTiff d = test::DecodeTiff(file, p, true);
                EXPECT_EQ(MaxDifference(d.Rgba, added[static_cast<std::size_t>(p)]), 0);
                EXPECT_EQ(d.PageNumber, p);
            }
        }
    }
}

// One page through TMultiPageSave gives the file SaveTIFF and SavePDF give.
TEST_F(MultiPageSaveTest, OnePageIsTheFileOfSaveTiffAndSavePdf) {
    const fs::path single = dir_.Path() / "single";
    const fs::path multi = dir_.Path() / "multi";
    // SaveTIFF and a one-page TMultiPageSave without a count must write identical bytes.
    io_.SaveTIFF(single.string());
    std::unique_ptr<TMultiPageSave> tiff = TMultiPageSave::CreateTIFF(multi.string());
    tiff->AddPage(io_);
    tiff->Finish(io_);
    EXPECT_EQ(test::ReadTextFile(multi), test::ReadTextFile(single));

    io_.SavePDF(single.string());
    std::unique_ptr<TMultiPageSave> pdf =
        TMultiPageSave::CreatePDF(multi.string(), 1, TPdfPageSizing::Paper);
    pdf->AddPage(io_);
    pdf->Finish(io_);
    EXPECT_EQ(test::WithoutCreationDate(test::ReadTextFile(multi)),
              test::WithoutCreationDate(test::ReadTextFile(single)));
}

// Any failure drops the file: the target stays as it was, no temporary file
// is left, the notification is given, and later calls are refused.
TEST_F(MultiPageSaveTest, AFailureDropsTheFile) {
    const fs::path path = dir_.Path() / "book.pdf";
    test::WriteTextFile(path, "an older file");
    std::unique_ptr<TMultiPageSave> save =
        TMultiPageSave::CreatePDF(path.string(), 2, TPdfPageSizing::ImageResolution);
    save->AddPage(io_);
    // At 96 dpi, 2 × 2 pixels are 1.5 points, which rounds to 2, below 3. The page is refused, and
    // the whole save is dropped with it.
    buffer_ = ColourPage(2, 2);
    EXPECT_EQ(ErrorOf([&] { save->AddPage(io_); }),
              "A PDF page of 2 x 2 pixels at 96 x 96 dpi would be 2 x 2 points; PDF pages take "
              "3..14400 points a side");
    // One notification comes from the good first page and one from the refused second page.
    EXPECT_EQ(finished_, 2);
    EXPECT_EQ(test::ReadTextFile(path), "an older file");
    EXPECT_EQ(Names(), (std::vector<std::string>{"book.pdf"}));
    buffer_ = ColourPage(12, 10);
    const std::string dropped =
        "Cannot go on with file \"" + path.string() + "\": it was dropped after an earlier failure";
    EXPECT_EQ(ErrorOf([&] { save->AddPage(io_); }), dropped);
    EXPECT_EQ(ErrorOf([&] { save->Finish(io_); }), dropped);
    EXPECT_EQ(test::ReadTextFile(path), "an older file");
    // After the drop, FileType is reset to ftUnknown.
    EXPECT_EQ(io_.Params().FileType, ftUnknown);

    // Dropped without Finish: nothing reaches the target either.
    {
        // The save is destroyed without Finish: the target keeps its content and no temporary file
        // stays behind.
        std::unique_ptr<TMultiPageSave> unfinished = TMultiPageSave::CreateTIFF(path.string());
        unfinished->AddPage(io_);
    }
    EXPECT_EQ(test::ReadTextFile(path), "an older file");
    EXPECT_EQ(Names(), (std::vector<std::string>{"book.pdf"}));

    // A page past the count, and a call after Finish.
    std::unique_ptr<TMultiPageSave> one = TMultiPageSave::CreateTIFF(path.string(), 1);
    // Promised one page, the save refuses a second, and the target is untouched.
    one->AddPage(io_);
    EXPECT_EQ(ErrorOf([&] { one->AddPage(io_); }),
              "The TIFF file was begun for 1 page; page 2 is one too many");
    EXPECT_EQ(test::ReadTextFile(path), "an older file");
    std::unique_ptr<TMultiPageSave> done = TMultiPageSave::CreateTIFF(path.string(), 1);
    done->AddPage(io_);
    done->Finish(io_);
    // A second Finish is refused, and the file already in place still holds one page.
    EXPECT_EQ(ErrorOf([&] { done->Finish(io_); }),
              "File \"" + path.string() + "\" is already finished");
    const std::string file = test::ReadTextFile(path);
    EXPECT_EQ(test::CountTiffDirectories(Bytes(file.begin(), file.end())), 1);
}

// An abort asked for through the progress event: "stopped before the end".
TEST_F(MultiPageSaveTest, AbortThroughTheProgressEvent) {
    const fs::path path = dir_.Path() / "book.tif";
    std::unique_ptr<TMultiPageSave> save = TMultiPageSave::CreateTIFF(path.string());
    save->AddPage(io_);
    // Setting the abort flag at 50 % makes the second AddPage fail with "stopped before the end".
    // No file existed at the path before, so none exists after and the folder stays empty.
    io_.OnProgress = [this](int percent) {
        if (percent == 50)
            io_.SetAborting(true);
    };
    EXPECT_EQ(ErrorOf([&] { save->AddPage(io_); }),
              "Cannot write file \"" + path.string() + "\". The save was stopped before the end");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(Names().empty());
}

TEST_F(MultiPageSaveTest, FilesThatCannotBeMadeOrWritten) {
    // Creation fails at once with ENOENT, and no finish notification is given.
    const fs::path missing = dir_.Path() / "no such folder" / "x.tif";
    EXPECT_EQ(ErrorOf([&] { TMultiPageSave::CreateTIFF(missing.string()); }),
              "Cannot create file \"" + missing.string() + "\". " + std::strerror(ENOENT));
    EXPECT_EQ(
        ErrorOf([&] { TMultiPageSave::CreatePDF(missing.string(), 1, TPdfPageSizing::Paper); }),
        "Cannot create file \"" + missing.string() + "\". " + std::strerror(ENOENT));
    EXPECT_EQ(finished_, 0);

    // On systems that have it, /dev/full opens, but every write to it fails with ENOSPC.
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full on this system";
    buffer_ = ColourPage(300, 300); // more than the C library buffers
    for (const bool pdf : {false, true}) {
        finished_ = 0;
        std::unique_ptr<TMultiPageSave> save =
            pdf ? TMultiPageSave::CreatePDF("/dev/full", 2, TPdfPageSizing::Paper)
                : TMultiPageSave::CreateTIFF("/dev/full");
        // PdfCompression 0 keeps the PDF pixel data at its full size, so it too overflows the C
        // library buffer and a write reaches the device during AddPage.
        io_.Params().PdfCompression = 0;
        EXPECT_EQ(ErrorOf([&] { save->AddPage(io_); }),
                  "Cannot write file \"/dev/full\". " + std::string(std::strerror(ENOSPC)));
        // The failed page still gives exactly one finish notification.
        EXPECT_EQ(finished_, 1);
    }
}

} // namespace
} // namespace pagora
