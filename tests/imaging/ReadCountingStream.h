// A memory stream that counts the reads made of it: the proof that a writer
// continuing a file does not read back what it wrote.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "imaging/Stream.h"

namespace pagora::test {

class TReadCountingStream final : public TStream {
public:
    std::size_t Write(const void* data, std::size_t count) override {
        return inner_.Write(data, count);
    }
    std::size_t Read(void* data, std::size_t count) override {
        ++Reads;
        return inner_.Read(data, count);
    }
    std::int64_t Position() const override { return inner_.Position(); }
    bool Seek(std::int64_t pos) override { return inner_.Seek(pos); }
    std::int64_t Size() const override { return inner_.Size(); }
    const std::vector<std::uint8_t>& Data() const { return inner_.Data(); }

    int Reads = 0;

private:
    TMemoryStream inner_;
};

} // namespace pagora::test
