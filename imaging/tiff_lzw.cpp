/*
 * Encodes TIFF LZW strips over many calls: EncodeTiffLzw keeps a TLzwState in the caller's state
 * pointer, starts it with a Clear code on the strip's first byte, feeds each later byte into the
 * string table and finishes when the row is null. The table gets the state itself as its sink.
 * Codes are packed from the top of a 32-bit accumulator, and whole bytes are gathered into
 * 254-byte blocks before they reach the stream.
 */
#include "imaging/tiff_lzw.h"

#include <algorithm>
#include <array>

#include "imaging/LzwStringTable.h"
#include "imaging/Stream.h"

namespace pagora {

namespace {

constexpr int InitialBits = 9;
constexpr int MaxBits = TLzwStringTable::MaxBits;
constexpr std::int32_t ClearCode = 256;
constexpr std::int32_t EndOfInformation = 257;
constexpr std::int32_t FirstFreeCode = 258;
// The table is cleared when the next free code reaches this value, so codes
// never need more than MaxBits bits even with the early width change.
constexpr std::int32_t ClearAt = 4094;
constexpr std::size_t BlockSize = 254;

constexpr std::int32_t LargestCode(int bits) {
    return (std::int32_t{1} << bits) - 1;
}

struct TLzwState final : TTiffLzwState {
    TLzwStringTable Table{FirstFreeCode, ClearAt};
    int Bits = InitialBits;
    std::int32_t MaxCode = LargestCode(InitialBits);
    bool Cleared = false;
    bool HavePrefix = false; // false until the strip's first byte arrives
    std::int32_t Prefix = 0;

    std::uint32_t Acc = 0; // pending bits, filled from the most significant end
    int AccBits = 0;

    std::array<std::uint8_t, BlockSize> Out{};
    std::size_t OutCount = 0;
    TStream* Stream = nullptr;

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
        // Puts the code just below the pending bits. With 3 pending and 9-bit codes it shifts by
        // 20, filling bits 28 to 20. Fewer than 8 bits stay pending after each loop, so a 12-bit
        // code always fits.
        Acc |= static_cast<std::uint32_t>(code) << (32 - AccBits - Bits);
        AccBits += Bits;
        while (AccBits >= 8) {
            PutByte(static_cast<std::uint8_t>(Acc >> 24));
            Acc <<= 8;
            AccBits -= 8;
        }
        // The Clear code was written at the old width, and the codes after it start again at 9
        // bits.
        if (Cleared) {
            Bits = InitialBits;
            MaxCode = LargestCode(InitialBits);
            Cleared = false;
        } else if (Table.NextCode() >= MaxCode && Bits < MaxBits) {
            ++Bits;
            MaxCode = LargestCode(Bits);
        }
    }

    void TableCleared() {
        Cleared = true;
        Emit(ClearCode);
    }

    // The first byte is only kept as the prefix and coded later. Clear goes out first, at the
    // initial 9 bits.
    void Start(std::uint8_t first) {
        Prefix = first;
        HavePrefix = true;
        Table.Clear();
        Emit(ClearCode);
    }

    void Encode(const std::uint8_t* data, std::size_t length) {
        Prefix = Table.Encode(data, data + length, Prefix, *this,
                              [](std::uint8_t b) { return static_cast<std::int32_t>(b); });
    }

    void Finish() {
        if (!HavePrefix) {
            // A strip without a single byte: Clear and end-of-information only.
            Table.Clear();
            Emit(ClearCode);
        } else {
            Emit(Prefix);
        }
        Emit(EndOfInformation);
        // The accumulator's unused low bits are zero, so the last byte ends in zero bits.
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
        // A state of another type is released without writing anything.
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
    // An empty row only records the stream. A strip of nothing but empty rows finishes with Clear
    // and end-of-information.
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

} // namespace pagora
