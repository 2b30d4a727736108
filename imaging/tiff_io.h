// Write helpers of the TIFF writer and its strip encoders.
//
// A stream that accepts fewer bytes than offered (a full disk) sets the abort
// flag; the writer then stops after the current row. Nothing here retries a
// short write.
#pragma once

#include <cstddef>
#include <cstdint>

#include "imaging/Stream.h"

namespace pagora {

// Writes `count` bytes; a short write sets `abortFlag`. Returns true when the
// stream took every byte.
inline bool WriteChecked(TStream& stream, const void* data, std::size_t count, bool& abortFlag) {
    if (count == 0)
        return true;
    if (stream.Write(data, count) == count)
        return true;
    abortFlag = true;
    return false;
}

// Passes every call to another stream and sets an abort flag when a write
// comes back short. The TIFF writer hands it to encoders that cannot report a
// short write themselves (an LZW encoder behind a function reference, the JPEG
// writer), so a full disk never goes unnoticed.
class TShortWriteGuard final : public TStream {
public:
    TShortWriteGuard(TStream& inner, bool& abortFlag) : inner_(inner), abort_(abortFlag) {}

    std::size_t Write(const void* data, std::size_t count) override {
        const std::size_t written = inner_.Write(data, count);
        if (written < count)
            abort_ = true;
        return written;
    }
    std::size_t Read(void* data, std::size_t count) override { return inner_.Read(data, count); }
    std::int64_t Position() const override { return inner_.Position(); }
    bool Seek(std::int64_t pos) override { return inner_.Seek(pos); }
    std::int64_t Size() const override { return inner_.Size(); }

private:
    TStream& inner_;
    bool& abort_;
};

} // namespace pagora
