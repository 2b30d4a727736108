// The GIF writer: stores one image buffer as a single-image GIF89a stream
// (header, logical screen descriptor, global colour table, graphic control
// extension, image descriptor, LZW image data, comment extension, trailer).
#pragma once

#include "imaging/ImageBuffer.h"
#include "imaging/ImageIO.h"
#include "imaging/ImageParams.h"

namespace pagora {

class TStream;

// Writes `buffer` at the stream's current position with
// b = params.BitsPerSample bits per pixel (2^b table entries). pf1g, pf8p and
// pf24RGB buffers are read directly; pf8g, pf16g and pf32RGB buffers through
// a pf24RGB copy. Colour images are reduced by TColorQuantizer to 2^b colours,
// or 2^b - 1 when the buffer has an alpha channel: index 2^b - 1 is then the
// transparent index of every pixel whose alpha is below 255, and
// params.GifTransparent is set (and stays set). With b = 1 a two-colour image
// keeps its two colours as black (the darker) and white; other images go
// through the buffer's black-and-white conversion. pf8p indexes at or above
// the table size are mapped to the nearest table entry.
//
// The LZW data come from params.GifLzwEncoder, or from the process-wide
// default when that is empty; with neither the abort flag is set after the
// image descriptor. Empty comment lines (and lines whose length is a multiple
// of 256, whose length byte would end the extension) are left out; a longer
// line is cut to its length modulo 256.
//
// Throws EImageError before anything is written for an empty buffer, a size
// above 65535 pixels, a pixel format without colours (pf32f, pfCMYK, pfRGB48,
// pfCIELab), b outside 1..8 or a GifVersion shorter than six characters.
// A short write sets the abort flag (the writer goes on to the next abort
// test and then stops); an abort flag set on entry writes nothing.
// Progress is reported at 0, 30, 70 and 100 %.
void WriteGifImage(TStream& stream, const TImageBuffer& buffer, TImageParams& params,
                   const TProgressContext& progress);

} // namespace pagora
