#include "kernels.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "lane_partials.h"
#include "sums.h"

namespace korvan {

namespace {

// The single-precision count that adding 1.0f `count` times gives: exact up
// to 2^24, where 2^24 + 1 rounds back to 2^24.
real_t float_count(std::uint32_t count) {
    return static_cast<real_t>(std::min(count, std::uint32_t{1} << 24));
}

// Bins holding at least one sample.
std::size_t occupied_bins(const std::vector<std::uint32_t>& counts) {
    return static_cast<std::size_t>(std::count_if(counts.begin(), counts.end(), [](std::uint32_t c) { return c > 0; }));
}

// Four lanes share the samples.
std::size_t lane_terms(std::size_t n) {
    return (n + 3) / 4;
}

// A cross sum against a centred target, less what the target's residual
// contributes through the column's mean.
real_t without_residual(real_t cross, real_t column_mean, real_t residual) {
    return residual == 0.0f ? cross : std::fmaf(-column_mean, residual, cross);
}

}  // namespace

namespace {

real_t correlation(real_t target_sum_sq, real_t column_sum_sq, real_t cross) {
    if (!(column_sum_sq > 0.0f)) {
        return 0.0f;
    }
    const real_t product = target_sum_sq * column_sum_sq;
    const real_t d = std::sqrt(product);
    if (d == 0.0f) {
        return 0.0f;
    }
    // Rounding can carry |cross| just past d.
    return std::min(std::max(cross / d, -1.0f), 1.0f);
}

// Positive, finite and not subnormal: a sum that carries single precision's
// full 24 bits.
bool positive_normal(real_t value) {
    return value > 0.0f && std::isnormal(value);
}

// The correlation keeps its precision when the column's sums and the product
// of the two centred sums of squares stay within the normal range; a product
// that overflows gives 0.0 and one that underflows loses its bits.
bool correlation_in_range(real_t target_sum_sq, real_t column_sum_sq, real_t cross) {
    return positive_normal(column_sum_sq) && positive_normal(target_sum_sq * column_sum_sq) && std::isfinite(cross);
}

// Writes the values times the power of two that brings the largest magnitude
// into [1, 2): exact, but for values more than 2^125 below the largest, which
// are negligible in its sums. Returns false when a value is not finite or all
// are zero.
bool scale_to_unit(const real_t* values, std::size_t n, real_t* scaled) {
    real_t largest = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(values[i])) {
            return false;
        }
        largest = std::max(largest, std::fabs(values[i]));
    }
    if (largest == 0.0f) {
        return false;
    }
    const int exponent = std::ilogb(largest);
    for (std::size_t i = 0; i < n; ++i) {
        scaled[i] = std::ldexp(values[i], -exponent);
    }
    return true;
}

// S = Σv² − (Σv)·mean of a target's values, with its centred values.
CentredTarget centre_values(const real_t* values, std::size_t n, bool constant) {
    CentredTarget out;
    out.centred.resize(n);
    if (n == 0) {
        return out;
    }
    real_t sum = 0.0f;
    MeanCheck check(values[0]);
    for (std::size_t i = 0; i < n; ++i) {
        sum += values[i];
        check.add(values[i]);
    }
    const real_t single_mean = sum / static_cast<real_t>(n);
    const bool accurate = check.accurate(single_mean, n);
    const real_t mean = accurate ? single_mean : check.mean(n);
    for (std::size_t i = 0; i < n; ++i) {
        out.centred[i] = values[i] - mean;
    }
    if (constant) {
        // Rounding would leave a meaningless residue: nothing correlates with a constant.
        return out;
    }
    const real_t sum_sq = blocked_sum_of_squares(values, n);
    out.centred_sum_sq = std::fmaf(-sum, mean, sum_sq);
    if (!accurate || !keeps_precision(out.centred_sum_sq, sum_sq, n)) {
        real_t residual = 0.0f;
        real_t recomputed = 0.0f;
        for (const real_t c : out.centred) {
            residual += c;
            recomputed = std::fmaf(c, c, recomputed);
        }
        out.centred_sum_sq = recomputed;
        if (!accurate) {
            // The rounded mean leaves every centred value off by residual / n.
            out.residual = residual;
            out.centred_sum_sq = std::fmaf(-residual, residual / static_cast<real_t>(n), recomputed);
        }
    }
    return out;
}

// Sxx and the cross sum of column x (against the centred target) from its
// one-pass sums, or from its centred values when the one-pass Sxx cancels.
struct CentredColumnSums {
    real_t sum_sq;
    real_t cross;
};

