#include "imaging/tiff_packbits.h"

#include <algorithm>
#include <cstring>

namespace pagora {

namespace {

constexpr std::size_t MaxRun = 128;
constexpr std::size_t MaxLiteral = 128;
constexpr std::size_t MinRun = 4; // shorter runs stay inside literals

// Appends row[start .. end) as one literal: header end - start - 1, then the bytes.
std::uint8_t* PutLiteral(const std::uint8_t* row, std::size_t start, std::size_t end,
                         std::uint8_t* out) {
    const std::size_t n = end - start;
    if (n == 0)
        return out;
    *out++ = static_cast<std::uint8_t>(n - 1);
    std::memcpy(out, row + start, n);
    return out + n;
}

} // namespace

std::size_t PackBitsEncode(const std::uint8_t* row, std::size_t length, std::uint8_t* out) {
    std::uint8_t* const first = out;
    std::size_t p = 0;
    std::size_t s = 0; // start of the pending literal
    while (p < length) {
        const std::uint8_t value = row[p];
        const std::size_t limit = length - p < MaxRun ? length - p : MaxRun;
        std::size_t n = 1;
        if (n < limit && row[p + 1] == value) {
            // A run: compare eight bytes at a time while they all match.
            n = 2;
            const std::uint64_t pattern = 0x0101010101010101ull * value;
            while (n + 8 <= limit) {
                std::uint64_t word;
                std::memcpy(&word, row + p + n, sizeof word);
                if (word != pattern)
                    break;
                n += 8;
            }
            while (n < limit && row[p + n] == value)
                ++n;
        }
        if (n < MinRun) {
            if (p - s == MaxLiteral) {
                out = PutLiteral(row, s, p, out);
                s = p;
            } else {
                // The positions inside a run of two or three start shorter
                // runs still: they stay in the literal as well (up to the
                // literal limit, where the next round writes it out).
                p += std::min(n, s + MaxLiteral - p);
                // Skip eight positions at a time while no byte equals its
                // right neighbour: none of them starts a run, so each would
                // only move p on. The literal limit is never passed.
                while (p + 9 <= length && p + 8 < s + MaxLiteral) {
                    std::uint64_t a;
                    std::uint64_t b;
                    std::memcpy(&a, row + p, sizeof a);
                    std::memcpy(&b, row + p + 1, sizeof b);
                    const std::uint64_t x = a ^ b; // a zero byte where neighbours are equal
                    if (((x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull) != 0)
                        break;
                    p += 8;
                }
            }
        } else {
            out = PutLiteral(row, s, p, out);
            // 1 - n as a signed byte: -3 .. -127.
            *out++ = static_cast<std::uint8_t>(257 - n);
            *out++ = value;
            p += n;
            s = p;
        }
    }
    out = PutLiteral(row, s, p, out);
    return static_cast<std::size_t>(out - first);
}

void TPackBitsEncoder::Row(const std::uint8_t* row, std::size_t bytes) {
    const std::size_t need = PackBitsWorstCase(bytes);
    if (coded_.size() < need)
        coded_.resize(need);
    out_.Write(coded_.data(), PackBitsEncode(row, bytes, coded_.data()));
}

} // namespace pagora
