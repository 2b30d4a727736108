// Builds small BMP files byte by byte for the loader tests, following the
// BMP/DIB layout: 14-byte file header, info header, palette, pixel rows.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "imaging/ImageBuffer.h"

namespace pagora::test {

// Colour of pixel (x, y), y = 0 being the top row.
using TPixelFunction = std::function<TRGBTriple(int x, int y)>;

// A picture with a distinct colour in every pixel, so that any swapped or
// shifted row or pixel shows.
inline TRGBTriple GradientPixel(int x, int y) {
    return TRGBTriple{static_cast<std::uint8_t>(x * 7 + 1), static_cast<std::uint8_t>(y * 13 + 2),
                      static_cast<std::uint8_t>(x * 3 + y * 5 + 3)};
}

struct TBmpLayout {
    std::int32_t Width = 5;
    std::int32_t Height = 3;
    bool TopDown = false;
    std::uint16_t Bits = 24;
    std::uint32_t HeaderSize = 40; // 12 writes the core header
    std::uint32_t Compression = 0;
    std::int32_t PpmX = 3780;
    std::int32_t PpmY = 3780;
    std::uint32_t ColoursUsed = 0;
    std::vector<TRGBTriple> Palette;   // written after the info header
    std::uint32_t GapBeforePixels = 0; // bytes between the palette and the pixels
    bool WriteDataOffset = true;       // false writes 0 in the offset field
    std::uint8_t PadFill = 0;          // value of the padding (bits and bytes) at row ends
    TPixelFunction Pixel = GradientPixel;
    // 1-bit pictures: pixel (x, y) is set when this says so.
    std::function<bool(int x, int y)> Bit = [](int x, int y) { return (x + 2 * y) % 3 == 0; };
};

inline void PutLe16(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
    out[at] = static_cast<std::uint8_t>(v);
    out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void PutLe32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline std::vector<std::uint8_t> BuildBmp(const TBmpLayout& s) {
    std::vector<std::uint8_t> out(14 + s.HeaderSize, 0);
    out[0] = 'B';
    out[1] = 'M';
    PutLe32(out, 14, s.HeaderSize);
    if (s.HeaderSize == 12) {
        PutLe16(out, 18, static_cast<std::uint32_t>(s.Width));
        PutLe16(out, 20, static_cast<std::uint32_t>(s.Height));
        PutLe16(out, 22, 1);
        PutLe16(out, 24, s.Bits);
    } else {
        PutLe32(out, 18, static_cast<std::uint32_t>(s.Width));
        PutLe32(out, 22, static_cast<std::uint32_t>(s.TopDown ? -s.Height : s.Height));
        PutLe16(out, 26, 1);
        PutLe16(out, 28, s.Bits);
        PutLe32(out, 30, s.Compression);
        PutLe32(out, 38, static_cast<std::uint32_t>(s.PpmX));
        PutLe32(out, 42, static_cast<std::uint32_t>(s.PpmY));
        PutLe32(out, 46, s.ColoursUsed);
    }
    for (const TRGBTriple& c : s.Palette) {
        out.push_back(c.Blue);
        out.push_back(c.Green);
        out.push_back(c.Red);
        if (s.HeaderSize != 12)
            out.push_back(0);
    }
    out.resize(out.size() + s.GapBeforePixels, 0xEE);
    const std::size_t dataOffset = out.size();
    if (s.WriteDataOffset)
        PutLe32(out, 10, static_cast<std::uint32_t>(dataOffset));

    const std::size_t rowLen = (static_cast<std::size_t>(s.Width) * s.Bits + 31) / 32 * 4;
    for (int i = 0; i < s.Height; ++i) {
        const int y = s.TopDown ? i : s.Height - 1 - i;
        std::vector<std::uint8_t> row(rowLen, 0);
        for (int x = 0; x < s.Width; ++x) {
            const auto ux = static_cast<std::size_t>(x);
            if (s.Bits == 1) {
                if (s.Bit(x, y))
                    row[ux / 8] = static_cast<std::uint8_t>(row[ux / 8] | (0x80 >> (ux % 8)));
            } else if (s.Bits == 24) {
                const TRGBTriple c = s.Pixel(x, y);
                row[3 * ux] = c.Blue;
                row[3 * ux + 1] = c.Green;
                row[3 * ux + 2] = c.Red;
            }
        }
        const std::size_t used = s.Bits == 1 ? (static_cast<std::size_t>(s.Width) + 7) / 8
                                             : static_cast<std::size_t>(s.Width) * s.Bits / 8;
        if (s.Bits == 1 && s.Width % 8 != 0)
            row[used - 1] =
                static_cast<std::uint8_t>(row[used - 1] | (s.PadFill & (0xFF >> (s.Width % 8))));
        std::fill(row.begin() + static_cast<std::ptrdiff_t>(used), row.end(), s.PadFill);
        out.insert(out.end(), row.begin(), row.end());
    }
    PutLe32(out, 2, static_cast<std::uint32_t>(out.size()));
    return out;
}

} // namespace pagora::test
