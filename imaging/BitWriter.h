// Packs variable-length codes into bytes, in either bit order.
//
// TIFF LZW and the CCITT codings (TIFF 6.0, ITU-T T.4/T.6) fill each byte from
// its most significant bit; GIF LZW (GIF89a) fills it from the least
// significant bit. Bytes collect in an owned buffer that the encoder drains
// with Take() or reads with Bytes(); the writer does no I/O of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pagora {

enum class TBitOrder { MsbFirst, LsbFirst };

class TBitWriter {
public:
    explicit TBitWriter(TBitOrder order) : order_(order) {}

    // Appends the low `count` bits of `code` (0 <= count <= 24). In MsbFirst
    // order the code's most significant of those bits goes first; in
    // LsbFirst order its least significant bit goes first.
    void Put(std::uint32_t code, int count) {
        if (count <= 0)
            return;
        code &= (count >= 32) ? 0xFFFFFFFFu : ((1u << count) - 1u);
        if (order_ == TBitOrder::MsbFirst) {
            acc_ = (acc_ << count) | code;
            pending_ += count;
            while (pending_ >= 8) {
                pending_ -= 8;
                bytes_.push_back(static_cast<std::uint8_t>(acc_ >> pending_));
            }
            acc_ &= (1u << pending_) - 1u;
        } else {
            acc_ |= code << pending_;
            pending_ += count;
            while (pending_ >= 8) {
                bytes_.push_back(static_cast<std::uint8_t>(acc_));
                acc_ >>= 8;
                pending_ -= 8;
            }
        }
    }

    // Pads the last partial byte with zero bits.
    void Flush() {
        if (pending_ > 0)
            Put(0, 8 - pending_);
    }

    // Bits waiting for a byte (0..7).
    int PendingBits() const { return pending_; }
    bool ByteAligned() const { return pending_ == 0; }

    const std::vector<std::uint8_t>& Bytes() const { return bytes_; }
    std::vector<std::uint8_t>& Bytes() { return bytes_; }
    // Hands over the complete bytes and keeps the pending bits.
    std::vector<std::uint8_t> Take() {
        std::vector<std::uint8_t> out;
        out.swap(bytes_);
        return out;
    }

private:
    TBitOrder order_;
    std::uint32_t acc_ = 0;
    int pending_ = 0;
    std::vector<std::uint8_t> bytes_;
};

} // namespace pagora
