// Columns of category groups: a category's share of the rows, the smoothed
// mean of a target within the category of one column or of two combined, and
// a number's smoothed mean, deviation from that mean, or rank within its
// category. Each is learned as a table per category, which the training rows
// and new rows read alike; only a target's means on the training rows come from
// the other folds' rows, so that no row sees its own target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace korvan {

// The codes are the positions the Python side names.
enum class GroupStatistic : std::uint8_t { Frequency, TargetMean, Mean, Deviation, Rank };
inline constexpr std::size_t group_statistic_count = 5;

// A row-major matrix of category codes held elsewhere: column g of row i is
// codes[i * cols + g], in [0, levels[g]).
struct CodesView {
    const std::int64_t* codes = nullptr;
    const std::int64_t* levels = nullptr;
    std::size_t rows = 0;
    std::size_t cols = 0;
};

// The statistic of the category of column `group` (combined with that of
// column `second` when second >= 0), over a feature (Mean, Deviation, Rank) or
// over one output of the target (TargetMean).
struct GroupCandidate {
    GroupStatistic statistic = GroupStatistic::Frequency;
    std::int64_t group = 0;
    std::int64_t second = -1;
    std::int64_t feature = -1;
    std::int64_t output = -1;
};

// What fit learns of one candidate, per category seen in fit (keys ascending).
struct GroupTable {
    std::vector<std::int64_t> keys;
    // The category's share of the rows, its smoothed target mean, or its mean of the feature.
    std::vector<double> values;
    // A category not seen in fit: share 0, the prior, the feature's mean, or rank 1/2.
    double unseen = 0.0;
    // Rank: the category's training values of the feature, ascending, at
    // sorted[offsets[k]] .. sorted[offsets[k + 1]].
    std::vector<std::int64_t> offsets;
    std::vector<double> sorted;
};

// `values` holds one value per row: the feature (Mean, Deviation, Rank), the
// target's output (TargetMean) or nothing (Frequency, null). A category's mean
// of either is (sum + prior_weight * prior) / (count + prior_weight), the prior
// being the mean over every row, or for a target mean the given one.
GroupTable learn_group_table(const CodesView& codes, const GroupCandidate& candidate, const double* values,
                             double prior_weight, std::optional<double> prior = std::nullopt);

// The candidate's column over the rows of codes from a learned table;
// `feature` holds the rows' values of the feature (Deviation, Rank) or null.
void group_column(const CodesView& codes, const GroupCandidate& candidate, const GroupTable& table,
                  const double* feature, double* out);

// TargetMean over the training rows: each row of fold f from the rows of the
// other folds, blended with the given prior or else with the mean of those
// rows (a fold of every row takes the mean of all).
void cross_fitted_target_means(const CodesView& codes, const GroupCandidate& candidate, const double* target,
                               const std::int32_t* fold, std::size_t folds, double prior_weight,
                               std::optional<double> prior, double* out);

// The rows' positions in ascending order of their values (ties in row order).
std::vector<std::uint32_t> ascending_order(const double* values, std::size_t n);

// The column of the candidate over the training rows themselves: cross-fitted
// for a target mean (no row sees its own target), else the values of the table
// the rows learn, as new rows read it. `order` is the ascending order of a
// Rank's feature values (else unused).
void training_group_column(const CodesView& codes, const GroupCandidate& candidate, const double* values,
                           const std::uint32_t* order, const std::int32_t* fold, std::size_t folds, double prior_weight,
                           std::optional<double> prior, double* out);

}  // namespace korvan
