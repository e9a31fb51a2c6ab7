#include "groups.h"

#include <algorithm>
#include <numeric>

namespace korvan {

namespace {

// One number per category of the candidate's column (or pair of columns).
std::int64_t category_key(const CodesView& codes, const GroupCandidate& candidate, std::size_t row) {
    const std::int64_t* at = codes.codes + row * codes.cols;
    const std::int64_t first = at[candidate.group];
    if (candidate.second < 0) {
        return first;
    }
    return first * codes.levels[candidate.second] + at[candidate.second];
}

// The rows' categories as dense ids 0..keys.size()-1, in ascending order of their keys.
struct Grouping {
    std::vector<std::int32_t> id;
    std::vector<std::int64_t> keys;
    std::vector<double> count;
};

Grouping group_rows(const CodesView& codes, const GroupCandidate& candidate) {
    const std::size_t n = codes.rows;
    std::vector<std::int64_t> row_key(n);
    std::int64_t largest = 0;
    for (std::size_t i = 0; i < n; ++i) {
        row_key[i] = category_key(codes, candidate, i);
        largest = std::max(largest, row_key[i]);
    }
    Grouping out;
    out.id.resize(n);
    // Keys are dense for one column and usually for a pair: a slot per key is then O(n);
    // sparse pairs of many-level columns are sorted instead.
    if (static_cast<std::uint64_t>(largest) <= 4 * static_cast<std::uint64_t>(n) + 1024) {
        std::vector<std::int32_t> slot(static_cast<std::size_t>(largest) + 1, -1);
        for (const std::int64_t key : row_key) {
            slot[static_cast<std::size_t>(key)] = 0;
        }
        for (std::size_t key = 0; key < slot.size(); ++key) {
            if (slot[key] == 0) {
                slot[key] = static_cast<std::int32_t>(out.keys.size());
                out.keys.push_back(static_cast<std::int64_t>(key));
            }
        }
        for (std::size_t i = 0; i < n; ++i) {
            out.id[i] = slot[static_cast<std::size_t>(row_key[i])];
        }
    } else {
        out.keys = row_key;
        std::sort(out.keys.begin(), out.keys.end());
        out.keys.erase(std::unique(out.keys.begin(), out.keys.end()), out.keys.end());
        for (std::size_t i = 0; i < n; ++i) {
            out.id[i] = static_cast<std::int32_t>(std::lower_bound(out.keys.begin(), out.keys.end(), row_key[i]) -
                                                  out.keys.begin());
        }
    }
    out.count.assign(out.keys.size(), 0.0);
    for (const std::int32_t g : out.id) {
        out.count[static_cast<std::size_t>(g)] += 1.0;
    }
    return out;
}

std::vector<double> group_sums(const Grouping& grouping, const double* values) {
    std::vector<double> sums(grouping.keys.size(), 0.0);
    for (std::size_t i = 0; i < grouping.id.size(); ++i) {
        sums[static_cast<std::size_t>(grouping.id[i])] += values[i];
    }
    return sums;
}

double mean_of(const double* values, std::size_t n) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        sum += values[i];
    }
    return n == 0 ? 0.0 : sum / static_cast<double>(n);
}

double smoothed(double sum, double count, double prior, double prior_weight) {
    return (sum + prior_weight * prior) / (count + prior_weight);
}

// The mid-rank share of value among a category's ascending values: below it,
// plus half of those equal to it, over all of them.
double rank_share(const double* begin, const double* end, double value) {
    const double* low = std::lower_bound(begin, end, value);
    const double* high = std::upper_bound(low, end, value);
    const auto below = static_cast<double>(low - begin);
    const auto equal = static_cast<double>(high - low);
    return (below + 0.5 * equal) / static_cast<double>(end - begin);
}

// Per row of `rows` values (row-major, `folds` per row), the sum of the other folds' values:
// the folds before and after, summed apart, so that no fold's own values reach its sum even
// by rounding.
std::vector<double> other_folds(const std::vector<double>& by_fold, std::size_t rows, std::size_t folds) {
    std::vector<double> out(rows * folds);
    for (std::size_t r = 0; r < rows; ++r) {
        const double* in = by_fold.data() + r * folds;
        double* rest = out.data() + r * folds;
        double before = 0.0;
        for (std::size_t f = 0; f < folds; ++f) {
            rest[f] = before;
            before += in[f];
        }
        double after = 0.0;
        for (std::size_t f = folds; f-- > 0;) {
            rest[f] += after;
            after += in[f];
        }
    }
    return out;
}

