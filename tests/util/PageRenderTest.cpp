/*
 * Tests the page bitmap, the conversion from page points to pixels and page rendering through
 * PDFium. TPageBitmap keeps rows of 3 bytes per pixel, padded to a multiple of four, and ToBmp
 * writes them as a 24-bit BMP with a 54-byte header. PageSizePixels turns points at a dpi into
 * pixels. RenderPage uses it to size the bitmap, fills the bitmap from the page at a given index
 * of a TPdfState, and throws EUtilError on a bad index or size. The RenderPage tests load the
 * library once per suite and close any page or document left open after each test.
 */
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestPaths.h"
#include "util/PageRender.h"
#include "util/UtilError.h"

namespace pagora {
namespace {

// Reads a little-endian 32-bit value at a byte offset. at() throws if the header is short instead
// of reading past its end.
std::uint32_t U32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint32_t>(b.at(at)) | static_cast<std::uint32_t>(b.at(at + 1)) << 8 |
           static_cast<std::uint32_t>(b.at(at + 2)) << 16 |
           static_cast<std::uint32_t>(b.at(at + 3)) << 24;
}
std::uint32_t U16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint32_t>(b.at(at)) | static_cast<std::uint32_t>(b.at(at + 1)) << 8;
}

// ---- TPageBitmap -----------------------------------------------------------

TEST(PageBitmap, StrideIsFourByteAligned) {
    const struct {
        int width;
        std::size_t stride;
    } cases[] = {{0, 0}, {1, 4}, {2, 8}, {3, 12}, {4, 12}, {5, 16}, {794, 2384}, {816, 2448}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        EXPECT_EQ(TPageBitmap::StrideFor(c.width), c.stride);
    }
}

TEST(PageBitmap, SetSizeGivesAWhitePictureAndClearDropsIt) {
    TPageBitmap bitmap;
    EXPECT_TRUE(bitmap.Empty());
    bitmap.SetSize(5, 3);
    EXPECT_EQ(bitmap.Width(), 5);
    EXPECT_EQ(bitmap.Height(), 3);
    // A 5-pixel row needs 15 bytes, which pads to a stride of 16, over 3 rows.
    ASSERT_EQ(bitmap.Pixels().size(), 16u * 3);
    for (const std::uint8_t b : bitmap.Pixels())
        ASSERT_EQ(b, 0xFF);

    // This darkens one byte so the next check shows that SetSize repaints white rather than
    // keeping old bytes.
    bitmap.Row(1)[0] = 0; // a later SetSize starts white again
    bitmap.SetSize(2, 2);
    for (const std::uint8_t b : bitmap.Pixels())
        ASSERT_EQ(b, 0xFF);

    bitmap.Clear();
    EXPECT_TRUE(bitmap.Empty());
    EXPECT_EQ(bitmap.Width(), 0);
    EXPECT_EQ(bitmap.Height(), 0);
    EXPECT_TRUE(bitmap.Pixels().empty());

    EXPECT_THROW(bitmap.SetSize(-1, 3), EUtilError);
    EXPECT_THROW(bitmap.SetSize(3, -1), EUtilError);
}

TEST(PageBitmap, BmpHeaders) {
    const struct {
        int width, height;
        std::uint32_t imageSize;
    } cases[] = {{1, 1, 4}, {3, 2, 24}, {4, 1, 12}, {5, 3, 48}, {0, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        TPageBitmap bitmap;
        bitmap.SetSize(c.width, c.height);
        const std::vector<std::uint8_t> bmp = bitmap.ToBmp();
        ASSERT_EQ(bmp.size(), 54u + c.imageSize);
        EXPECT_EQ(bmp[0], 'B');
        EXPECT_EQ(bmp[1], 'M');
        EXPECT_EQ(U32(bmp, 2), bmp.size()); // file size
        EXPECT_EQ(U32(bmp, 6), 0u);         // reserved
        // 54 is the 14-byte file header plus the 40-byte info header, so the pixels follow
        // straight after both.
        EXPECT_EQ(U32(bmp, 10), 54u);       // pixel data offset
        EXPECT_EQ(U32(bmp, 14), 40u);       // info header size
        EXPECT_EQ(U32(bmp, 18), static_cast<std::uint32_t>(c.width));
        EXPECT_EQ(U32(bmp, 22), static_cast<std::uint32_t>(c.height)); // positive: bottom-up
        EXPECT_EQ(U16(bmp, 26), 1u);                                   // planes
        EXPECT_EQ(U16(bmp, 28), 24u);                                  // bits per pixel
        EXPECT_EQ(U32(bmp, 30), 0u);                                   // no compression
        EXPECT_EQ(U32(bmp, 34), c.imageSize);
        EXPECT_EQ(U32(bmp, 38), 0u); // pixels per metre
        EXPECT_EQ(U32(bmp, 42), 0u);
        EXPECT_EQ(U32(bmp, 46), 0u); // colours used
        EXPECT_EQ(U32(bmp, 50), 0u); // colours important
    }
}

TEST(PageBitmap, BmpRowsAreBottomUpWithZeroPadding) {
    // 3 x 2: rows of 9 pixel bytes and 3 padding bytes; every pixel distinct.
    TPageBitmap bitmap;
    bitmap.SetSize(3, 2);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 9; ++x)
            bitmap.Row(y)[x] = static_cast<std::uint8_t>(y * 16 + x + 1);
    const std::vector<std::uint8_t> bmp = bitmap.ToBmp();
    ASSERT_EQ(bmp.size(), 54u + 24u);
    const std::vector<std::uint8_t> expected{
        // bottom row (y = 1) first, then the top row
        17, 18, 19, 20, 21, 22, 23, 24, 25, 0, 0, 0, //
        1,  2,  3,  4,  5,  6,  7,  8,  9,  0, 0, 0,
    };
    EXPECT_EQ(std::vector<std::uint8_t>(bmp.begin() + 54, bmp.end()), expected);
}

