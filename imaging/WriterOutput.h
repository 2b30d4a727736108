// Byte output shared by the format writers.
//
// Every write is checked: a stream that accepts fewer bytes than offered (a
// full disk) sets the abort flag of the progress context, and the writer
// stops at its next row or fixed point. Nothing here retries a short write.
#pragma once

#include <cstddef>
#include <cstdint>

#include "imaging/ImageIO.h"
#include "imaging/Stream.h"

namespace pagora {

class TWriterOutput {
public:
    TWriterOutput(TStream& stream, const TProgressContext& progress)
        : stream_(stream), progress_(progress) {}

    void Write(const void* data, std::size_t count) {
        if (count == 0)
            return;
        if (stream_.Write(data, count) != count) {
            shortWrite_ = true;
            progress_.Abort();
        }
    }
    void Byte(std::uint8_t b) { Write(&b, 1); }
    // True after a short write or when someone else set the abort flag.
    bool Aborting() const { return shortWrite_ || progress_.Aborting(); }
    TStream& Stream() { return stream_; }

private:
    TStream& stream_;
    const TProgressContext& progress_;
    bool shortWrite_ = false;
};

// Little-endian stores into a byte buffer (BMP, GIF and TIFF headers).
inline void PutLe16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v & 0xFF);
    p[1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
}
inline void PutLe32(std::uint8_t* p, std::uint32_t v) {
    PutLe16(p, v & 0xFFFF);
    PutLe16(p + 2, v >> 16);
}

} // namespace pagora
