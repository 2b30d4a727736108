/*
 * Builds 24-bit page pictures and their BMP files, and renders PDF pages into them through the
 * engine. Both RenderPage forms clamp the index, check that the page exists and then hand its
 * point size and a draw callback to RenderLoaded. RenderLoaded converts points to pixels, checks
 * the limits before taking memory, sizes the bitmap white and lets the engine draw into its rows.
 * TPageBitmap keeps rows top-down with a 4-byte-aligned stride; ToBmp flips them bottom-up for the
 * file. Errors come out as EUtilError, naming the page counted from 1.
 */
#include "util/PageRender.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "util/UtilError.h"

namespace pagora {
namespace {

constexpr std::size_t kFileHeaderSize = 14;
constexpr std::size_t kInfoHeaderSize = 40;
// 14 + 40 = 54, the offset of the pixel data in every BMP written here.
constexpr std::size_t kHeadersSize = kFileHeaderSize + kInfoHeaderSize;

// Little-endian, low byte first, as BMP header fields are stored: 24 becomes 0x18, 0x00.
void PutU16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

// Little-endian 32-bit field: byte i holds bits 8i to 8i+7.
void PutU32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Rounds to an integer in the current rounding mode (by default to nearest,
// halves to even), saturating far beyond any size a caller can accept.
std::int64_t RoundSaturated(long double v) {
    // Infinities get past nearbyint unchanged and are caught by these comparisons, so the cast to
    // int64 only ever sees a value within ±2^62.
    constexpr long double kLimit = 4611686018427387904.0L; // 2^62
    // Not-a-number gives 0, which RenderLoaded then reports as too small.
    if (std::isnan(v))
        return 0;
    v = std::nearbyint(v);
    if (v > kLimit)
        return static_cast<std::int64_t>(kLimit);
    if (v < -kLimit)
        return -static_cast<std::int64_t>(kLimit);
    return static_cast<std::int64_t>(v);
}

std::string PageText(int index) {
    // The index is widened before adding 1 so that the largest int cannot overflow; index 0 gives
    // page 1.
    return "第" + std::to_string(static_cast<long long>(index) + 1) + "页";
}

std::string SizeText(const TPixelSize& size) {
    return " (" + std::to_string(size.Width) + " x " + std::to_string(size.Height) + " 像素)";
}

} // namespace

std::size_t TPageBitmap::StrideFor(int width) {
    if (width <= 0)
        return 0;
    // Rounds 24 bits per pixel up to whole 32-bit words: width 5 gives (120 + 31) / 32 = 4 words,
    // 16 bytes for 15 bytes of pixels.
    return ((static_cast<std::size_t>(width) * 24 + 31) / 32) * 4;
}

void TPageBitmap::Clear() noexcept {
    width_ = 0;
    height_ = 0;
    // Swapping with an empty vector releases the capacity, which clear() would keep.
    std::vector<std::uint8_t>().swap(pixels_);
}

void TPageBitmap::SetSize(int width, int height) {
    if (width < 0 || height < 0)
        throw EUtilError("Invalid bitmap size " + std::to_string(width) + " x " +
                         std::to_string(height) + ".");
    const std::size_t stride = StrideFor(width);
    const std::size_t rows = static_cast<std::size_t>(height);
    // Division instead of multiplication, so the check itself cannot overflow.
    if (rows != 0 && stride > std::numeric_limits<std::size_t>::max() / rows)
        throw EUtilError("Bitmap of " + std::to_string(width) + " x " + std::to_string(height) +
                         " pixels is too large.");
    // Cleared only after both checks pass, so an EUtilError leaves the old picture, while a
    // failing assign leaves it empty at 0 x 0.
    Clear();
    if (stride == 0 || rows == 0) {
        // A side of 0 holds no pixels, but the other side is kept.
        width_ = width;
        height_ = height;
        return;
    }
    // 0xFF in every byte, padding included, is white.
    pixels_.assign(stride * rows, 0xFF);
    width_ = width;
    height_ = height;
}

std::vector<std::uint8_t> TPageBitmap::ToBmp(int dpi) const {
    const std::size_t stride = Stride();
    // A picture with a side of 0 writes no rows even when its height is not 0.
    const std::size_t rows = Empty() ? 0 : static_cast<std::size_t>(height_);
    const std::size_t imageSize = stride * rows;
    // The file size and image size go into 32-bit header fields, so the headers plus the pixels
    // must fit in 32 bits.
    if (imageSize > std::numeric_limits<std::uint32_t>::max() - kHeadersSize)
        throw EUtilError("Bitmap of " + std::to_string(width_) + " x " + std::to_string(height_) +
                         " pixels is too large for a BMP file.");
    const std::size_t fileSize = kHeadersSize + imageSize;

    std::vector<std::uint8_t> bmp(fileSize, 0);
    std::uint8_t* h = bmp.data();
    // BITMAPFILEHEADER
    h[0] = 'B';
    h[1] = 'M';
    PutU32(h + 2, static_cast<std::uint32_t>(fileSize));
    PutU32(h + 10, static_cast<std::uint32_t>(kHeadersSize)); // pixel data offset
    // BITMAPINFOHEADER
    std::uint8_t* i = h + kFileHeaderSize;
    PutU32(i + 0, static_cast<std::uint32_t>(kInfoHeaderSize));
    PutU32(i + 4, static_cast<std::uint32_t>(width_));
    PutU32(i + 8, static_cast<std::uint32_t>(height_)); // positive: rows bottom-up
    PutU16(i + 12, 1);                                  // planes
    PutU16(i + 14, 24);                                 // bits per pixel
    PutU32(i + 16, 0);                                  // BI_RGB, no compression
    PutU32(i + 20, static_cast<std::uint32_t>(imageSize));
    // Pixels per metre (offsets 24, 28) stay 0 without a resolution, as the
    // toolkit's bitmap writes them; the loader then takes its default
    // resolution. No palette (32, 36).
    if (dpi > 0) {
        // lround rounds to nearest with halves away from zero: 96 dpi gives 96 / 0.0254 =
        // 3779.53..., written as 3780.
        const auto perMetre = static_cast<std::uint32_t>(std::lround(dpi / 0.0254));
        PutU32(i + 24, perMetre);
        PutU32(i + 28, perMetre);
    }

    const std::size_t rowBytes = static_cast<std::size_t>(width_) * 3;
    for (std::size_t r = 0; r < rows; ++r) {
        // File row r takes picture row rows - 1 - r, because a positive height means the file
        // starts with the bottom row.
        const std::uint8_t* src = pixels_.data() + (rows - 1 - r) * stride;
        std::memcpy(bmp.data() + kHeadersSize + r * stride, src, rowBytes); // padding stays 0
    }
    return bmp;
}

TPixelSize PageSizePixels(double widthPt, double heightPt, int dpi) {
    // Extended precision, and each side with its own order of operations: at a
    // .5 boundary these decide which pixel count comes out.
    const long double w = widthPt;
    const long double h = heightPt;
    const long double d = dpi;
    // A 612 x 792 point page at 96 dpi gives 8.5 * 96 = 816 by 11 * 96 = 1056 pixels.
    return {RoundSaturated(w / 72 * d), RoundSaturated(d * (h / 72))};
}

bool FitsRenderLimits(const TPixelSize& size) {
    // The && chain stops at the first failed side check, so the area product is only formed for
    // sides within FPDF_MAX_RENDER_SIDE.
    return size.Width >= 1 && size.Height >= 1 && size.Width <= FPDF_MAX_RENDER_SIDE &&
           size.Height <= FPDF_MAX_RENDER_SIDE &&
           size.Width * size.Height <= FPDF_MAX_RENDER_PIXELS;
}

namespace {

// The steps RenderPage takes after the page is loaded: `size` is its size in
// points, `draw` draws it into the bitmap and gives the engine's reason for
// a failure, or null on success.
template <typename TDraw>
void RenderLoaded(TPageBitmap& bitmap, int index, int dpi, double w, double h, TDraw draw) {
    const TPixelSize size = PageSizePixels(w, h, dpi);

    // The limits are checked before any memory is taken: a poster page with a
    // large /UserUnit would otherwise ask for gigabytes.
    if (size.Width < 1 || size.Height < 1)
        throw EUtilError(PageText(index) + "太小,无法显示" + SizeText(size));
    if (!FitsRenderLimits(size))
        throw EUtilError(PageText(index) + "太大,无法显示" + SizeText(size));

    // Both sides have passed FitsRenderLimits, so these are the sizes the engine is given.
    const int pw = static_cast<int>(size.Width);
    const int ph = static_cast<int>(size.Height);
    // SetSize has already cleared the bitmap when allocation fails, so the page-specific message
    // leaves it empty.
    try {
        bitmap.SetSize(pw, ph);
    } catch (const std::bad_alloc&) {
        throw EUtilError(PageText(index) + "太大,无法显示" + SizeText(size) + ": 内存不足");
    }

    FPDF_DC dc;
    dc.scan0 = bitmap.Data();
    dc.width = pw;
    dc.height = ph;
    dc.stride = static_cast<int>(bitmap.Stride());
    // The callback gives null for success and a possibly empty reason for failure.
    if (const char* failure = draw(dc, pw, ph)) {
        // Cleared so a failed drawing leaves no half-drawn picture behind.
        bitmap.Clear();
        std::string message = PageText(index) + "渲染失败!";
        if (*failure != '\0')
            message += std::string(" (") + failure + ")";
        throw EUtilError(message);
    }
}

constexpr int kRenderFlags = FPDF_ANNOT | FPDF_LCD_TEXT | FPDF_NO_NATIVETEXT;

} // namespace

void RenderPage(TPdfState& state, TPageBitmap& bitmap, int index, int dpi) {
    // Emptied first, so every error below leaves an empty bitmap.
    bitmap.Clear();

    if (index < 0)
        index = 0;
    if (index >= state.PdfPageCount)
        index = state.PdfPageCount - 1;

    // The previous page is closed before the page count is checked, so after any error PdfPage is
    // 0 and no stale page stays loaded.
    if (state.PdfPage != 0) {
        FPDF_ClosePage(state.PdfPage);
        state.PdfPage = 0;
    }
    // With no pages, the clamp above leaves index at -1; this throw comes before that index is
    // used.
    if (state.PdfPageCount < 1)
        throw EUtilError("pdf文档没有页面!");
    state.PdfPage = FPDF_LoadPage(state.PdfDocument, index);
    if (state.PdfPage == 0)
        throw EUtilError(PageText(index) + "无法载入!");

    const FPDF_PAGE page = state.PdfPage;
    RenderLoaded(bitmap, index, dpi, FPDF_GetPageWidth(page), FPDF_GetPageHeight(page),
                 [page](const FPDF_DC& dc, int pw, int ph) -> const char* {
                     if (FPDF_RenderPage(dc, page, 0, 0, pw, ph, 0, kRenderFlags))
                         return nullptr;
                     const char* reason = FPDF_GetLastErrorText();
                     // A null reason becomes "", so a failed drawing is never taken for success.
                     return reason != nullptr ? reason : "";
                 });
}

TPageRenderer::TPageRenderer(const TPdfState& state)
    : renderer_(FPDF_OpenRenderer(state.PdfDocument)), pageCount_(state.PdfPageCount) {
    if (renderer_ == nullptr)
        throw EUtilError(std::string("no renderer for another thread: ") + FPDF_GetLastErrorText());
}

void RenderPage(TPageRenderer& renderer, TPageBitmap& bitmap, int index, int dpi) {
    bitmap.Clear();
    // std::max keeps the clamp's upper bound at or above 0, as std::clamp needs, when the document
    // has no pages; the check below then raises.
    index = std::clamp(index, 0, std::max(renderer.PageCount() - 1, 0));
    if (renderer.PageCount() < 1)
        throw EUtilError("pdf文档没有页面!");
    double w = 0;
    double h = 0;
    if (!FPDFRenderer_GetPageSize(renderer.Handle(), index, &w, &h))
        throw EUtilError(PageText(index) + "无法载入!");
    FPDF_RENDERER handle = renderer.Handle();
    RenderLoaded(bitmap, index, dpi, w, h,
                 [handle, index](const FPDF_DC& dc, int pw, int ph) -> const char* {
                     if (FPDFRenderer_RenderPage(handle, dc, index, 0, 0, pw, ph, 0, kRenderFlags))
                         return nullptr;
                     return FPDFRenderer_GetLastErrorText(handle);
                 });
}

// Unlike RenderPage, the index is not clamped; an index the engine rejects gives 0 x 0.
TPixelSize PagePixels(TPageRenderer& renderer, int index, int dpi) {
    double w = 0;
    double h = 0;
    if (!FPDFRenderer_GetPageSize(renderer.Handle(), index, &w, &h))
        return {};
    return PageSizePixels(w, h, dpi);
}

} // namespace pagora
