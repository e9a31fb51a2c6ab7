// Metric kernels of the scoring core: single precision throughout, every
// rounding where it is written. Degenerate inputs give 0.0, never an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "buffers.h"
#include "lane_partials.h"
#include "rank_sort.h"

namespace korvan {

// Sums of x, of x * x and of x * w over four lanes: lane l takes samples
// 4k + l with fused square and cross terms, the lanes are reduced as
// (l0 + l1) + (l2 + l3), then the n mod 4 tail is added in order.
struct LaneSums {
    real_t sum = 0.0f;
    real_t sum_sq = 0.0f;
    real_t cross = 0.0f;
};
LaneSums four_lane_sums(const real_t* x, const real_t* w, std::size_t n);

// The last steps of four_lane_sums for lanes accumulated elsewhere: the
// reduction, then the tail samples x[0..tail) against w[0..tail).
LaneSums reduce_lanes(const LanePartials& lanes, const real_t* x_tail, const real_t* w_tail, std::size_t tail);

// IEEE equality of every value with the first (so -0.0 equals 0.0).
bool all_equal(const real_t* values, std::size_t n);

// Whether every value equals `first` (IEEE equality), read without an early
// exit so that it vectorises; a column is checked block by block with it.
bool all_equal_to(const real_t* values, std::size_t n, real_t first);

// 0-based ranks, tie groups sharing the mean of their first and last sorted
// position; returns the number of tie groups (distinct values).
std::size_t average_ranks(const SortedSamples& sorted, real_t* ranks);

// The most bins mutual information uses, and the default request.
inline constexpr std::uint32_t kMaxMutualInfoBins = 96;

// Bin count used by mutual information for a requested count and n samples.
std::uint32_t effective_bin_count(int requested_bins, std::size_t n);

// Quantile codes in [0, B): equal-frequency bins by sorted position when
// there are more distinct values than bins, else the rank of the distinct
// value. Returns false, writing nothing, when there are no samples or all
// values are equal.
bool quantile_binning(const SortedSamples& sorted, int requested_bins, std::uint32_t* codes);

// A target's centred values and centred sum of squares S, prepared once per
// scoring call (from y for Pearson and R², from y's ranks for Spearman).
// Where the mean had to be rounded from double precision, the centred values
// keep that rounding as a common offset: their sum is the residual, which S
// leaves out and cross sums take out; it is 0 otherwise.
struct CentredTarget {
    std::vector<real_t> centred;
    real_t centred_sum_sq = 0.0f;
    real_t residual = 0.0f;
};

// S is the one-pass Σv² − (Σv)·mean, with the first 4⌊n/4⌋ squares rounded
// and the rest fused, and the mean the sequential sum over n where that is
// accurate (else the rounded double-precision mean, and S from the centred
// values). A constant target gets S = 0, centred on exactly its value, and
// an S that lost its precision to cancellation is recomputed from the
// centred values. When S is
// not finite or not a normal number (huge or tiny values), both are computed
// on the values scaled by the power of two that brings them to unit
// magnitude; correlations do not change with the target's scale.
CentredTarget centre_target(const real_t* values, std::size_t n, bool constant);

// Working storage of the Pearson kernel, reused from column to column.
struct PearsonScratch {
    std::vector<real_t> centred;
    std::vector<real_t> scaled;
};

// Pearson r from a column's four-lane sums against the centred target (raw x
// against centred y), when the sums alone give it: nothing when the one-pass
// sums cancel or leave the normal range and the column itself is needed.
// Correlations are clamped to [-1, 1].
std::optional<real_t> pearson_from_sums(std::size_t n, const LaneSums& sums, bool constant_column,
                                        const CentredTarget& target);

// Pearson r of column x from its four-lane sums; the centred column is
// recomputed when the one-pass sums cancel, centred on the rounded
// double-precision mean where the single-precision one is not accurate (the
// offset that rounding leaves is then taken out of the centred sums). Where
// the sums or the product of
// the sums of squares leave the normal range, r is computed on the column
// scaled by a power of two; a column or target that is not finite then gives
// 0.0.
real_t pearson(const real_t* x, std::size_t n, const LaneSums& sums, bool constant_column, const CentredTarget& target,
               PearsonScratch& scratch);

// Spearman ρ from the column's ranks and their sequential sums against the
// target's centred ranks; constant_column when all ranks are tied.
real_t spearman(const real_t* ranks, std::size_t n, const SequentialSums& sums, bool constant_column,
                const CentredTarget& target_ranks);

// Contingency tables of B × B and B + B counts, sized once and cleared for
// every column. Counts are integers; the single-precision count they stand
// for is the integer capped at 2^24, where adding 1.0f stops changing it.
class MutualInfoTables {
public:
    // Tables for B bins (none when B is 0) against the target's codes in
    // [0, B), which are copied in bytes (B is at most kMaxMutualInfoBins) so that the
    // column's random reads of them stay in cache; their counts are taken
    // once here.
    MutualInfoTables(std::uint32_t bins, const std::uint32_t* y_codes, std::size_t n);

    // Mutual information in nats of the column whose samples are sorted
    // (binned as quantile_binning does with the requested bins, which must
    // give the tables' B) against the target's codes, with the Miller–Madow
    // correction; never negative. A constant column gives 0.0.
    real_t mutual_information(const SortedSamples& sorted, int requested_bins);

private:
    std::uint32_t bins_;
    std::vector<std::uint32_t> joint_;
    std::vector<std::uint32_t> x_counts_;
    std::vector<std::uint32_t> y_counts_;
    std::size_t y_occupied_ = 0;  // the target's occupied bins, the same for every column
    using PackedCode = std::uint8_t;
    static_assert(kMaxMutualInfoBins - 1 <= std::numeric_limits<PackedCode>::max(),
                  "every bin code fits the packed target codes");
    std::vector<PackedCode> y_codes_;
};

}  // namespace korvan
