// The GIF LZW encoder (GIF89a, section 22 and appendix F): variable-length
// codes from the minimum code size + 1 up to 12 bits, packed least
// significant bit first into data sub-blocks of at most 254 bytes, with a
// clear code whenever the string table is full.
//
// The string table is the one TIFF LZW uses (LzwStringTable.h): an
// open-addressing hash of 5003 entries with secondary probing, never searched
// linearly. The output is fixed by the input: the same indexes always give
// the same bytes.
#pragma once

#include <cstdint>
#include <vector>

namespace pagora {

class TStream;

// Writes the LZW minimum code size byte, the data sub-blocks and the block
// terminator for `width` x `height` colour indexes (one byte each, rows from
// the top). With `interlaced` the rows are taken in the four passes of the
// GIF interlace scheme (rows 0, 8, 16, ..., then 4, 12, ..., then 2, 6, ...,
// then 1, 3, ...). `bitsPerPixel` must lie in 1..8; each index is masked to
// that many bits so that it is always a code of the alphabet. No pixels
// (width or height 0) give a clear code followed by the end code.
//
// After a short write the encoder writes nothing more and stops at the next
// row; the GIF writer passes its checked output (WriterOutput.h), which sets
// the abort flag.
// Throws EImageError, before anything is written, for a bit count outside
// 1..8, a negative size or a null index array with pixels to encode.
void EncodeGifLzw(TStream& stream, std::int32_t height, std::int32_t width,
                  std::int32_t bitsPerPixel, const std::uint8_t* indexes, bool interlaced);

// The order in which the encoder stores the rows of an image `height` rows
// high: 0, 1, 2, ... or the four interlace passes.
std::vector<std::int32_t> GifRowOrder(std::int32_t height, bool interlaced);

// Makes EncodeGifLzw the process-wide default GIF encoder
// (DefaultGifLzwEncoder() in ImageParams.h) when it is empty (the default
// starts as EncodeGifLzw; this restores it after it was cleared). Like every
// change of the default, only before the first save.
void InstallDefaultGifLzwEncoder();

} // namespace pagora
