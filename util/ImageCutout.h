// Cutting the image objects of a PDF page out of the rendered page: the boxes
// of the page's images in pixels, and the pixels inside one box. The window's
// image commands and pagora-cli's images command share these.
#pragma once

#include <vector>

#include "pdfengine/fpdf.h"
#include "util/PageRender.h"

namespace pagora {

// One image object's place on the rendered page, in pixels from the top-left
// corner. Left/Top/Right/Bottom are the box's edges, each rounded half to
// even; Width and Height are the box's exact sizes rounded half to even, the
// size of the cut-out picture (they may differ by one from Right - Left or
// Bottom - Top, and the cut-out is then stretched).
struct TImageBox {
    double Left = 0;
    double Top = 0;
    double Right = 0;
    double Bottom = 0;
    double Width = 0;
    double Height = 0;
};

// The boxes of the image objects of `page` (loaded, as RenderPage leaves it),
// in the order of the page's objects, for a rendering at `dpi`: points times
// dpi / 72, rows counted down from the page's top. Objects whose box the
// engine cannot give, and boxes narrower or lower than half a pixel (nothing
// to cut out), are left out; boxes of any larger size are listed.
std::vector<TImageBox> PageImageBoxes(FPDF_PAGE page, int dpi);

// The picture inside `box` of the rendered `page`: Width x Height pixels,
// the rectangle Left..Right x Top..Bottom stretched onto it (nearest pixel)
// where the sizes differ; parts outside the page stay white. A box of more
// than FPDF_MAX_RENDER_SIDE on a side or FPDF_MAX_RENDER_PIXELS in all raises
// EUtilError "第N页的图片太大,无法保存 (W x H 像素)", N being `pageNumber`,
// before any pixel memory is taken.
TPageBitmap CutOutBox(const TPageBitmap& page, const TImageBox& box, int pageNumber);

} // namespace pagora
