// The BMP writer: stores an image buffer as a Windows bitmap (BMP/DIB) file:
// the 14-byte file header, a 40-byte (BITMAPINFOHEADER), 64-byte or 12-byte
// (BITMAPCOREHEADER) info header, the palette for 1, 4 and 8 bits, and the
// rows from the bottom up, uncompressed or run-length coded (BI_RLE8,
// BI_RLE4).
#pragma once

#include "imaging/ImageBuffer.h"
#include "imaging/ImageIO.h"
#include "imaging/ImageParams.h"

namespace pagora {

class TStream;

// Writes `buffer` at the stream's current position and leaves the stream
// after the pixel data.
//
// Bits per pixel: BitsPerSample 1 or 4 gives 1 or 4; otherwise
// SamplesPerPixel 1 gives 8; otherwise 32 when the buffer has an alpha
// channel (the fourth byte is the alpha value with `BmpHandleTransparency`,
// else 255) and 24 without. BmpVersion 0 and 1 write the 40-byte header, 2
// the 12-byte core header (never run-length coded), 3 the 64-byte header.
// BmpCompression 1 codes 8- and 4-bit rows run-length. Palettes for 4 and 8
// bits come from TColorQuantizer (entries it does not fill are black); a
// two-colour image at 1 bit keeps its colours, the darker as entry 0; other
// images at 1 bit go through the buffer's black-and-white conversion.
// params.ColorMap receives the palette written. Buffers other than pf24RGB
// (and pf8p for 4 and 8 bits, pf1g for 1 bit) are read through a pf24RGB
// copy; pf8p indexes beyond a 16-entry palette go to the nearest entry.
//
// The headers are written first with provisional values (size, offset, bit
// count and image size 0) and completed after the pixel data. Before each
// row the progress is reported and the abort flag read; when it is set the
// writer stops, leaving the provisional headers. A short write sets the
// abort flag. Throws EImageError before anything is written for an empty
// buffer, a pixel format without colours (pf32f, pfCMYK, pfRGB48, pfCIELab),
// a BmpVersion outside 0..3, a size above 65535 with the core header, or a
// resolution whose pixels per metre do not fit the header (negative or above
// 54,000,000 dots per inch).
void WriteBmpImage(TStream& stream, const TImageBuffer& buffer, TImageParams& params,
                   bool BmpHandleTransparency, const TProgressContext& progress);

} // namespace pagora
