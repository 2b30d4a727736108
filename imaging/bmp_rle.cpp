/*
 * Codes one row of palette indexes into BMP run-length form by scanning for pairs of equal
 * neighbours. Each such pair starts a coded run, and the indexes between runs gather into a
 * pending literal stretch. That stretch is flushed before the next run, when it passes 255, or at
 * the row's end.
 */
#include "imaging/bmp_rle.h"

#include <algorithm>

namespace pagora {

namespace {

constexpr std::size_t MaxPiece = 255;

void PutLiteral(const std::uint8_t* p, std::size_t a, int bits, std::vector<std::uint8_t>& out) {
    if (bits == 8) {
        // An absolute piece of count 1 or 2 would read as the escapes 00 01 or 00 02, so one or
        // two indexes go out as runs of length 1.
        if (a == 1 || a == 2) {
            for (std::size_t i = 0; i < a; ++i) {
                out.push_back(1);
                out.push_back(p[i]);
            }
            return;
        }
        out.push_back(0);
        out.push_back(static_cast<std::uint8_t>(a));
        out.insert(out.end(), p, p + a);
        if (a % 2 == 1)
            out.push_back(0); // absolute runs end on a 16-bit boundary
        return;
    }
    if (a == 1) {
        out.push_back(1);
        out.push_back(static_cast<std::uint8_t>(p[0] << 4));
        return;
    }
    // A 4-bit run alternates its byte's two nibbles, so a run of 2 carrying p[0] and p[1]
    // reproduces both indexes.
    if (a == 2) {
        out.push_back(2);
        out.push_back(static_cast<std::uint8_t>(p[0] << 4 | p[1]));
        return;
    }
    out.push_back(0);
    out.push_back(static_cast<std::uint8_t>(a));
    const std::size_t bytes = (a + 1) / 2;
    for (std::size_t i = 0; i < a; i += 2) {
        const int high = p[i];
        const int low = i + 1 < a ? p[i + 1] : 0;
        out.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    // Pads the packed nibbles to an even byte count: five indexes pack into three bytes and take
    // one pad byte.
    if (bytes % 2 == 1)
        out.push_back(0);
}

// A literal stretch in pieces of at most 255 indexes.
void PutLiterals(const std::uint8_t* p, std::size_t a, int bits, std::vector<std::uint8_t>& out) {
    while (a > 0) {
        const std::size_t piece = std::min(a, MaxPiece);
        PutLiteral(p, piece, bits, out);
        p += piece;
        a -= piece;
    }
}

} // namespace

void EncodeBmpRleRow(const std::uint8_t* indexes, std::size_t count, int bits,
                     std::vector<std::uint8_t>& out) {
    std::size_t literal = 0; // start of the pending literal stretch
    std::size_t i = 0;
    while (i < count) {
        if (i + 1 < count && indexes[i] == indexes[i + 1]) {
            PutLiterals(indexes + literal, i - literal, bits, out);
            std::size_t run = 2;
            while (i + run < count && run < MaxPiece && indexes[i + run] == indexes[i])
                ++run;
            const std::uint8_t v = indexes[i];
            out.push_back(static_cast<std::uint8_t>(run));
            // 4-bit runs repeat the index in both nibbles, because the decoder alternates between
            // them.
            out.push_back(bits == 8 ? v : static_cast<std::uint8_t>(v << 4 | v));
            i += run;
            literal = i;
        } else {
            ++i;
            // When 256 indexes are pending, they go out as a 255-index absolute piece and a single
            // index.
            if (i - literal > MaxPiece) {
                PutLiterals(indexes + literal, i - literal, bits, out);
                literal = i;
            }
        }
    }
    PutLiterals(indexes + literal, count - literal, bits, out);
    out.push_back(0);
    out.push_back(0);
}

} // namespace pagora
