/*
 * Turns rows of palette indexes into a GIF LZW code stream. EncodeGifLzw checks its arguments,
 * picks the row order and hands the rows to a TGifLzwState, which drives the shared string table.
 * The table calls back into Emit and TableCleared, which pack codes least significant bit first
 * and widen or reset the code width. The packed bytes fill 254-byte sub-blocks that collect in a
 * staging buffer, which goes to the stream once it reaches 64 KiB and again at the end.
 */
#include "imaging/gif_lzw.h"

#include <array>
#include <memory>
#include <string>

#include "imaging/ImageError.h"
#include "imaging/ImageParams.h"
#include "imaging/LzwStringTable.h"
#include "imaging/Stream.h"
#include "imaging/WriterOutput.h"

namespace pagora {

namespace {

constexpr int MaxCodes = 4096; // 12-bit codes
constexpr int MaxBits = TLzwStringTable::MaxBits;
constexpr std::size_t SubBlockSize = 254;
constexpr std::size_t StagingSize = 1 << 16;

class TGifLzwState {
public:
    // With minCodeSize 2 the clear code is 4, the end code 5 and the first free code 6, with 3-bit
    // codes up to 7; staging_ never holds more than 64 KiB plus one sub-block and its length byte,
    // so the reservation avoids reallocation.
    TGifLzwState(TStream& stream, int minCodeSize)
        : out_(stream), initBits_(minCodeSize + 1), clearCode_(1 << minCodeSize),
          endCode_(clearCode_ + 1), table_(clearCode_ + 2, MaxCodes) {
        bits_ = initBits_;
        maxCode_ = (1 << bits_) - 1;
        staging_.reserve(StagingSize + SubBlockSize + 1);
        staging_.push_back(static_cast<std::uint8_t>(minCodeSize));
    }

    void Encode(const std::uint8_t* indexes, int width, const std::vector<std::int32_t>& rows,
                std::uint8_t mask) {
        // No rows or zero width still makes a valid stream: clear code, end code and terminator.
        if (rows.empty() || width == 0) {
            Emit(clearCode_);
            Emit(endCode_);
            Finish();
            return;
        }
        // The first pixel seeds the prefix and is skipped when its row reaches the table; the
        // prefix then carries from row to row, so strings can cross row boundaries.
        std::int32_t prefix =
            indexes[static_cast<std::size_t>(rows[0]) * static_cast<std::size_t>(width)] & mask;
        Emit(clearCode_);
        const auto symbol = [mask](std::uint8_t index) {
            return static_cast<std::int32_t>(index & mask);
        };
        bool first = true;
        for (const std::int32_t row : rows) {
            const std::uint8_t* p =
                indexes + static_cast<std::size_t>(row) * static_cast<std::size_t>(width);
            const std::uint8_t* end = p + width;
            if (first) {
                ++p;
                first = false;
            }
            // Short writes are checked only between rows, so at most one row is coded after one
            // happens.
            if (out_.ShortWrite())
                return;
            prefix = table_.Encode(p, end, prefix, *this, symbol);
        }
        // The last string is still pending when the rows run out and must go out before the end
        // code.
        Emit(prefix);
        Emit(endCode_);
        Finish();
    }

    // The string table's coder interface.
    void Emit(int code) {
        // acc_ holds the count_ bits not yet written in its low bits; bits above them are masked
        // off before the new code is placed on top, and with nothing pending the code replaces
        // acc_.
        if (count_ > 0)
            acc_ = (acc_ & ((1u << count_) - 1u)) | (static_cast<std::uint32_t>(code) << count_);
        else
            acc_ = static_cast<std::uint32_t>(code);
        count_ += bits_;
        while (count_ >= 8) {
            PutByte(static_cast<std::uint8_t>(acc_ & 0xFF));
            acc_ >>= 8;
            count_ -= 8;
        }
        // The width changes after the code that made the table outgrow it
        // (the decoder, one code behind, changes at the same point).
        if (table_.NextCode() > maxCode_ || clearFlag_) {
            // A clear code goes out at the current width and only then resets it.
            if (clearFlag_) {
                bits_ = initBits_;
                maxCode_ = (1 << bits_) - 1;
                clearFlag_ = false;
            } else {
                ++bits_;
                // At 12 bits the limit becomes 4096 instead of 4095, so a table holding 4096 codes
                // does not raise the width to 13.
                maxCode_ = bits_ == MaxBits ? MaxCodes : (1 << bits_) - 1;
            }
        }
        // The end code flushes the last partial byte, whose unused high bits are zero, and then
        // the partial sub-block.
        if (code == endCode_) {
            while (count_ > 0) {
                PutByte(static_cast<std::uint8_t>(acc_ & 0xFF));
                acc_ >>= 8;
                count_ -= 8;
            }
            FlushBlock();
        }
    }
    void TableCleared() {
        clearFlag_ = true;
        Emit(clearCode_);
    }

private:
    void PutByte(std::uint8_t byte) {
        block_[blockFill_++] = byte;
        if (blockFill_ == SubBlockSize)
            FlushBlock();
    }

