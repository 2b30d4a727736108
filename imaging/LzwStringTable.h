// The string table of the two LZW encoders, TIFF LZW (TIFF 6.0, section 13)
// and GIF LZW (GIF89a, appendix F), and the coding loop they share.
//
// A string is a known code (its prefix) followed by one symbol; the table
// maps the pair to the code it was given. It is an open-addressing hash of
// 5003 entries with secondary probing, the scheme of the Unix compress
// utility, and is never searched linearly. Codes go up to 12 bits.
//
// The two flavours differ only in where the table is full (TIFF clears two
// codes early, at 4094, so that its early code-width change never needs a
// 13th bit; GIF at 4096), in the symbols (GIF masks each index to the bits
// of its alphabet) and in how a code is packed, which the coder does.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace pagora {

class TLzwStringTable {
public:
    static constexpr int MaxBits = 12;

    // Codes from `firstFree` are given to new strings; when the next free
    // code reaches `fullAt` the table is cleared instead.
    TLzwStringTable(std::int32_t firstFree, std::int32_t fullAt)
        : firstFree_(firstFree), fullAt_(fullAt), nextCode_(firstFree) {
        Clear();
    }

    // Forgets every string; the next free code is the first again.
    void Clear() {
        hash_.fill(-1);
        nextCode_ = firstFree_;
    }

    // The code the next new string gets.
    std::int32_t NextCode() const { return nextCode_; }

    // Codes the symbols symbol(*p) for p in [first, last) after the pending
    // string `prefix` and returns the string pending at the end. For every
    // string that cannot grow, the coder gets Emit(code) (with NextCode()
    // still the code before the new string's); when that fills the table,
    // the table is cleared and the coder gets TableCleared(), which emits
    // the clear code.
    template <class TCoder, class TSymbol>
    std::int32_t Encode(const std::uint8_t* first, const std::uint8_t* last, std::int32_t prefix,
                        TCoder& coder, TSymbol symbol) {
        for (const std::uint8_t* p = first; p != last; ++p) {
            const std::int32_t c = symbol(*p);
            const std::int32_t pair = (c << MaxBits) + prefix;
            int i = (c << HashShift) ^ prefix;
            if (hash_[static_cast<std::size_t>(i)] == pair) {
                prefix = code_[static_cast<std::size_t>(i)];
                continue;
            }
            if (hash_[static_cast<std::size_t>(i)] >= 0) {
                // Secondary probe. The loop runs on while the slot is taken;
                // a slot holding the pair 0 (symbol 0 after prefix 0) ends it
                // like an empty one, as in compress.
                const int step = i == 0 ? 1 : HashSize - i;
                bool found = false;
                do {
                    i -= step;
                    if (i < 0)
                        i += HashSize;
                    if (hash_[static_cast<std::size_t>(i)] == pair) {
                        found = true;
                        break;
                    }
                } while (hash_[static_cast<std::size_t>(i)] > 0);
                if (found) {
                    prefix = code_[static_cast<std::size_t>(i)];
                    continue;
                }
            }
            coder.Emit(prefix);
            prefix = c;
            if (nextCode_ < fullAt_) {
                code_[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(nextCode_++);
                hash_[static_cast<std::size_t>(i)] = pair;
            } else {
                Clear();
                coder.TableCleared();
            }
        }
        return prefix;
    }

private:
    static constexpr int HashSize = 5003; // a prime, about 1.2 x the 4096 codes
    static constexpr int HashShift = 4;

    const std::int32_t firstFree_;
    const std::int32_t fullAt_;
    std::int32_t nextCode_;
    std::array<std::int32_t, HashSize> hash_;  // the pair c << 12 | prefix, -1 = empty
    std::array<std::uint16_t, HashSize> code_; // the code of that pair
};

} // namespace pagora
