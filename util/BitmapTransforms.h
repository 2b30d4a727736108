// Turning and stretching a page picture before the page view shows it.
//
// All four operations work in place on a TPageBitmap (24-bit, top-down BGR
// rows, white where nothing was drawn). They resample with our own
// high-quality bicubic filter: Keys' cubic (a = -1/2) when turning, the same
// cubic widened to the scale factor when shrinking, and anti-aliased outer
// edges of a turned picture.
//
// Geometry. Pixel (x, y) covers the square [x, x + 1) x [y, y + 1); a picture
// drawn at position (ox, oy) covers [ox, ox + W) x [oy, oy + H). A turn is
// made about the centre of the destination (w / 2, h / 2), clockwise on the
// screen for a positive angle (y grows downwards).
//
// Errors (EUtilError): a negative size, an angle that is not a finite number
// (as a single-precision value), or a result of more than kMaxTransformPixels
// pixels is refused before any pixel memory is taken, with a message that
// names the size; a failed allocation raises "Gdiplus Error: OutOfMemory".
// After an error the caller's bitmap is unchanged, except that RotateBitmap
// with SmoothEdges may have given it its 5-pixel white border already.
#pragma once

#include <cstdint>

#include "util/PageRender.h"

namespace pagora {

// A colour as a 32-bit value 0x00BBGGRR: red in the low byte, then green, then
// blue (the order of the window toolkit's colour constants).
using TColor = std::uint32_t;
inline constexpr TColor clWhite = 0xFFFFFF;

// Largest picture, in pixels (width x height), that an operation here creates:
// a 10000 x 10000 scale box fits, a long strip turned by 45 degrees into a
// bounding box of billions of pixels does not. 2^28 pixels are 768 MiB.
inline constexpr std::int64_t kMaxTransformPixels = std::int64_t{1} << 28;

struct TBitmapSize {
    int Width = 0;
    int Height = 0;
    friend bool operator==(const TBitmapSize&, const TBitmapSize&) = default;
};

// Bounding box of a Width x Height picture turned by Angle degrees, measured
// between the centres of the corner pixels and rounded half up:
//   width  = trunc((Width - 1)|cos| + (Height - 1)|sin| + 0.5)
//   height = trunc((Width - 1)|sin| + (Height - 1)|cos| + 0.5)
// (sin and cos computed in double precision). So a turn by a multiple of 90
// degrees gives a box one pixel smaller each way (100 x 50 by 90 -> 49 x 99),
// and 1 x 1 gives 0 x 0. Raises EUtilError for a negative size, an angle that
// is not finite, or a side that does not fit in an int.
TBitmapSize RotatedSize(int Width, int Height, float Angle);

// Puts the W x H picture unscaled on a new white Width x Height canvas at
// ((Width - W) / 2, (Height - H) / 2), the division truncating toward zero:
// a larger canvas gives a white border, a smaller one crops equally on
// opposite sides (one pixel more on the right or bottom when the difference
// is odd). 59 x 109 onto 49 x 99 removes 5 pixels on every side. A side of 0
// gives an empty picture with that size. Raises EUtilError for a negative or
// too large size (see above).
void CenterOnCanvas(TPageBitmap& Bitmap, int Width, int Height);

// Turns the picture by Angle degrees (clockwise on the screen for positive
// angles; the angle is used as a single-precision value) and gives the bitmap
// the size of the turned picture's bounding box. An angle of exactly 0 leaves
// the bitmap untouched; any other angle resamples, so 360 gives a picture one
// pixel smaller each way.
//
// With SmoothEdges the picture first gets a 5-pixel border of the background
// colour, is turned with the border (so its resampled edges meet that colour)
// and the border is cropped away again, centred; the result is
// RotatedSize(W, H, Angle) (1 x 1 becomes 0 x 0). Without it the result is
// RotatedSize(W, H, Angle) as well, the picture's own edges anti-aliased
// against the background.
//
// BackgroundColour fills the corners that the turned picture does not cover
// (the page view passes clWhite).
void RotateBitmap(TPageBitmap& Bitmap, TColor BackgroundColour, bool SmoothEdges, double Angle);

// Stretches the whole picture to exactly Width x Height pixels, not keeping
// the aspect ratio (high-quality bicubic; edge pixels are extended, so the
// picture covers the whole box). BackgroundColour fills the box underneath;
// it shows only when the picture is empty. A side of 0 gives an empty picture
// with that size. Raises EUtilError for a negative or too large box.
void ScaleBitmapToBox(TPageBitmap& Bitmap, int Width, int Height, TColor BackgroundColour);

} // namespace pagora
