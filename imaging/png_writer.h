// The PNG writer: one image buffer as a PNG stream, encoded by libpng 1.6
// (zlib underneath).
#pragma once

#include "imaging/ImageBuffer.h"
#include "imaging/ImageError.h"
#include "imaging/ImageIO.h"
#include "imaging/ImageParams.h"

namespace pagora {

class TStream;

// Per-pixel opacity handed to the writer: one byte per pixel of the image,
// 255 = opaque, and a flag telling that every byte is 255 (the mask is then
// not used at all).
struct TTransparencyMask {
    const TImageBuffer* Alpha = nullptr; // pf8g, the image's size
    bool FullyOpaque = true;
};

// The mask of an alpha channel: its bytes, and FullyOpaque when a scan finds
// nothing below 255.
TTransparencyMask MakeTransparencyMask(const TImageBuffer& alpha);

// Encodes `buffer` as a PNG stream at the stream's current position.
//
// With s = params.SamplesPerPixel and b = params.BitsPerSample (first set to
// 8 in `params` when s is 1 and b is not 1, 8 or 16; it stays so):
// - s = 1, b = 1: 1-bit grey. A pf1g buffer is written as it is; another one
//   holding exactly two colours becomes the darker (0) and the lighter (1);
//   any other goes through the buffer's black-and-white conversion.
// - s = 1, b = 8 or 16: a grey image (pf8g, pf16g, a grey pf24RGB or a pf8p
//   buffer whose palette is all grey) becomes grey of depth b, each pixel
//   its grey level (8-bit levels widened to 16 bits by repeating the byte,
//   pf16g samples as they are); a colour image a 256-entry palette image
//   from TColorQuantizer, table entries it leaves unfilled black (depth 16
//   is refused as libpng refuses it). With a mask in use the output is always
//   an 8-bit palette image: entry 0 is params.PngBackground and the only
//   transparent entry (tRNS), taken by every pixel whose mask byte is below
//   255; the image's colours follow in entries 1..255.
// - any other s: 8-bit RGB, or RGBA with the mask bytes as alpha when a mask
//   is in use; buffers other than pf24RGB go through a pf24RGB copy.
// The buffer itself is never changed. pHYs carries DpiX and DpiY in dots per
// metre; the PngFilter, PngCompression, PngInterlaced, PngBackground (bKGD)
// and PngTextKeys/PngTextValues (tEXt; keywords as libpng normalises them,
// entries whose keyword would come out empty are left out) fields apply.
//
// Progress goes to `progress` after every row of every pass (trunc of
// rows done x 100 / (height x passes)); the abort flag is read after each
// row. A short write sets the abort flag and the writer stops after the row,
// without IEND, raising nothing; an abort flag set on entry writes nothing.
// Throws EImageError("Error on creating PNG") for an empty buffer and any
// libpng error (the stream keeps what was written), and EImageError before
// anything is written for a PngCompression outside 0..9, a mask of another
// size than the image or a pixel format that has no colours to write.
void WritePngImage(TStream& stream, const TImageBuffer& buffer, TImageParams& params,
                   const TTransparencyMask* mask, const TProgressContext& progress);

} // namespace pagora