    void FlushBlock() {
        if (blockFill_ == 0)
            return;
        // Each sub-block is a length byte followed by its data; an empty block is skipped because
        // a zero length byte would end the image data.
        staging_.push_back(static_cast<std::uint8_t>(blockFill_));
        staging_.insert(staging_.end(), block_.begin(),
                        block_.begin() + static_cast<std::ptrdiff_t>(blockFill_));
        blockFill_ = 0;
        if (staging_.size() >= StagingSize)
            Drain();
    }

    void Drain() {
        out_.Write(staging_.data(), staging_.size());
        staging_.clear();
    }

    void Finish() {
        staging_.push_back(0); // block terminator
        Drain();
    }

    // After a short write the output takes nothing more and the encoder
    // stops at the next row (a full disk shows in the writer's own writes).
    TWriterOutput out_;
    const int initBits_;
    const int clearCode_;
    const int endCode_;
    TLzwStringTable table_;
    int bits_ = 0;
    int maxCode_ = 0;
    bool clearFlag_ = false;

    std::uint32_t acc_ = 0;
    int count_ = 0;

    std::array<std::uint8_t, SubBlockSize> block_{};
    std::size_t blockFill_ = 0;
    std::vector<std::uint8_t> staging_;
};

} // namespace

// Interlaced height 10 gives 0, 8, 4, 2, 6, 1, 3, 5, 7, 9; each row appears exactly once.
std::vector<std::int32_t> GifRowOrder(std::int32_t height, bool interlaced) {
    std::vector<std::int32_t> rows;
    if (height <= 0)
        return rows;
    rows.reserve(static_cast<std::size_t>(height));
    if (!interlaced) {
        for (std::int32_t r = 0; r < height; ++r)
            rows.push_back(r);
        return rows;
    }
    constexpr std::int32_t Start[4] = {0, 4, 2, 1};
    constexpr std::int32_t Step[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
        for (std::int32_t r = Start[pass]; r < height; r += Step[pass])
            rows.push_back(r);
    return rows;
}

void EncodeGifLzw(TStream& stream, std::int32_t height, std::int32_t width,
                  std::int32_t bitsPerPixel, const std::uint8_t* indexes, bool interlaced) {
    if (bitsPerPixel < 1 || bitsPerPixel > 8)
        throw EImageError("GIF LZW: bits per pixel " + std::to_string(bitsPerPixel) +
                          " out of range (1 to 8)");
    if (width < 0 || height < 0)
        throw EImageError("GIF LZW: negative image size");
    if (indexes == nullptr && width > 0 && height > 0)
        throw EImageError("GIF LZW: no pixels given");

    // GIF requires a minimum code size of at least 2, so 1-bit images use 2 while their mask (1)
    // still limits indexes to 0 and 1; 3 bits give mask 7.
    const int minCodeSize = bitsPerPixel <= 1 ? 2 : bitsPerPixel;
    const auto mask = static_cast<std::uint8_t>((1u << bitsPerPixel) - 1u);
    auto state = std::make_unique<TGifLzwState>(stream, minCodeSize);
    const std::vector<std::int32_t> rows =
        width > 0 ? GifRowOrder(height, interlaced) : std::vector<std::int32_t>{};
    state->Encode(indexes, width, rows, mask);
}

void InstallDefaultGifLzwEncoder() {
    TGifLzwEncoder& encoder = DefaultGifLzwEncoder();
    // An encoder already installed is left in place.
    if (!encoder)
        encoder = EncodeGifLzw;
}

} // namespace pagora