GroupTable table_of(const Grouping& grouping, GroupStatistic statistic, const double* values, double prior_weight,
                    std::optional<double> prior = std::nullopt) {
    const std::size_t n = grouping.id.size();
    GroupTable table;
    table.keys = grouping.keys;
    table.values.resize(grouping.keys.size());
    switch (statistic) {
        case GroupStatistic::Frequency:
            for (std::size_t g = 0; g < grouping.keys.size(); ++g) {
                table.values[g] = grouping.count[g] / static_cast<double>(n);
            }
            table.unseen = 0.0;
            break;
        case GroupStatistic::TargetMean: {
            const std::vector<double> sums = group_sums(grouping, values);
            table.unseen = prior ? *prior : mean_of(values, n);
            for (std::size_t g = 0; g < grouping.keys.size(); ++g) {
                table.values[g] = smoothed(sums[g], grouping.count[g], table.unseen, prior_weight);
            }
            break;
        }
        case GroupStatistic::Mean:
        case GroupStatistic::Deviation:
        case GroupStatistic::Rank: {
            // A category's mean is shrunk towards the feature's mean as a target mean is
            // towards the prior, so that a category of a few rows does not restate them.
            const std::vector<double> sums = group_sums(grouping, values);
            const double mean = mean_of(values, n);
            for (std::size_t g = 0; g < grouping.keys.size(); ++g) {
                table.values[g] = smoothed(sums[g], grouping.count[g], mean, prior_weight);
            }
            table.unseen = statistic == GroupStatistic::Rank ? 0.5 : mean;
            if (statistic == GroupStatistic::Rank) {
                // Rows bucketed by category, each bucket ascending.
                table.offsets.assign(grouping.keys.size() + 1, 0);
                for (std::size_t g = 0; g < grouping.keys.size(); ++g) {
                    table.offsets[g + 1] = table.offsets[g] + static_cast<std::int64_t>(grouping.count[g]);
                }
                table.sorted.resize(n);
                std::vector<std::int64_t> next(table.offsets.begin(), table.offsets.end() - 1);
                for (std::size_t i = 0; i < n; ++i) {
                    table.sorted[static_cast<std::size_t>(next[static_cast<std::size_t>(grouping.id[i])]++)] =
                        values[i];
                }
                for (std::size_t g = 0; g < grouping.keys.size(); ++g) {
                    std::sort(table.sorted.begin() + table.offsets[g], table.sorted.begin() + table.offsets[g + 1]);
                }
            }
            break;
        }
    }
    return table;
}

// Each row's mid-rank share within its category, as rank_share gives it from the category's
// sorted values, from the rows walked in ascending order of their values: ties, a run of
// equal values, count half within each category.
void rank_in_order(const Grouping& grouping, const double* values, const std::uint32_t* order, double* out) {
    const std::size_t n = grouping.id.size();
    std::vector<double> below(grouping.keys.size(), 0.0), equal(grouping.keys.size(), 0.0);
    for (std::size_t start = 0, end = 0; start < n; start = end) {
        const double value = values[order[start]];
        for (end = start; end < n && values[order[end]] == value; ++end) {
            equal[static_cast<std::size_t>(grouping.id[order[end]])] += 1.0;
        }
        for (std::size_t k = start; k < end; ++k) {
            const auto g = static_cast<std::size_t>(grouping.id[order[k]]);
            out[order[k]] = (below[g] + 0.5 * equal[g]) / grouping.count[g];
        }
        for (std::size_t k = start; k < end; ++k) {
            const auto g = static_cast<std::size_t>(grouping.id[order[k]]);
            below[g] += equal[g];
            equal[g] = 0.0;
        }
    }
}

}  // namespace

GroupTable learn_group_table(const CodesView& codes, const GroupCandidate& candidate, const double* values,
                             double prior_weight, std::optional<double> prior) {
    return table_of(group_rows(codes, candidate), candidate.statistic, values, prior_weight, prior);
}

