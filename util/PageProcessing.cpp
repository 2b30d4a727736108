/*
 * Turns a rendered page and fits it to a box: ProcessPage rotates first, then crops or scales, so
 * the box applies to the turned picture's size.
 */
#include "util/PageProcessing.h"

#include <cstddef>
#include <cstring>
#include <utility>

#include "util/BitmapTransforms.h"

namespace pagora {

void CropToBox(TPageBitmap& Bitmap, int Width, int Height) {
    // Each side is the smaller of picture and box, e.g. 800 x 600 into a 1000 x 500 box gives 800
    // x 500; rows are copied from the top, so the top-left part stays.
    const int w = Bitmap.Width() > Width ? Width : Bitmap.Width();
    const int h = Bitmap.Height() > Height ? Height : Bitmap.Height();
    if (w == Bitmap.Width() && h == Bitmap.Height())
        return;
    TPageBitmap cropped;
    cropped.SetSize(w, h);
    // Only w * 3 pixel bytes per row are copied; the padding keeps the white that SetSize filled
    // in.
    const std::size_t bytes = static_cast<std::size_t>(w) * 3;
    for (int y = 0; y < h; ++y)
        std::memcpy(cropped.Row(y), Bitmap.Row(y), bytes);
    Bitmap = std::move(cropped);
}

void ProcessPage(TPageBitmap& Bitmap, int Angle, TSizeMode Mode, int Width, int Height) {
    if (Angle != 0)
        RotateBitmap(Bitmap, clWhite, true, static_cast<double>(Angle));
    if (Mode == TSizeMode::Crop)
        CropToBox(Bitmap, Width, Height);
    else if (Mode == TSizeMode::Scale)
        ScaleBitmapToBox(Bitmap, Width, Height, clWhite);
}

} // namespace pagora
