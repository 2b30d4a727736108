// Rendering one PDF page into a 24-bit bitmap at a given resolution.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pdfengine/fpdf.h"

namespace pagora {

// A 24-bit picture: rows top-down, each pixel blue, green, red, each row
// Stride() bytes long (width * 3 rounded up to a multiple of 4). This is the
// layout FPDF_RenderPage draws into and the row layout of a 24-bit BMP.
class TPageBitmap {
public:
    // Row length in bytes of a picture `width` pixels wide.
    static std::size_t StrideFor(int width);

    int Width() const noexcept { return width_; }
    int Height() const noexcept { return height_; }
    std::size_t Stride() const noexcept { return StrideFor(width_); }
    bool Empty() const noexcept { return width_ == 0 || height_ == 0; }

    // Drops the picture: 0 x 0, the pixel memory freed.
    void Clear() noexcept;
    // Replaces the picture with an all-white one of `width` x `height` pixels
    // (padding bytes included). Raises EUtilError for a negative size or one
    // whose pixel memory cannot be counted in a size_t; std::bad_alloc when the
    // memory cannot be had.
    void SetSize(int width, int height);

    // Row `y` (0 = top); valid until the next SetSize or Clear.
    std::uint8_t* Row(int y) noexcept {
        return pixels_.data() + static_cast<std::size_t>(y) * Stride();
    }
    const std::uint8_t* Row(int y) const noexcept {
        return pixels_.data() + static_cast<std::size_t>(y) * Stride();
    }
    // All rows, Height() * Stride() bytes.
    std::uint8_t* Data() noexcept { return pixels_.data(); }
    const std::vector<std::uint8_t>& Pixels() const noexcept { return pixels_; }

    // The picture as a BMP file in memory, the form the image buffer's loader
    // reads: 14-byte file header ("BM", file size, pixel data offset 54),
    // 40-byte info header (positive height, 1 plane, 24 bits, no compression,
    // image size, 0 pixels per metre both ways, no palette), then the rows
    // bottom-up with zero padding. An empty picture gives the two headers with
    // its size and no rows. With `dpi` above 0 the pixels per metre say that
    // resolution (round(dpi / 0.0254)), so that the files saved from it carry
    // it. Raises EUtilError when the file would pass 4 GiB.
    std::vector<std::uint8_t> ToBmp(int dpi = 0) const;

private:
    int width_ = 0;
    int height_ = 0;
    std::vector<std::uint8_t> pixels_;
};

// The PDF engine's handles for the open document. One instance is owned by the
// window (or by the command line) and passed to RenderPage; at most one page
// is loaded at a time and only RenderPage loads pages. The owner closes
// PdfPage before PdfDocument, and both before FPDF_DestroyLibrary.
struct TPdfState {
    FPDF_DOCUMENT PdfDocument = 0;
    int PdfPageCount = 0;
    FPDF_PAGE PdfPage = 0;
};

// Pixel size of a page of `widthPt` x `heightPt` points at `dpi` pixels per
// inch: width = round(w / 72 * dpi), height = round(dpi * (h / 72)), computed
// in extended precision and rounded half to even. Wide enough to hold sizes
// beyond every rendering limit; not-a-number gives 0, infinities saturate.
struct TPixelSize {
    std::int64_t Width = 0;
    std::int64_t Height = 0;
};
TPixelSize PageSizePixels(double widthPt, double heightPt, int dpi);

// True when a bitmap of `size` can be rendered: at least 1 pixel on each side,
// at most FPDF_MAX_RENDER_SIDE on a side and FPDF_MAX_RENDER_PIXELS in all.
bool FitsRenderLimits(const TPixelSize& size);

// Renders page `index` (from 0) of state.PdfDocument into `bitmap` at `dpi`
// pixels per inch (96 on a standard screen): a white picture of
// PageSizePixels(page width, page height, dpi) with the page drawn on it
// (annotations included). The index is clamped to [0, PdfPageCount - 1]. The
// previously loaded page is closed; the rendered page stays loaded in
// state.PdfPage.
//
// The bitmap is emptied first and stays empty when an error is raised. Errors
// (EUtilError), N being the page number from 1:
// - "pdf文档没有页面!" when PdfPageCount is below 1 (PdfPage is then 0);
// - "第N页无法载入!" when the engine cannot load the page (PdfPage is then 0);
// - "第N页太小,无法显示 (W x H 像素)" when a side would be below 1 pixel;
// - "第N页太大,无法显示 (W x H 像素)" when a side would pass
//   FPDF_MAX_RENDER_SIDE or the area FPDF_MAX_RENDER_PIXELS; checked before any
//   pixel memory is taken;
// - "第N页渲染失败!" followed by the engine's reason when drawing fails.
void RenderPage(TPdfState& state, TPageBitmap& bitmap, int index, int dpi);

// A renderer of an open document for a worker thread (FPDF_OpenRenderer):
// made on the engine's thread, then used by one thread at a time; the
// destructor closes it, on the thread that used it last or once that thread
// has ended, before the document closes.
class TPageRenderer {
public:
    // Raises EUtilError with the engine's reason when no renderer can be had.
    explicit TPageRenderer(const TPdfState& state);
    ~TPageRenderer() { FPDF_CloseRenderer(renderer_); }
    TPageRenderer(const TPageRenderer&) = delete;
    TPageRenderer& operator=(const TPageRenderer&) = delete;

    FPDF_RENDERER Handle() const noexcept { return renderer_; }
    int PageCount() const noexcept { return pageCount_; }

private:
    FPDF_RENDERER renderer_ = nullptr;
    int pageCount_ = 0;
};

// RenderPage on a renderer: the same picture, index clamping and errors; the
// engine's handles in TPdfState are not touched.
void RenderPage(TPageRenderer& renderer, TPageBitmap& bitmap, int index, int dpi);

// The size of page `index` at `dpi` as RenderPage makes it, 0 x 0 when the
// page cannot be loaded.
TPixelSize PagePixels(TPageRenderer& renderer, int index, int dpi);

} // namespace pagora