void group_column(const CodesView& codes, const GroupCandidate& candidate, const GroupTable& table,
                  const double* feature, double* out) {
    for (std::size_t i = 0; i < codes.rows; ++i) {
        const std::int64_t key = category_key(codes, candidate, i);
        const auto found = std::lower_bound(table.keys.begin(), table.keys.end(), key);
        const bool seen = found != table.keys.end() && *found == key;
        const auto g = static_cast<std::size_t>(found - table.keys.begin());
        switch (candidate.statistic) {
            case GroupStatistic::Frequency:
            case GroupStatistic::TargetMean:
            case GroupStatistic::Mean:
                out[i] = seen ? table.values[g] : table.unseen;
                break;
            case GroupStatistic::Deviation:
                out[i] = feature[i] - (seen ? table.values[g] : table.unseen);
                break;
            case GroupStatistic::Rank:
                out[i] = seen ? rank_share(table.sorted.data() + table.offsets[g],
                                           table.sorted.data() + table.offsets[g + 1], feature[i])
                              : table.unseen;
                break;
        }
    }
}

void cross_fitted_target_means(const CodesView& codes, const GroupCandidate& candidate, const double* target,
                               const std::int32_t* fold, std::size_t folds, double prior_weight,
                               std::optional<double> prior, double* out) {
    const Grouping grouping = group_rows(codes, candidate);
    const std::size_t n = codes.rows;
    const std::size_t groups = grouping.keys.size();
    // Sums and counts per category and fold, and per fold.
    std::vector<double> sum(groups * folds, 0.0), count(groups * folds, 0.0), fold_sum(folds, 0.0),
        fold_count(folds, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const auto f = static_cast<std::size_t>(fold[i]);
        const std::size_t slot = static_cast<std::size_t>(grouping.id[i]) * folds + f;
        sum[slot] += target[i];
        count[slot] += 1.0;
        fold_sum[f] += target[i];
        fold_count[f] += 1.0;
    }
    const std::vector<double> rest_sum = other_folds(sum, groups, folds);
    const std::vector<double> rest_count = other_folds(count, groups, folds);
    const std::vector<double> total_sum = other_folds(fold_sum, 1, folds);
    const std::vector<double> total_count = other_folds(fold_count, 1, folds);
    std::vector<double> fold_prior(folds);
    for (std::size_t f = 0; f < folds; ++f) {
        // A fold of every row has no other rows: the mean of all.
        fold_prior[f] = prior                ? *prior
                        : total_count[f] > 0 ? total_sum[f] / total_count[f]
                                             : fold_sum[f] / fold_count[f];
    }
    for (std::size_t i = 0; i < n; ++i) {
        const auto f = static_cast<std::size_t>(fold[i]);
        const std::size_t slot = static_cast<std::size_t>(grouping.id[i]) * folds + f;
        out[i] = smoothed(rest_sum[slot], rest_count[slot], fold_prior[f], prior_weight);
    }
}

std::vector<std::uint32_t> ascending_order(const double* values, std::size_t n) {
    std::vector<std::uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0U);
    std::stable_sort(order.begin(), order.end(),
                     [values](std::uint32_t a, std::uint32_t b) { return values[a] < values[b]; });
    return order;
}

void training_group_column(const CodesView& codes, const GroupCandidate& candidate, const double* values,
                           const std::uint32_t* order, const std::int32_t* fold, std::size_t folds, double prior_weight,
                           std::optional<double> prior, double* out) {
    if (candidate.statistic == GroupStatistic::TargetMean) {
        cross_fitted_target_means(codes, candidate, values, fold, folds, prior_weight, prior, out);
        return;
    }
    // A row's own feature value is in its category's statistics, as it is constant over the
    // category on new rows too: a value without the row would vary with the row's own value
    // within the category, which new rows' never do. The rows' categories are known here, so
    // the table is read by category, not searched.
    const Grouping grouping = group_rows(codes, candidate);
    if (candidate.statistic == GroupStatistic::Rank) {
        rank_in_order(grouping, values, order, out);
        return;
    }
    const GroupTable table = table_of(grouping, candidate.statistic, values, prior_weight);
    for (std::size_t i = 0; i < codes.rows; ++i) {
        const double value = table.values[static_cast<std::size_t>(grouping.id[i])];
        out[i] = candidate.statistic == GroupStatistic::Deviation ? values[i] - value : value;
    }
}

}  // namespace korvan
