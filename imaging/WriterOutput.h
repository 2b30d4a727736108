// Byte output shared by the format writers and their encoders.
//
// Every write is checked: the first write that a stream accepts only in part
// (a full disk) marks the output as failed and sets the abort flag, and from
// then on the output hands the stream nothing more; the writer stops at its
// next row or fixed point. Nothing here retries a short write.
//
// The abort flag is the progress context's, or the output's own when the
// context has none, so a writer always has one flag to set and read (the
// library callbacks of the JPEG, PNG and JPEG 2000 writers hold it).
#pragma once

#include <cstddef>
#include <cstdint>

#include "imaging/ImageIO.h"
#include "imaging/Stream.h"

namespace pagora {

class TWriterOutput {
public:
    // A writer's output, with the abort flag of `progress` (which must
    // outlive the output when it has one).
    TWriterOutput(TStream& stream, const TProgressContext& progress)
        : stream_(stream), flag_(progress.AbortFlag != nullptr ? *progress.AbortFlag : ownFlag_) {}
    // An encoder's output outside a writer (tests, benchmarks, fuzz targets),
    // with a flag of its own.
    explicit TWriterOutput(TStream& stream) : stream_(stream), flag_(ownFlag_) {}
    TWriterOutput(const TWriterOutput&) = delete;
    TWriterOutput& operator=(const TWriterOutput&) = delete;

    void Write(const void* data, std::size_t count) { WriteCounted(data, count); }
    void Byte(std::uint8_t b) { WriteCounted(&b, 1); }

    // True after a short write.
    bool ShortWrite() const { return shortWrite_; }
    // True after a short write or when someone else set the abort flag.
    bool Aborting() const { return shortWrite_ || flag_; }
    // The abort flag: the progress context's, or the output's own.
    bool& AbortFlag() { return flag_; }

    // The stream itself, for positions, seeks and reads. Writes must go
    // through Write or Checked().
    TStream& Stream() { return stream_; }
    // The output as a stream, for code that takes a TStream (the JPEG
    // writer, a TIFF LZW hook, the PDF object writer): its writes are this
    // output's writes and return the bytes the stream accepted; position,
    // seek and read are the stream's.
    TStream& Checked() { return checked_; }

private:
    std::size_t WriteCounted(const void* data, std::size_t count) {
        if (count == 0)
            return 0;
        if (shortWrite_)
            return 0;
        const std::size_t written = stream_.Write(data, count);
        if (written != count) {
            shortWrite_ = true;
            flag_ = true;
        }
        return written;
    }

    class TCheckedStream final : public TStream {
    public:
        explicit TCheckedStream(TWriterOutput& out) : out_(out) {}
        std::size_t Write(const void* data, std::size_t count) override {
            return out_.WriteCounted(data, count);
        }
        std::size_t Read(void* data, std::size_t count) override {
            return out_.stream_.Read(data, count);
        }
        std::int64_t Position() const override { return out_.stream_.Position(); }
        bool Seek(std::int64_t pos) override { return out_.stream_.Seek(pos); }
        std::int64_t Size() const override { return out_.stream_.Size(); }

    private:
        TWriterOutput& out_;
    };

    TStream& stream_;
    bool ownFlag_ = false;
    bool& flag_;
    bool shortWrite_ = false;
    TCheckedStream checked_{*this};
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