// ---- PageSizePixels --------------------------------------------------------

TEST(PageSizePixels, RoundsHalvesToEven) {
    // The pixels are points × dpi / 72, rounded half to even. For example, 612 × 96 / 72 = 816,
    // and 1.125 × 96 / 72 = 1.5 rounds to 2 while 3.375 gives 4.5, which rounds to 4.
    const struct {
        double w, h;
        int dpi;
        std::int64_t pw, ph;
    } cases[] = {
        {612, 792, 96, 816, 1056},        // US Letter
        {595.276, 841.89, 96, 794, 1123}, // A4
        {612, 792, 72, 612, 792},
        {612, 792, 300, 2550, 3300},
        {1.125, 3.375, 96, 2, 4},  // exactly 1.5 and 4.5 pixels
        {5.625, 7.875, 96, 8, 10}, // exactly 7.5 and 10.5 pixels
        {2.5, 3.5, 72, 2, 4},
        {36, 36, 1, 0, 0}, // half a pixel rounds to 0
        {3.84, 3.84, 96, 5, 5},
        {18000, 36000, 96, 24000, 48000},
        {612, 792, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h) + " pt at " +
                     std::to_string(c.dpi) + " dpi");
        const TPixelSize size = PageSizePixels(c.w, c.h, c.dpi);
        EXPECT_EQ(size.Width, c.pw);
        EXPECT_EQ(size.Height, c.ph);
    }
}

TEST(PageSizePixels, OddValuesDoNotOverflow) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // An infinite or 1e300 side must still give a value above the render limit, not one wrapped to
    // a small or negative number.
    const TPixelSize huge = PageSizePixels(inf, 1e300, 96);
    EXPECT_GT(huge.Width, FPDF_MAX_RENDER_PIXELS);
    EXPECT_GT(huge.Height, FPDF_MAX_RENDER_PIXELS);
    // NaN gives 0 and negative infinity a negative height, and both then fail the size checks.
    const TPixelSize none = PageSizePixels(nan, -inf, 96);
    EXPECT_EQ(none.Width, 0);
    EXPECT_LT(none.Height, 0);
}

// ---- RenderPage ------------------------------------------------------------

class RenderPageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { FPDF_InitLibrary(); }
    static void TearDownTestSuite() { FPDF_DestroyLibrary(); }

    // RenderPage leaves the last page loaded in state_, so the test closes the page before its
    // document.
    void TearDown() override {
        if (state_.PdfPage != 0)
            FPDF_ClosePage(state_.PdfPage);
        if (state_.PdfDocument != 0)
            FPDF_CloseDocument(state_.PdfDocument);
    }

    void Open(const std::filesystem::path& file) {
        ASSERT_TRUE(std::filesystem::exists(file)) << file;
        // The empty string is the password argument of FPDF_LoadDocument.
        state_.PdfDocument = FPDF_LoadDocument(file.c_str(), "");
        ASSERT_NE(state_.PdfDocument, 0u) << file << ": " << FPDF_GetLastErrorText();
        state_.PdfPageCount = FPDF_GetPageCount(state_.PdfDocument);
    }

    // Renders and returns the error text, failing the test when none is raised.
    std::string RenderError(TPageBitmap& bitmap, int index, int dpi) {
        try {
            RenderPage(state_, bitmap, index, dpi);
        } catch (const EUtilError& e) {
            return e.what();
        }
        ADD_FAILURE() << "no error raised";
        return {};
    }

    TPdfState state_;
};

