// CCITT bilevel strip coding for TIFF (TIFF 6.0, sections 10 and 11):
// modified Huffman (Compression = 2), Group 3 one- and two-dimensional
// (Compression = 3, ITU-T T.4) and Group 4 (Compression = 4, ITU-T T.6).
//
// Rows are 1 bit per pixel, 8 pixels per byte, the leftmost pixel in the most
// significant bit, 1 = black and 0 = white; at least (width + 7) / 8 bytes are
// read and bits past `width` are never coded. Codes are sent most significant
// bit first; the fill order (the TIFF FillOrder tag) decides where each bit
// lands in a byte: 1 fills bytes from the most significant bit, 2 from the
// least significant bit.
//
// A stream that accepts fewer bytes than offered sets the abort flag; the
// encoders carry on and the caller stops after the row.
#pragma once

#include <cstdint>
#include <vector>

#include "imaging/BitWriter.h"

namespace pagora {

class TStream;

// Bits of a partly filled byte carried from one call to the next within a
// strip (Group 3 and Group 4 do not align rows to bytes). One per strip,
// fresh at its start.
struct TCcittCarry {
    TBitWriter Bits{TBitOrder::MsbFirst};
};

// The previous row of a strip for the two-dimensional codings; empty at the
// start of a strip. The encoders keep it; the caller only creates it and
// hands it back for every row of the strip.
using TCcittReferenceRow = std::vector<std::uint8_t>;

// One modified Huffman row: the runs, the last byte filled with zero bits.
void EncodeMhRow(const std::uint8_t* row, int width, TStream& stream, int fillOrder,
                 bool& abortFlag);

// One Group 3 one-dimensional row: EOL and the runs, bit by bit after the
// previous row. With row == nullptr: the finishing call of the strip (the
// carried bits are completed with zero bits and written).
void EncodeG3Row(const std::uint8_t* row, int width, TStream& stream, int fillOrder,
                 bool& abortFlag, TCcittCarry& carry);

// One Group 3 two-dimensional row: EOL, tag bit 1 and the runs for the first
// row of a strip; EOL, tag bit 0 and the row coded against the previous one
// otherwise. With row == nullptr: the finishing call (a last EOL, zero bits
// to the byte boundary; the reference row is dropped).
void EncodeG3Row2D(const std::uint8_t* row, int width, TStream& stream, int fillOrder,
                   bool& abortFlag, TCcittReferenceRow& reference, TCcittCarry& carry);

// One Group 4 row, coded against the previous row (an all-white row at the
// start of a strip). With row == nullptr: the finishing call (two EOLs, the
// end of facsimile block, then zero bits to the byte boundary; the reference
// row is dropped).
void EncodeG4Row(const std::uint8_t* row, int width, TStream& stream, int fillOrder,
                 bool& abortFlag, TCcittReferenceRow& reference, TCcittCarry& carry);

} // namespace pagora