CentredColumnSums centre_column(const real_t* x, std::size_t n, const LaneSums& sums, const CentredTarget& target,
                                std::vector<real_t>& centred) {
    const real_t count = static_cast<real_t>(n);
    const real_t single_mean = sums.sum / count;
    const real_t sum_sq = std::fmaf(-sums.sum, single_mean, sums.sum_sq);
    if (keeps_precision(sum_sq, sums.sum_sq, lane_terms(n))) {
        return {sum_sq, without_residual(sums.cross, single_mean, target.residual)};
    }
    MeanCheck check(x[0]);
    for (std::size_t i = 0; i < n; ++i) {
        check.add(x[i]);
    }
    const bool accurate = check.accurate(single_mean, n);
    const real_t mean = accurate ? single_mean : check.mean(n);
    centred.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        centred[i] = x[i] - mean;
    }
    const LaneSums recomputed = four_lane_sums(centred.data(), target.centred.data(), n);
    // What the mean leaves in the centred values, negligible where it is accurate.
    const real_t offset = recomputed.sum / count;
    const real_t centred_sum_sq = accurate ? recomputed.sum_sq : std::fmaf(-recomputed.sum, offset, recomputed.sum_sq);
    return {centred_sum_sq, without_residual(recomputed.cross, offset, target.residual)};
}

}  // namespace

LaneSums four_lane_sums(const real_t* x, const real_t* w, std::size_t n) {
    const std::size_t blocked = n - n % 4;
    LanePartials lanes;
    accumulate_lanes(&x, 1, w, blocked, &lanes);
    return reduce_lanes(lanes, x + blocked, w + blocked, n - blocked);
}

LaneSums reduce_lanes(const LanePartials& lanes, const real_t* x_tail, const real_t* w_tail, std::size_t tail) {
    LaneSums out;
    out.sum = (lanes.sum[0] + lanes.sum[1]) + (lanes.sum[2] + lanes.sum[3]);
    out.sum_sq = (lanes.sum_sq[0] + lanes.sum_sq[1]) + (lanes.sum_sq[2] + lanes.sum_sq[3]);
    out.cross = (lanes.cross[0] + lanes.cross[1]) + (lanes.cross[2] + lanes.cross[3]);
    for (std::size_t i = 0; i < tail; ++i) {
        out.sum += x_tail[i];
        out.sum_sq = std::fmaf(x_tail[i], x_tail[i], out.sum_sq);
        out.cross = std::fmaf(x_tail[i], w_tail[i], out.cross);
    }
    return out;
}

bool all_equal(const real_t* values, std::size_t n) {
    return n == 0 || all_equal_to(values + 1, n - 1, values[0]);
}

bool all_equal_to(const real_t* values, std::size_t n, real_t first) {
    bool equal = true;
    for (std::size_t i = 0; i < n; ++i) {
        equal &= values[i] == first;
    }
    return equal;
}

std::size_t average_ranks(const SortedSamples& sorted, real_t* ranks) {
    const std::size_t n = sorted.size();
    std::size_t groups = 0;
    for (std::size_t first = 0; first < n;) {
        std::size_t last = first;
        while (last + 1 < n && sorted.key(last + 1) == sorted.key(first)) {
            ++last;
        }
        const real_t rank = static_cast<real_t>(static_cast<std::uint64_t>(first + last)) * 0.5f;
        for (std::size_t t = first; t <= last; ++t) {
            ranks[sorted.index(t)] = rank;
        }
        ++groups;
        first = last + 1;
    }
    return groups;
}

std::uint32_t effective_bin_count(int requested_bins, std::size_t n) {
    const int clamped = std::max(std::min(requested_bins, static_cast<int>(kMaxMutualInfoBins)), 2);
    std::uint32_t step = 2;
    for (const std::uint32_t candidate : {4u, 8u, 16u, 32u, 64u, kMaxMutualInfoBins}) {
        if (candidate <= static_cast<std::uint32_t>(clamped)) {
            step = candidate;
        }
    }
    // Fewer samples support fewer bins.
    const std::uint32_t cap = n < 128     ? 2
                              : n < 512   ? 4
                              : n < 2048  ? 8
                              : n < 8192  ? 16
                              : n < 32768 ? 32
                              : n < 73728 ? 64
                                          : kMaxMutualInfoBins;
    return std::min(step, cap);
}

