// What the page view does to a rendered page before showing it: turn it by
// the angle of the rotation field, then keep its size, crop it to a box or
// scale it to a box. The window and pagora-cli both call ProcessPage, so a
// page saved from either is the same picture.
#pragma once

#include "util/PageRender.h"

namespace pagora {

// The size choices of the page view, in the order of its list.
enum class TSizeMode {
    Keep = 0,  // the turned page as it is
    Crop = 1,  // the top-left part that fits into the box
    Scale = 2, // stretched to exactly the box, aspect ratio not kept
};

// Keeps the top-left part of the picture that fits into Width x Height; a
// picture already within the box stays as it is (a side smaller than the box
// is not widened).
void CropToBox(TPageBitmap& Bitmap, int Width, int Height);

// Turns the picture by Angle degrees (RotateBitmap with a white background
// and smooth edges; 0 leaves it untouched), then applies Mode with the box
// Width x Height (ignored for Keep): CropToBox or ScaleBitmapToBox on white.
// Errors are those of RotateBitmap and ScaleBitmapToBox (EUtilError).
void ProcessPage(TPageBitmap& Bitmap, int Angle, TSizeMode Mode, int Width, int Height);

} // namespace pagora
