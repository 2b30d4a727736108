// Luminance weights shared by every path that turns a colour into a grey
// level: the buffer's grey and black-and-white conversions, the two-colour
// test of the 1-bit writers and the grey path of the JPEG 2000 writer.
#pragma once

#include <cstdint>

namespace pagora {

// Hundredths of red, green and blue in a grey level; they add up to 100.
inline constexpr int LumR = 21;
inline constexpr int LumG = 71;
inline constexpr int LumB = 8;

static_assert(LumR + LumG + LumB == 100);

// The weighted sum LumR x red + LumG x green + LumB x blue (0..25500).
constexpr int LuminanceSum(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    return LumR * red + LumG * green + LumB * blue;
}

// Grey level 0..255 of a colour: the weighted sum / 100, rounded to the
// nearest integer with halves going to the even neighbour.
constexpr std::uint8_t GreyLevel(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    const int sum = LuminanceSum(red, green, blue);
    int grey = sum / 100;
    const int rest = sum % 100;
    if (rest > 50 || (rest == 50 && grey % 2 == 1))
        ++grey;
    return static_cast<std::uint8_t>(grey);
}

} // namespace pagora
