// Rounding of doubles to single precision: the one rule by which every float
// that enters either module is made.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>

namespace korvan {

// Halfway between the largest float and 2^128: magnitudes from here on round
// to infinity (the tie goes to the even significand, which is 2^128's).
inline constexpr double first_rounding_to_infinity = 0x1.ffffffp127;

// True when the double rounds to a finite float.
inline bool rounds_to_finite_single(double value) {
    return std::fabs(value) < first_rounding_to_infinity;
}

// IEEE round-to-nearest of any double, overflowing to an infinity; a NaN stays
// a NaN of the same sign. Converting a double beyond float's range is
// undefined in C++, so it is clamped first, which leaves the rounding of the
// values within range as it was. Without branches, so that a buffer's
// elements convert in vector registers.
inline float rounded_to_single(double value) {
    constexpr double largest = std::numeric_limits<float>::max();
    const float in_range = static_cast<float>(std::clamp(value, -largest, largest));
    const float beyond = std::copysign(std::numeric_limits<float>::infinity(), in_range);
    return std::fabs(value) >= first_rounding_to_infinity ? beyond : in_range;
}

}  // namespace korvan