namespace {

// Quantile binning as a walk over the sorted positions: calls code_at(t, c)
// for every sorted position t with its code c, in order. Returns false,
// calling nothing, when there are no samples or all values are equal.
template <class CodeAt>
bool walk_quantile_codes(const SortedSamples& sorted, int requested_bins, CodeAt code_at) {
    const std::size_t n = sorted.size();
    if (n == 0 || sorted.key(0) == sorted.key(n - 1)) {
        return false;
    }
    const std::uint32_t bins = effective_bin_count(requested_bins, n);
    // Counting stops as soon as the distinct values outnumber the bins.
    std::size_t distinct = 1;
    for (std::size_t t = 1; t < n && distinct <= bins; ++t) {
        distinct += sorted.key(t) != sorted.key(t - 1) ? 1 : 0;
    }
    if (distinct > bins) {
        // Equal-frequency bins by sorted position, code ⌊t·B/n⌋ (below B as
        // t < n); equal values may straddle a boundary, in sample order. Code c
        // starts at the first t with t·B ≥ c·n.
        std::size_t t = 0;
        for (std::uint32_t code = 0; code < bins; ++code) {
            const std::uint64_t next_start = ((std::uint64_t{code} + 1) * n + bins - 1) / bins;
            for (; t < next_start; ++t) {
                code_at(t, code);
            }
        }
    } else {
        std::uint32_t code = 0;
        for (std::size_t t = 0; t < n; ++t) {
            code += (t > 0 && sorted.key(t) != sorted.key(t - 1)) ? 1 : 0;
            code_at(t, code);
        }
    }
    return true;
}

}  // namespace

bool quantile_binning(const SortedSamples& sorted, int requested_bins, std::uint32_t* codes) {
    return walk_quantile_codes(sorted, requested_bins,
                               [&](std::size_t t, std::uint32_t code) { codes[sorted.index(t)] = code; });
}

CentredTarget centre_target(const real_t* values, std::size_t n, bool constant) {
    CentredTarget out = centre_values(values, n, constant);
    if (constant || positive_normal(out.centred_sum_sq)) {
        return out;
    }
    // The sums left the range (huge or tiny values): the same statistics of
    // the target scaled by a power of two, which no correlation can tell apart.
    std::vector<real_t> scaled(n);
    if (!scale_to_unit(values, n, scaled.data())) {
        return out;
    }
    return centre_values(scaled.data(), n, false);
}

std::optional<real_t> pearson_from_sums(std::size_t n, const LaneSums& sums, bool constant_column,
                                        const CentredTarget& target) {
    const real_t target_sum_sq = target.centred_sum_sq;
    if (n == 0 || !(target_sum_sq > 0.0f) || constant_column) {
        return 0.0f;
    }
    const real_t mean = sums.sum / static_cast<real_t>(n);
    const real_t sum_sq = std::fmaf(-sums.sum, mean, sums.sum_sq);
    const real_t cross = without_residual(sums.cross, mean, target.residual);
    if (keeps_precision(sum_sq, sums.sum_sq, lane_terms(n)) && correlation_in_range(target_sum_sq, sum_sq, cross)) {
        return correlation(target_sum_sq, sum_sq, cross);
    }
    return std::nullopt;
}

real_t pearson(const real_t* x, std::size_t n, const LaneSums& sums, bool constant_column, const CentredTarget& target,
               PearsonScratch& scratch) {
    if (const std::optional<real_t> r = pearson_from_sums(n, sums, constant_column, target)) {
        return *r;
    }
    const real_t target_sum_sq = target.centred_sum_sq;
    const CentredColumnSums column = centre_column(x, n, sums, target, scratch.centred);
    if (correlation_in_range(target_sum_sq, column.sum_sq, column.cross)) {
        return correlation(target_sum_sq, column.sum_sq, column.cross);
    }
    // Huge or tiny values: the column scaled to unit magnitude, and S and the
    // cross sum scaled by powers of two that bring S near 1, keep the sums in
    // range. A column or target that is not finite has no correlation.
    scratch.scaled.resize(n);
    if (!positive_normal(target_sum_sq) || !scale_to_unit(x, n, scratch.scaled.data())) {
        return 0.0f;
    }
    const real_t* scaled = scratch.scaled.data();
    const LaneSums scaled_sums = four_lane_sums(scaled, target.centred.data(), n);
    const CentredColumnSums unit = centre_column(scaled, n, scaled_sums, target, scratch.centred);
    const int half_exponent = std::ilogb(target_sum_sq) / 2;
    return correlation(std::ldexp(target_sum_sq, -2 * half_exponent), unit.sum_sq,
                       std::ldexp(unit.cross, -half_exponent));
}