TEST_F(RenderPageTest, SamplePagesHaveTheirPixelSizes) {
    ASSERT_NO_FATAL_FAILURE(Open(pagora::test::kSamplesDir / "sample.pdf"));
    ASSERT_EQ(state_.PdfPageCount, 3);
    const struct {
        int index, dpi, width, height;
    } cases[] = {
        {0, 96, 816, 1056}, // US Letter
        {1, 96, 794, 1123}, // A4
        {2, 96, 667, 400},  // 300 x 500 points turned by /Rotate 90
        {0, 72, 612, 792},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("index " + std::to_string(c.index) + " at " + std::to_string(c.dpi));
        TPageBitmap bitmap;
        RenderPage(state_, bitmap, c.index, c.dpi);
        EXPECT_EQ(bitmap.Width(), c.width);
        EXPECT_EQ(bitmap.Height(), c.height);
        EXPECT_NE(state_.PdfPage, 0u) << "the rendered page stays loaded";
        bool drawn = false;
        for (const std::uint8_t b : bitmap.Pixels())
            drawn = drawn || b != 0xFF;
        EXPECT_TRUE(drawn) << "the page left the bitmap all white";
    }
}

TEST_F(RenderPageTest, IndexIsClampedToTheDocument) {
    ASSERT_NO_FATAL_FAILURE(Open(pagora::test::kSamplesDir / "sample.pdf"));
    ASSERT_EQ(state_.PdfPageCount, 3);
    TPageBitmap first, last;
    RenderPage(state_, first, 0, 96);
    RenderPage(state_, last, 2, 96);
    // The clamp checks below can only tell first and last apart if their sizes differ.
    ASSERT_NE(first.Width(), last.Width()) << "the sample's first and last pages differ in size";

    const struct {
        int index;
        const TPageBitmap& same;
    } cases[] = {{-1, first}, {-1000, first}, {3, last}, {99, last}};
    for (const auto& c : cases) {
        SCOPED_TRACE("index " + std::to_string(c.index));
        TPageBitmap bitmap;
        RenderPage(state_, bitmap, c.index, 96);
        EXPECT_EQ(bitmap.Width(), c.same.Width());
        EXPECT_EQ(bitmap.Height(), c.same.Height());
        EXPECT_TRUE(bitmap.Pixels() == c.same.Pixels()) << "not the same picture";
    }
}

TEST_F(RenderPageTest, SizeOutsideTheLimitsIsRefusedBeforeDrawing) {
    ASSERT_NO_FATAL_FAILURE(Open(pagora::test::kSamplesDir / "sample.pdf"));
    const struct {
        int dpi;
        const char* error;
    } cases[] = {
        {0, "第1页太小,无法显示 (0 x 0 像素)"},
        {-96, "第1页太小,无法显示 (-816 x -1056 像素)"},
        // Each side fits FPDF_MAX_RENDER_SIDE, the area passes FPDF_MAX_RENDER_PIXELS.
        {1200, "第1页太大,无法显示 (10200 x 13200 像素)"},
        {7800, "第1页太大,无法显示 (66300 x 85800 像素)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dpi);
        TPageBitmap bitmap;
        // A picture present beforehand checks that a refused render leaves the bitmap empty, not
        // stale.
        bitmap.SetSize(4, 4);
        EXPECT_EQ(RenderError(bitmap, 0, c.dpi), c.error);
        EXPECT_TRUE(bitmap.Empty()) << "the old picture is dropped";
    }
}

TEST_F(RenderPageTest, PageThatCannotBeLoadedIsNamed) {
    // No document behind the handle: the engine loads no page.
    state_.PdfPageCount = 5;
    TPageBitmap bitmap;
    bitmap.SetSize(4, 4);
    EXPECT_EQ(RenderError(bitmap, 2, 96), "第3页无法载入!");
    EXPECT_EQ(state_.PdfPage, 0u);
    EXPECT_TRUE(bitmap.Empty());
}

TEST_F(RenderPageTest, DocumentWithoutPages) {
    // With state_ never opened, the render fails on the missing pages before it loads any page.
    TPageBitmap bitmap;
    EXPECT_EQ(RenderError(bitmap, 0, 96), "pdf文档没有页面!");
    EXPECT_EQ(state_.PdfPage, 0u);
}

TEST_F(RenderPageTest, PosterWithUserUnitIsTooLarge) {
    PAGORA_REQUIRE_CORPUS();
    // MediaBox 1800 x 3600 with /UserUnit 10: 18000 x 36000 points.
    ASSERT_NO_FATAL_FAILURE(Open(pagora::test::kCorpusDir / "page-userunit10-poster-1p.pdf"));
    TPageBitmap bitmap;
    // 18000 × 96 / 72 = 24000 and 36000 × 96 / 72 = 48000, so the page is refused for its size.
    EXPECT_EQ(RenderError(bitmap, 0, 96), "第1页太大,无法显示 (24000 x 48000 像素)");
    EXPECT_TRUE(bitmap.Empty());
}

} // namespace
} // namespace pagora
