// PackBits run-length coding of TIFF strips (TIFF 6.0, section 9;
// Compression = 32773), one row at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "imaging/StripEncoder.h"

namespace pagora {

// The most bytes PackBits can make of `length` input bytes: every 128 bytes
// of literals cost one header byte.
constexpr std::size_t PackBitsWorstCase(std::size_t length) {
    return length + (length + 127) / 128;
}

// Codes `length` bytes of `row` into `out`, which must hold
// PackBitsWorstCase(length) bytes, and returns the number of bytes made.
// Runs of four or more equal bytes (up to 128) become a run; everything else
// goes into literals of at most 128 bytes, runs of two or three included.
std::size_t PackBitsEncode(const std::uint8_t* row, std::size_t length, std::uint8_t* out);

// One PackBits strip: every row coded by itself (runs never cross rows, as
// TIFF 6.0 asks) and written in one write.
class TPackBitsEncoder final : public TStripEncoder {
public:
    explicit TPackBitsEncoder(TWriterOutput& out) : out_(out) {}

    void Row(const std::uint8_t* row, std::size_t bytes) override;
    void Finish() override {}

private:
    TWriterOutput& out_;
    std::vector<std::uint8_t> coded_; // kept between rows: no allocation per row
};

} // namespace pagora
