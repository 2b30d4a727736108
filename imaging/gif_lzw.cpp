#include "imaging/gif_lzw.h"

#include <array>
#include <memory>
#include <string>

#include "imaging/ImageError.h"
#include "imaging/ImageParams.h"
#include "imaging/Stream.h"

namespace pagora {

namespace {

constexpr int HashSize = 5003; // prime, about 1.2 x the 4096 codes
constexpr int HashShift = 4;
constexpr int MaxCodes = 4096; // 12-bit codes
constexpr int MaxBits = 12;
constexpr std::size_t SubBlockSize = 254;
constexpr std::size_t StagingSize = 1 << 16;

class TGifLzwState {
public:
    TGifLzwState(TStream& stream, int minCodeSize)
        : stream_(stream), initBits_(minCodeSize + 1), clearCode_(1 << minCodeSize),
          endCode_(clearCode_ + 1) {
        bits_ = initBits_;
        maxCode_ = (1 << bits_) - 1;
        freeCode_ = clearCode_ + 2;
        staging_.reserve(StagingSize + SubBlockSize + 1);
        staging_.push_back(static_cast<std::uint8_t>(minCodeSize));
    }

    void ClearHash() { hash_.fill(-1); }

    void Encode(const std::uint8_t* indexes, int width, const std::vector<std::int32_t>& rows,
                std::uint8_t mask) {
        ClearHash();
        if (rows.empty() || width == 0) {
            Emit(clearCode_);
            Emit(endCode_);
            Finish();
            return;
        }
        int prefix =
            indexes[static_cast<std::size_t>(rows[0]) * static_cast<std::size_t>(width)] & mask;
        Emit(clearCode_);
        bool first = true;
        for (const std::int32_t row : rows) {
            const std::uint8_t* p =
                indexes + static_cast<std::size_t>(row) * static_cast<std::size_t>(width);
            const std::uint8_t* end = p + width;
            if (first) {
                ++p;
                first = false;
            }
            if (failed_)
                return;
            for (; p != end; ++p) {
                const int c = *p & mask;
                const std::int32_t pair = (c << MaxBits) + prefix;
                int h = (c << HashShift) ^ prefix;
                if (hash_[static_cast<std::size_t>(h)] == pair) {
                    prefix = code_[static_cast<std::size_t>(h)];
                    continue;
                }
                if (hash_[static_cast<std::size_t>(h)] >= 0) {
                    // Secondary probe (compress's scheme). The loop runs on
                    // while the slot is taken; a slot holding the pair 0 (index
                    // 0 after prefix 0) ends it like an empty one.
                    const int step = h == 0 ? 1 : HashSize - h;
                    bool found = false;
                    do {
                        h -= step;
                        if (h < 0)
                            h += HashSize;
                        if (hash_[static_cast<std::size_t>(h)] == pair) {
                            found = true;
                            break;
                        }
                    } while (hash_[static_cast<std::size_t>(h)] > 0);
                    if (found) {
                        prefix = code_[static_cast<std::size_t>(h)];
                        continue;
                    }
                }
                Emit(prefix);
                prefix = c;
                if (freeCode_ < MaxCodes) {
                    code_[static_cast<std::size_t>(h)] = static_cast<std::uint16_t>(freeCode_++);
                    hash_[static_cast<std::size_t>(h)] = pair;
                } else {
                    ClearHash();
                    freeCode_ = clearCode_ + 2;
                    clearFlag_ = true;
                    Emit(clearCode_);
                }
            }
        }
        Emit(prefix);
        Emit(endCode_);
        Finish();
    }

private:
    void Emit(int code) {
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
        if (freeCode_ > maxCode_ || clearFlag_) {
            if (clearFlag_) {
                bits_ = initBits_;
                maxCode_ = (1 << bits_) - 1;
                clearFlag_ = false;
            } else {
                ++bits_;
                maxCode_ = bits_ == MaxBits ? MaxCodes : (1 << bits_) - 1;
            }
        }
        if (code == endCode_) {
            while (count_ > 0) {
                PutByte(static_cast<std::uint8_t>(acc_ & 0xFF));
                acc_ >>= 8;
                count_ -= 8;
            }
            FlushBlock();
        }
    }

    void PutByte(std::uint8_t byte) {
        block_[blockFill_++] = byte;
        if (blockFill_ == SubBlockSize)
            FlushBlock();
    }

    void FlushBlock() {
        if (blockFill_ == 0)
            return;
        staging_.push_back(static_cast<std::uint8_t>(blockFill_));
        staging_.insert(staging_.end(), block_.begin(),
                        block_.begin() + static_cast<std::ptrdiff_t>(blockFill_));
        blockFill_ = 0;
        if (staging_.size() >= StagingSize)
            Drain();
    }

    void Drain() {
        if (!failed_ && !staging_.empty() &&
            stream_.Write(staging_.data(), staging_.size()) != staging_.size())
            failed_ = true;
        staging_.clear();
    }

    void Finish() {
        staging_.push_back(0); // block terminator
        Drain();
    }

    TStream& stream_;
    const int initBits_;
    const int clearCode_;
    const int endCode_;
    int bits_ = 0;
    int maxCode_ = 0;
    int freeCode_ = 0;
    bool clearFlag_ = false;
    bool failed_ = false;

    std::uint32_t acc_ = 0;
    int count_ = 0;

    std::array<std::int32_t, HashSize> hash_{};
    std::array<std::uint16_t, HashSize> code_{};

    std::array<std::uint8_t, SubBlockSize> block_{};
    std::size_t blockFill_ = 0;
    std::vector<std::uint8_t> staging_;
};

// Installs the default encoder when the module is loaded.
[[maybe_unused]] const bool defaultInstalled = [] {
    InstallDefaultGifLzwEncoder();
    return true;
}();

} // namespace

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

    const int minCodeSize = bitsPerPixel <= 1 ? 2 : bitsPerPixel;
    const auto mask = static_cast<std::uint8_t>((1u << bitsPerPixel) - 1u);
    auto state = std::make_unique<TGifLzwState>(stream, minCodeSize);
    const std::vector<std::int32_t> rows =
        width > 0 ? GifRowOrder(height, interlaced) : std::vector<std::int32_t>{};
    state->Encode(indexes, width, rows, mask);
}

void InstallDefaultGifLzwEncoder() {
    TGifLzwEncoder& encoder = DefaultGifLzwEncoder();
    if (!encoder)
        encoder = EncodeGifLzw;
}

} // namespace pagora
