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
// Each encoder writes the complete bytes of a row when the row is coded and
// keeps a partly filled byte for the next row (Group 3 and Group 4 do not
// align rows to bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "imaging/BitWriter.h"
#include "imaging/StripEncoder.h"

namespace pagora {

// One strip in one of the four CCITT codings:
// - modified Huffman: each row its runs, the last byte filled with zero bits;
// - Group 3 one-dimensional: each row EOL and its runs, bit by bit after the
//   row before; Finish completes the last byte with zero bits;
// - Group 3 two-dimensional: each row EOL and a tag bit, then the first row
//   of the strip as runs (tag 1) and every later one coded against the row
//   before (tag 0); Finish writes a last EOL and zero bits to the byte
//   boundary;
// - Group 4: each row coded against the row before (an all-white row before
//   the first); Finish writes two EOLs (the end of facsimile block) and zero
//   bits to the byte boundary.
class TCcittEncoder final : public TStripEncoder {
public:
    // `compression` is one of the four CCITT codings of TStripCompression;
    // `fillOrder` 2 reverses the bits of every byte, any other value keeps
    // them. `out` must outlive the encoder.
    TCcittEncoder(TStripCompression compression, int width, int fillOrder, TWriterOutput& out);

    // Reads (width + 7) / 8 bytes of `row`; `bytes` is not used.
    void Row(const std::uint8_t* row, std::size_t bytes) override;
    void Finish() override;

    // True while the encoder keeps the row before (two-dimensional codings,
    // between the first row and Finish, which drops it).
    bool HasReferenceRow() const { return !reference_.empty(); }

private:
    void Drain();

    TStripCompression compression_;
    int width_;
    bool reverse_;
    TWriterOutput& out_;
    TBitWriter bits_{TBitOrder::MsbFirst};
    // The row before, for the two-dimensional codings; empty before the
    // first row of the strip.
    std::vector<std::uint8_t> reference_;
};

} // namespace pagora
