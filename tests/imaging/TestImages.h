// Small helpers shared by the imaging tests.
#pragma once

#include <cstddef>
#include <functional>

#include <gtest/gtest.h>

#include "imaging/ImageBuffer.h"

namespace pagora::test {

// Lowers the process-wide image size cap for one test and restores it.
class TMaxImageBytesGuard {
public:
    explicit TMaxImageBytesGuard(std::size_t bytes) : saved_(MaxImageBytes()) {
        SetMaxImageBytes(bytes);
    }
    ~TMaxImageBytesGuard() { SetMaxImageBytes(saved_); }
    TMaxImageBytesGuard(const TMaxImageBytesGuard&) = delete;
    TMaxImageBytesGuard& operator=(const TMaxImageBytesGuard&) = delete;

private:
    std::size_t saved_;
};

inline TRGBTriple Pixel24(const TImageBuffer& buffer, int x, int y) {
    const std::uint8_t* p = buffer.ScanLine(y) + 3 * x;
    return TRGBTriple{p[0], p[1], p[2]};
}

inline void SetPixel24(TImageBuffer& buffer, int x, int y, TRGBTriple c) {
    std::uint8_t* p = buffer.ScanLine(y) + 3 * x;
    p[0] = c.Blue;
    p[1] = c.Green;
    p[2] = c.Red;
}

inline bool Bit1(const TImageBuffer& buffer, int x, int y) {
    return (buffer.ScanLine(y)[x / 8] & (0x80 >> (x % 8))) != 0;
}

// A pf24RGB buffer of the given size painted by `pixel` (x, y from the top left).
inline TImageBuffer MakeRgb(int width, int height,
                            const std::function<TRGBTriple(int, int)>& pixel) {
    TImageBuffer buffer;
    EXPECT_TRUE(buffer.Allocate(width, height, pf24RGB));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            SetPixel24(buffer, x, y, pixel(x, y));
    return buffer;
}

} // namespace pagora::test

namespace pagora {
inline std::ostream& operator<<(std::ostream& os, const TRGBTriple& c) {
    return os << "(b" << int(c.Blue) << " g" << int(c.Green) << " r" << int(c.Red) << ")";
}
} // namespace pagora
