#include "sums.h"

#include <algorithm>
#include <cmath>

namespace korvan {

real_t blocked_sum_of_squares(const real_t* v, std::size_t n) {
    const std::size_t blocked = n - n % 4;
    real_t sum_sq = 0.0f;
    for (std::size_t i = 0; i < blocked; ++i) {
        const real_t square = v[i] * v[i];
        sum_sq += square;
    }
    for (std::size_t i = blocked; i < n; ++i) {
        sum_sq = std::fmaf(v[i], v[i], sum_sq);
    }
    return sum_sq;
}

bool keeps_fixed_share(real_t centred_sum_sq, real_t sum_sq) {
    return centred_sum_sq >= 0x1p-10f * sum_sq;
}

bool MeanCheck::accurate(real_t single_mean, std::size_t n) const {
    if (sum_sq_ == 0.0) {
        return false;  // all equal: the mean is the value itself
    }
    const double count = static_cast<double>(n);
    const double offset = sum_ / count;
    const double variance = std::max(sum_sq_ / count - offset * offset, 0.0);
    // A NaN anywhere fails the comparison and keeps the single-precision mean.
    return !(std::fabs(static_cast<double>(single_mean) - (first_ + offset)) > 0x1p-16 * std::sqrt(variance));
}

real_t sound_mean(real_t single_mean, const MeanCheck& check, std::size_t n) {
    return check.accurate(single_mean, n) ? single_mean : check.mean(n);
}

bool keeps_precision(real_t centred_sum_sq, real_t sum_sq, std::size_t terms) {
    // Up to 2^11 terms the fixed share is the stronger bound.
    const real_t piled_up = static_cast<real_t>(terms) * 0x1p-21f;
    return keeps_fixed_share(centred_sum_sq, sum_sq) && centred_sum_sq >= piled_up * sum_sq;
}

}  // namespace korvan
