// Single-precision sums of the core's columns and the checks of their
// precision, shared by the buffers' statistics and the metric kernels.
#pragma once

#include <cstddef>

#include "buffers.h"

namespace korvan {

// Σv² with the first 4⌊n/4⌋ squares rounded before they are added and the
// remaining ones fused: the order of the target's and a lone column's sums.
real_t blocked_sum_of_squares(const real_t* v, std::size_t n);

// Double-precision sums that check a single-precision mean, taken in the
// same pass as its sum: the values less the first one (which keeps a large
// common offset out of the squares) and their squares.
class MeanCheck {
public:
    explicit MeanCheck(real_t first) : first_(first) {}

    void add(real_t value) {
        const double offset = static_cast<double>(value) - first_;
        sum_ += offset;
        sum_sq_ += offset * offset;
    }

    // Whether a single-precision mean of the n values added is accurate: off
    // from the double-precision mean by at most 2^-16 of the standard
    // deviation, and the values not all equal. Non-finite values count as
    // accurate: nothing better is known of them.
    bool accurate(real_t single_mean, std::size_t n) const;

    // The double-precision mean, rounded once to single precision; exactly
    // the value when all are equal.
    real_t mean(std::size_t n) const { return static_cast<real_t>(first_ + sum_ / static_cast<double>(n)); }

private:
    double first_;
    double sum_ = 0.0;
    double sum_sq_ = 0.0;
};

// The single-precision mean where it is accurate, else the rounded
// double-precision one.
real_t sound_mean(real_t single_mean, const MeanCheck& check, std::size_t n);

// The mean of one column from its values in sample order: the
// single-precision sum times the caller's 1 / n, checked as sound_mean does.
class ColumnMean {
public:
    explicit ColumnMean(real_t first) : check_(first) {}

    void add(real_t value) {
        sum_ += value;
        check_.add(value);
    }

    real_t mean(std::size_t n, real_t reciprocal) const { return sound_mean(sum_ * reciprocal, check_, n); }

private:
    real_t sum_ = 0.0f;
    MeanCheck check_;
};

// A centred sum of squares S = Σv² − (Σv)·mean from single-precision sums of
// `terms` values each is kept while it holds at least 2^-10 of the sum of
// squares it came from, and at least 8 times the rounding that `terms`
// additions can pile up when the values are alike (a large mean next to a
// small spread): S is then accurate to a few bits at least. Otherwise it
// must be recomputed from centred values.
bool keeps_precision(real_t centred_sum_sq, real_t sum_sq, std::size_t terms);

// A one-pass centred sum S = Σv² − (Σv)·mean is kept while it holds at least
// 2^-10 of the sum of squares it came from, i.e. while cancellation has left
// it at least 14 of single precision's 24 bits; otherwise it is recomputed
// from centred values. A NaN fails the test and is recomputed too.
bool keeps_fixed_share(real_t centred_sum_sq, real_t sum_sq);

}  // namespace korvan
