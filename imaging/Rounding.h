// Rounding to the nearest integer with halves going to the even neighbour,
// independent of the floating-point environment's rounding mode.
#pragma once

#include <cmath>
#include <cstdint>

namespace pagora {

inline double RoundHalfEven(double x) {
    const double down = std::floor(x);
    const double rest = x - down;
    if (rest > 0.5)
        return down + 1.0;
    if (rest < 0.5)
        return down;
    return std::fmod(down, 2.0) == 0.0 ? down : down + 1.0;
}

} // namespace pagora
