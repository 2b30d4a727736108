// The JPEG 2000 writer: one image buffer as a JP2 file or a bare JPEG 2000
// code stream (ISO/IEC 15444-1), encoded by OpenJPEG.
#pragma once

#include <cstdint>

#include "imaging/ImageBuffer.h"
#include "imaging/ImageError.h"
#include "imaging/ImageIO.h"
#include "imaging/ImageParams.h"

namespace pagora {

class TStream;

// What WriteJp2Image produces.
enum TJp2Format : std::int32_t {
    jfJP2 = 0,       // JP2 file format (boxes around the code stream)
    jfCodeStream = 1 // bare code stream
};

// Encodes `buffer` at the stream's current position; the stream is left open.
//
// A pf1g buffer first sets params.BitsPerSample to 1 and params.Jp2ColorSpace
// to 0 (both stay so). Every component has precision P = BitsPerSample and
// largest value M = 2^P - 1:
// - Jp2ColorSpace 0: one grey component (greyscale, colour-space box 17);
//   pf24RGB pixels give ((21 red + 71 green + 8 blue) div 100) x M div 255,
//   pf1g pixels their bit;
// - Jp2ColorSpace 1 and 2: red, green, blue, each channel x M div 255 (sRGB,
//   colour-space box 16), and an opacity component alpha x M div 255 when
//   the buffer has an alpha channel holding anything below 255.
// Buffers in other formats are encoded from a pf24RGB copy. The code
// stream is reversible (5/3 wavelet); params.Jp2Rate is the target size as a
// fraction of the uncompressed size, 1 giving a lossless file.
// params.Jp2Progression 0 asks for layer-resolution-component-position
// order, 1 for resolution-layer-component-position, others leave OpenJPEG's
// default.
//
// The image is coded in square tiles of params.Jp2TileSize pixels from the
// top left (ISO/IEC 15444-1 tiles: each transformed and coded on its own),
// handed to OpenJPEG one at a time, so that memory beyond the buffer is one
// tile's worth (its samples, and OpenJPEG's work on them) whatever the size
// of the image. An image no larger than one tile is a single tile of its
// own size: the code stream of an untiled image. Up to six resolutions,
// fewer when a tile's shorter side has fewer than 32 pixels.
//
// Progress goes to `progress` after every row copied (trunc(row x 100 /
// height), the rows counted from 0); an abort flag seen then ends the row
// copy only, and the image is encoded with the rows copied so far (the rest
// 0). A row is reported when the first tile of its row of tiles takes it,
// before that tile is coded: progress and output interleave. A short write,
// or a seek the stream refuses (a file whose buffered bytes no longer fit on
// the disk), sets the abort flag and ends the encoding without an error,
// leaving a partial stream.
//
// Throws EImageError before anything is written for an empty buffer, a
// Jp2ColorSpace above 2, a Jp2Rate outside (0, 1], a BitsPerSample outside
// 1..16, a Jp2TileSize below 1 or one that would give more than 65535 tiles,
// or a pixel format that has no 24-bit colours; and EImageError ("Error on
// creating JPEG 2000 image: " + OpenJPEG's message) when the library fails
// for another reason than a short write.
void WriteJp2Image(TStream& stream, const TImageBuffer& buffer, TImageParams& params,
                   TJp2Format format, const TProgressContext& progress);

} // namespace pagora
