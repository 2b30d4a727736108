#include "util/ImageCutout.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "imaging/Rounding.h"
#include "util/UtilError.h"

namespace pagora {
namespace {

// Copies the rectangle left..right x top..bottom (pixels, right and bottom
// excluded) of `source` onto the whole of `target`, stretching when the sizes
// differ. Source pixels outside the picture leave the target white.
void StretchCopy(const TPageBitmap& source, double left, double top, double right, double bottom,
                 TPageBitmap& target) {
    const double sourceWidth = std::max(right - left, 1.0);
    const double sourceHeight = std::max(bottom - top, 1.0);
    const int width = target.Width();
    const int height = target.Height();
    for (int y = 0; y < height; ++y) {
        const double sy = top + std::floor((y + 0.5) * sourceHeight / height);
        if (sy < 0 || sy >= source.Height())
            continue;
        const std::uint8_t* from = source.Row(static_cast<int>(sy));
        std::uint8_t* to = target.Row(y);
        for (int x = 0; x < width; ++x) {
            const double sx = left + std::floor((x + 0.5) * sourceWidth / width);
            if (sx < 0 || sx >= source.Width())
                continue;
            std::memcpy(to + 3 * static_cast<std::size_t>(x),
                        from + 3 * static_cast<std::size_t>(sx), 3);
        }
    }
}

std::string WholeNumber(double value) {
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, "%.0f", value);
    return buffer;
}

} // namespace

std::vector<TImageBox> PageImageBoxes(FPDF_PAGE page, int dpi) {
    std::vector<TImageBox> boxes;
    const int objects = FPDFPage_CountObject(page);
    // Points to pixels as the renderer sizes the page; the engine's boxes
    // count upward from the page's foot, the bitmap's rows downward.
    const auto pixels = [dpi](double points) { return points / 72.0 * dpi; };
    const double pageHeight = pixels(FPDF_GetPageHeight(page));
    for (int j = 0; j < objects; ++j) {
        const FPDF_PAGEOBJECT object = FPDFPage_GetObject(page, j);
        if (FPDFPageObj_GetType(object) != FPDF_PAGEOBJ_IMAGE)
            continue;
        double left = 0, top = 0, right = 0, bottom = 0;
        if (!FPDFPageObj_GetBBox(object, &left, &top, &right, &bottom))
            continue;
        left = pixels(left);
        right = pixels(right);
        const double rowTop = pageHeight - pixels(top);
        const double rowBottom = pageHeight - pixels(bottom);
        const double width = RoundHalfEven(right - left);
        const double height = RoundHalfEven(rowBottom - rowTop);
        // An image drawn thinner than half a pixel has nothing to cut out: no
        // file, and it does not count.
        if (!(width >= 1 && height >= 1))
            continue;
        boxes.push_back({RoundHalfEven(left), RoundHalfEven(rowTop), RoundHalfEven(right),
                         RoundHalfEven(rowBottom), width, height});
    }
    return boxes;
}

TPageBitmap CutOutBox(const TPageBitmap& page, const TImageBox& box, int pageNumber) {
    if (box.Width > FPDF_MAX_RENDER_SIDE || box.Height > FPDF_MAX_RENDER_SIDE ||
        box.Width * box.Height > static_cast<double>(FPDF_MAX_RENDER_PIXELS))
        throw EUtilError("第" + std::to_string(pageNumber) + "页的图片太大,无法保存 (" +
                         WholeNumber(box.Width) + " x " + WholeNumber(box.Height) + " 像素)");
    TPageBitmap cut;
    cut.SetSize(static_cast<int>(box.Width), static_cast<int>(box.Height));
    StretchCopy(page, box.Left, box.Top, box.Right, box.Bottom, cut);
    return cut;
}

} // namespace pagora
