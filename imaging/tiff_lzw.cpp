#include "imaging/tiff_lzw.h"

#include <algorithm>
#include <array>

#include "imaging/Stream.h"

namespace pagora {

namespace {

constexpr int InitialBits = 9;
constexpr int MaxBits = 12;
constexpr std::int32_t ClearCode = 256;
constexpr std::int32_t EndOfInformation = 257;
constexpr std::int32_t FirstFreeCode = 258;
// The table is cleared when the next free code reaches this value, so codes
// never need more than MaxBits bits even with the early width change.
constexpr std::int32_t ClearAt = 4094;
constexpr int HashSize = 5003; // a prime a little above 4096
constexpr int HashShift = 4;
constexpr std::size_t BlockSize = 254;

constexpr std::int32_t LargestCode(int bits) {
    return (std::int32_t{1} << bits) - 1;
}

struct TLzwState final : TTiffLzwState {
    int Bits = InitialBits;
    std::int32_t MaxCode = LargestCode(InitialBits);
    std::int32_t NextCode = FirstFreeCode;
    bool Cleared = false;
    bool HavePrefix = false; // false until the strip's first byte arrives
    std::int32_t Prefix = 0;

    std::array<std::int32_t, HashSize> Hash;  // code pair c << 12 | prefix, -1 = empty
    std::array<std::uint16_t, HashSize> Code; // the code of that pair

    std::uint32_t Acc = 0; // pending bits, filled from the most significant end
    int AccBits = 0;

    std::array<std::uint8_t, BlockSize> Out{};
    std::size_t OutCount = 0;
    TStream* Stream = nullptr;

    void ClearHash() { Hash.fill(-1); }

    void Flush() {
        if (OutCount > 0)
            Stream->Write(Out.data(), OutCount);
        OutCount = 0;
    }

    void PutByte(std::uint8_t byte) {
        Out[OutCount++] = byte;
        if (OutCount == BlockSize)
            Flush();
    }

    void Emit(std::int32_t code) {
        Acc |= static_cast<std::uint32_t>(code) << (32 - AccBits - Bits);
        AccBits += Bits;
        while (AccBits >= 8) {
            PutByte(static_cast<std::uint8_t>(Acc >> 24));
            Acc <<= 8;
            AccBits -= 8;
        }
        if (Cleared) {
            Bits = InitialBits;
            MaxCode = LargestCode(InitialBits);
            Cleared = false;
        } else if (NextCode >= MaxCode && Bits < MaxBits) {
            ++Bits;
            MaxCode = LargestCode(Bits);
        }
    }

    void Start(std::uint8_t first) {
        Prefix = first;
        HavePrefix = true;
        ClearHash();
        Emit(ClearCode);
    }

    void Encode(const std::uint8_t* data, std::size_t length) {
        std::int32_t prefix = Prefix;
        for (std::size_t k = 0; k < length; ++k) {
            const std::int32_t c = data[k];
            const std::int32_t pair = (c << 12) + prefix;
            int i = (c << HashShift) ^ prefix;
            if (Hash[static_cast<std::size_t>(i)] == pair) {
                prefix = Code[static_cast<std::size_t>(i)];
                continue;
            }
            if (Hash[static_cast<std::size_t>(i)] >= 0) {
                // Secondary probe; an entry that holds 0 ends the probe as an
                // empty one does.
                const int step = i == 0 ? 1 : HashSize - i;
                bool found = false;
                do {
                    i -= step;
                    if (i < 0)
                        i += HashSize;
                    if (Hash[static_cast<std::size_t>(i)] == pair) {
                        prefix = Code[static_cast<std::size_t>(i)];
                        found = true;
                        break;
                    }
                } while (Hash[static_cast<std::size_t>(i)] > 0);
                if (found)
                    continue;
            }
            Emit(prefix);
            prefix = c;
            if (NextCode >= ClearAt) {
                ClearHash();
                NextCode = FirstFreeCode;
                Cleared = true;
                Emit(ClearCode);
            } else {
                Code[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(NextCode++);
                Hash[static_cast<std::size_t>(i)] = pair;
            }
        }
        Prefix = prefix;
    }

    void Finish() {
        if (!HavePrefix) {
            // A strip without a single byte: Clear and end-of-information only.
            ClearHash();
            Emit(ClearCode);
        } else {
            Emit(Prefix);
        }
        Emit(EndOfInformation);
        if (AccBits > 0) {
            PutByte(static_cast<std::uint8_t>(Acc >> 24));
            Acc = 0;
            AccBits = 0;
        }
        Flush();
    }
};

} // namespace

void EncodeTiffLzw(const std::uint8_t* row, std::size_t length, TStream& stream,
                   std::unique_ptr<TTiffLzwState>& state) {
    if (row == nullptr) {
        if (auto* lzw = dynamic_cast<TLzwState*>(state.get())) {
            lzw->Stream = &stream;
            lzw->Finish();
        }
        state.reset();
        return;
    }
    auto* lzw = dynamic_cast<TLzwState*>(state.get());
    if (lzw == nullptr) {
        auto fresh = std::make_unique<TLzwState>();
        lzw = fresh.get();
        state = std::move(fresh);
    }
    lzw->Stream = &stream;
    if (length == 0)
        return;
    if (!lzw->HavePrefix) {
        lzw->Start(row[0]);
        ++row;
        --length;
    }
    lzw->Encode(row, length);
}

void InstallDefaultTiffLzwEncoder() {
    TTiffLzwEncoder& encoder = DefaultTiffLzwEncoder();
    if (!encoder)
        encoder = EncodeTiffLzw;
}

namespace {
// Installs the default encoder when the module is loaded.
[[maybe_unused]] const bool defaultInstalled = [] {
    InstallDefaultTiffLzwEncoder();
    return true;
}();
} // namespace

} // namespace pagora
