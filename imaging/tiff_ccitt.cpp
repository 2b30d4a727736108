#include "imaging/tiff_ccitt.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

#include "imaging/Stream.h"
#include "imaging/tiff_ccitt_tables.h"

namespace pagora {

namespace {

using ccitt::TCode;

constexpr std::array<std::uint8_t, 256> MakeReversedBits() {
    std::array<std::uint8_t, 256> table{};
    for (int i = 0; i < 256; ++i) {
        int r = 0;
        for (int b = 0; b < 8; ++b)
            if ((i & (1 << b)) != 0)
                r |= 0x80 >> b;
        table[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(r);
    }
    return table;
}
constexpr std::array<std::uint8_t, 256> ReversedBits = MakeReversedBits();

std::size_t RowBytes(int width) {
    return (static_cast<std::size_t>(width) + 7) / 8;
}

int LeadingZeros8(unsigned v) {
    return __builtin_clz(v) - 24;
}

// The first position at or after `x` whose pixel is not `colour` (0 white,
// 1 black), or `width` when there is none. Skips whole 64-bit words and
// bytes of equal pixels before it looks at single bits.
int FindColourEnd(const std::uint8_t* row, int width, int x, unsigned colour) {
    if (x >= width)
        return width;
    const std::uint8_t fill = colour != 0 ? 0xFF : 0x00;
    const auto bytes = static_cast<int>(RowBytes(width));
    int index = x >> 3;
    const unsigned first = static_cast<unsigned>(row[index] ^ fill) & (0xFFu >> (x & 7));
    if (first != 0)
        return std::min((index << 3) + LeadingZeros8(first), width);
    ++index;
    const std::uint64_t fill64 = colour != 0 ? ~std::uint64_t{0} : 0;
    while (index + 8 <= bytes) {
        std::uint64_t word;
        std::memcpy(&word, row + index, sizeof word);
        word ^= fill64;
        if (word != 0) {
            // The first byte in memory is the leftmost: in a little-endian
            // load it is the low byte, so swap before counting.
            word = __builtin_bswap64(word);
            return std::min((index << 3) + __builtin_clzll(word), width);
        }
        index += 8;
    }
    while (index < bytes) {
        const unsigned v = static_cast<unsigned>(row[index] ^ fill);
        if (v != 0)
            return std::min((index << 3) + LeadingZeros8(v), width);
        ++index;
    }
    return width;
}

unsigned Pixel(const std::uint8_t* row, int x) {
    return (row[x >> 3] >> (7 - (x & 7))) & 1u;
}

void Put(TBitWriter& bits, const TCode& code) {
    bits.Put(code.Bits, code.Length);
}

// A run of `run` pixels of one colour: make-up codes while 64 or more remain,
// then the terminating code.
void PutRun(TBitWriter& bits, int run, unsigned colour) {
    const auto& terminating = colour != 0 ? ccitt::BlackTerminating : ccitt::WhiteTerminating;
    const auto& makeUp = colour != 0 ? ccitt::BlackMakeUp : ccitt::WhiteMakeUp;
    while (run >= 64) {
        if (run > ccitt::MaxExtendedRun) {
            Put(bits, ccitt::ExtendedMakeUp.back());
            run -= ccitt::MaxExtendedRun;
            continue;
        }
        const int units = run / 64;
        if (units * 64 <= ccitt::MaxMakeUpRun)
            Put(bits, makeUp[static_cast<std::size_t>(units - 1)]);
        else
            Put(bits, ccitt::ExtendedMakeUp[static_cast<std::size_t>(units - 28)]);
        run -= units * 64;
    }
    Put(bits, terminating[static_cast<std::size_t>(run)]);
}

// The row as alternating runs, starting with white (a first run of 0 when the
// row starts black).
void PutRuns(TBitWriter& bits, const std::uint8_t* row, int width) {
    int x = 0;
    unsigned colour = 0;
    do {
        const int end = FindColourEnd(row, width, x, colour);
        PutRun(bits, end - x, colour);
        x = end;
        colour ^= 1u;
    } while (x < width);
}

// The row coded two-dimensionally against `reference` (T.4 section 4.2, as
// in T.6). Both rows hold at least RowBytes(width) bytes.
void PutRow2D(TBitWriter& bits, const std::uint8_t* row, const std::uint8_t* reference, int width) {
    int a0 = 0;
    int a1 = Pixel(row, 0) != 0 ? 0 : FindColourEnd(row, width, 0, 0);
    int b1 = Pixel(reference, 0) != 0 ? 0 : FindColourEnd(reference, width, 0, 0);
    for (;;) {
        const int b2 =
            b1 < width ? FindColourEnd(reference, width, b1, Pixel(reference, b1)) : width;
        if (b2 < a1) {
            Put(bits, ccitt::Pass);
            a0 = b2;
        } else if (const int d = a1 - b1; d >= -3 && d <= 3) {
            Put(bits, ccitt::Vertical[static_cast<std::size_t>(d + 3)]);
            a0 = a1;
        } else {
            const int a2 = a1 < width ? FindColourEnd(row, width, a1, Pixel(row, a1)) : width;
            Put(bits, ccitt::Horizontal);
            // The first run has a0's colour: white at the start of a row
            // (a0 = a1 = 0 when the row begins black).
            const unsigned colour = (a0 + a1 == 0) ? 0u : Pixel(row, a0);
            PutRun(bits, a1 - a0, colour);
            PutRun(bits, a2 - a1, colour ^ 1u);
            a0 = a2;
        }
        if (a0 >= width)
            break;
        const unsigned colour = Pixel(row, a0);
        a1 = FindColourEnd(row, width, a0, colour);
        b1 = FindColourEnd(reference, width, a0, colour ^ 1u);
        b1 = FindColourEnd(reference, width, b1, colour);
    }
}

void KeepReference(std::vector<std::uint8_t>& reference, const std::uint8_t* row, int width) {
    const std::size_t n = RowBytes(width);
    reference.assign(row, row + n);
}

} // namespace

TCcittEncoder::TCcittEncoder(TStripCompression compression, int width, int fillOrder,
                             TWriterOutput& out)
    : compression_(compression), width_(width), reverse_(fillOrder == 2), out_(out) {}

// Writes the complete bytes collected so far in the fill order and keeps the
// partial byte.
void TCcittEncoder::Drain() {
    std::vector<std::uint8_t>& bytes = bits_.Bytes();
    if (bytes.empty())
        return;
    if (reverse_)
        for (std::uint8_t& b : bytes)
            b = ReversedBits[b];
    out_.Write(bytes.data(), bytes.size());
    bytes.clear();
}

void TCcittEncoder::Row(const std::uint8_t* row, std::size_t) {
    if (width_ < 1)
        return;
    switch (compression_) {
    case TStripCompression::CcittRle:
        PutRuns(bits_, row, width_);
        bits_.Flush();
        break;
    case TStripCompression::CcittGroup3:
        Put(bits_, ccitt::EndOfLine);
        PutRuns(bits_, row, width_);
        break;
    case TStripCompression::CcittGroup3TwoD:
        Put(bits_, ccitt::EndOfLine);
        if (reference_.size() < RowBytes(width_)) {
            bits_.Put(1, 1);
            PutRuns(bits_, row, width_);
        } else {
            bits_.Put(0, 1);
            PutRow2D(bits_, row, reference_.data(), width_);
        }
        KeepReference(reference_, row, width_);
        break;
    default: // Group 4
        if (reference_.size() < RowBytes(width_))
            reference_.assign(RowBytes(width_), 0); // the all-white row before the first
        PutRow2D(bits_, row, reference_.data(), width_);
        KeepReference(reference_, row, width_);
        break;
    }
    Drain();
}

void TCcittEncoder::Finish() {
    switch (compression_) {
    case TStripCompression::CcittRle:
        return;
    case TStripCompression::CcittGroup3:
        break;
    case TStripCompression::CcittGroup3TwoD:
        Put(bits_, ccitt::EndOfLine);
        break;
    default: // Group 4: the end of facsimile block
        Put(bits_, ccitt::EndOfLine);
        Put(bits_, ccitt::EndOfLine);
        break;
    }
    bits_.Flush();
    Drain();
    reference_.clear();
}

} // namespace pagora