real_t spearman(const real_t* ranks, std::size_t n, const SequentialSums& sums, bool constant_column,
                const CentredTarget& target_ranks) {
    if (n == 0 || !(target_ranks.centred_sum_sq > 0.0f) || constant_column) {
        return 0.0f;
    }
    const real_t* target = target_ranks.centred.data();
    const real_t mean = sums.sum / static_cast<real_t>(n);
    real_t column_sum_sq = std::fmaf(-sums.sum, mean, sums.sum_sq);
    real_t cross = without_residual(sums.cross, mean, target_ranks.residual);
    // Ranks keep their mean within a few spreads of zero: the fixed share suffices.
    if (!keeps_fixed_share(column_sum_sq, sums.sum_sq)) {
        real_t centred_sum = 0.0f;
        column_sum_sq = 0.0f;
        cross = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            const real_t centred = ranks[i] - mean;
            centred_sum += centred;
            column_sum_sq = std::fmaf(centred, centred, column_sum_sq);
            cross = std::fmaf(centred, target[i], cross);
        }
        cross = without_residual(cross, centred_sum / static_cast<real_t>(n), target_ranks.residual);
    }
    return correlation(target_ranks.centred_sum_sq, column_sum_sq, cross);
}

MutualInfoTables::MutualInfoTables(std::uint32_t bins, const std::uint32_t* y_codes, std::size_t n)
    : bins_(bins), joint_(static_cast<std::size_t>(bins) * bins), x_counts_(bins), y_counts_(bins) {
    if (bins == 0) {
        return;
    }
    y_codes_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        y_codes_[i] = static_cast<PackedCode>(y_codes[i]);
        ++y_counts_[y_codes[i]];
    }
    y_occupied_ = occupied_bins(y_counts_);
}

real_t MutualInfoTables::mutual_information(const SortedSamples& sorted, int requested_bins) {
    std::fill(joint_.begin(), joint_.end(), 0u);
    // Counts do not depend on the order they are taken in: the column's codes
    // are counted as the sorted walk produces them, and its margin is summed
    // from the joint table rather than incremented per sample, where equal
    // consecutive codes would chain the increments.
    const std::size_t bins = bins_;
    std::uint32_t* joint = joint_.data();
    const PackedCode* y_codes = y_codes_.data();
    const bool valid = walk_quantile_codes(sorted, requested_bins, [&](std::size_t t, std::uint32_t code) {
        ++joint[code * bins + y_codes[sorted.index(t)]];
    });
    if (!valid) {
        return 0.0f;  // a constant column has no codes
    }
    for (std::uint32_t a = 0; a < bins_; ++a) {
        const auto row = joint_.begin() + static_cast<std::ptrdiff_t>(a) * bins_;
        x_counts_[a] = std::accumulate(row, row + bins_, std::uint32_t{0});
    }
    const std::size_t n = sorted.size();
    const std::size_t x_occupied = occupied_bins(x_counts_);
    const std::size_t y_occupied = y_occupied_;
    if (x_occupied <= 1 || y_occupied <= 1) {
        return 0.0f;
    }

    const real_t nf = static_cast<real_t>(n);
    const real_t inv = 1.0f / nf;
    real_t mi = 0.0f;
    for (std::uint32_t a = 0; a < bins_; ++a) {
        const real_t px = inv * float_count(x_counts_[a]);
        for (std::uint32_t b = 0; b < bins_; ++b) {
            const std::uint32_t count = joint_[static_cast<std::size_t>(a) * bins_ + b];
            if (count == 0) {
                continue;
            }
            const real_t joint = float_count(count);
            const real_t den = px * (inv * float_count(y_counts_[b]));
            if (den > 0.0f) {
                const real_t p = inv * joint;
                const real_t q = p / den;
                // The logarithm term alone is taken in double precision.
                mi += static_cast<real_t>(std::log(static_cast<double>(q)) * static_cast<double>(p));
            }
        }
    }
    // Miller–Madow: the plug-in estimate is biased upwards by (kx − 1)(ky − 1) / 2n.
    const real_t correction = static_cast<real_t>((y_occupied - 1) * (x_occupied - 1));
    mi = mi - correction / (nf + nf);
    return std::max(mi, 0.0f);
}

}  // namespace korvan
