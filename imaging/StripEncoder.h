// The strip encoders of the TIFF writer (and of the PDF writer's CCITT and
// LZW streams): one interface, one place that picks the encoder.
//
// An encoder is a small object with a fixed life: made for one strip with
// its settings and the output, fed the strip's rows in order with Row(), then
// finished with exactly one Finish() call, which writes what is still
// pending. Every byte goes through the one checked output (WriterOutput.h):
// after a short write the encoder carries on coding but the output takes
// nothing more, and the caller stops after the row (it reads
// TWriterOutput::Aborting()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "imaging/ImageParams.h"
#include "imaging/WriterOutput.h"

namespace pagora {

class TStripEncoder {
public:
    virtual ~TStripEncoder() = default;

    // Codes one row of `bytes` bytes: the stored samples of the row, or for
    // the CCITT codings its pixels at 1 bit each (see tiff_ccitt.h).
    virtual void Row(const std::uint8_t* row, std::size_t bytes) = 0;
    // Ends the strip; called once, after the last row.
    virtual void Finish() = 0;
};

// The codings of a strip, by the TIFF 6.0 Compression tag they are stored
// under (Group 3 one- and two-dimensional share Compression = 3).
enum class TStripCompression {
    None,            // 1: the rows as they are
    CcittRle,        // 2: modified Huffman
    CcittGroup3,     // 3: T.4 one-dimensional
    CcittGroup3TwoD, // 3: T.4 two-dimensional
    CcittGroup4,     // 4: T.6
    Lzw,             // 5
    PackBits,        // 32773
    Deflate,         // 32946 (zlib)
};

constexpr bool IsCcitt(TStripCompression compression) {
    return compression == TStripCompression::CcittRle ||
           compression == TStripCompression::CcittGroup3 ||
           compression == TStripCompression::CcittGroup3TwoD ||
           compression == TStripCompression::CcittGroup4;
}

struct TStripCoding {
    TStripCompression Compression = TStripCompression::None;
    // CCITT: pixels per row (rows narrower than 1 pixel code nothing), and
    // the TIFF FillOrder: 1 fills bytes from the most significant bit, 2 from
    // the least significant bit.
    int Width = 0;
    int FillOrder = 1;
    // Deflate: the zlib level (-1 is zlib's default).
    int DeflateLevel = -1;
    // LZW: the encoder to call; null means EncodeTiffLzw. Not owned.
    const TTiffLzwEncoder* LzwEncoder = nullptr;
};

// The encoder for one strip coded as `coding` says, writing to `out`, which
// must outlive it. Throws EImageError when zlib cannot start a deflate
// stream, and for a CCITT fill order other than 1 and 2.
std::unique_ptr<TStripEncoder> MakeStripEncoder(const TStripCoding& coding, TWriterOutput& out);

} // namespace pagora
