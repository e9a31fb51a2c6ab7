/*
 * Scores feature combinations against one target. Construction derives from the target only what
 * the requested metrics need: centred values, centred ranks or bin codes. score then walks the
 * combinations in chunks of 64; column_sums gathers a chunk's Pearson sums block by block, and
 * score_group turns them into metric values for up to four combinations at a time, taking ranks
 * and mutual information from one sort per combination. Both share a Workspace whose sums are
 * indexed from the start of the chunk, so column_sums must run for a chunk before its groups are
 * scored.
 */
#include "scoring.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace korvan {

namespace {

// The Pearson sums of a chunk of combinations are accumulated side by side,
// block of samples by block: the chunk's features are read from memory once
// per block and stay cached for every combination that shares them, and the
// lane chains of a group of combinations overlap (a group's column blocks
// fit the first-level cache). The rank sums of a group overlap likewise.
constexpr std::size_t chunk_combos = 64;
constexpr std::size_t group_combos = 4;
// A multiple of four, so that every block starts at a sample index divisible by four and the lanes
// line up from block to block.
constexpr std::size_t block_samples = 1024;

}  // namespace

// Per-call working storage, reused from combination to combination.
struct ComboScorer::Workspace {
    // Ranks get one slice of n per group member, because the rank sums run only after the whole
    // group has been ranked.
    Workspace(std::size_t n, bool ranks_needed, std::uint32_t bins, const std::uint32_t* y_codes)
        : column(n), ranks(ranks_needed ? group_combos * n : 0), tables(bins, y_codes, n) {}

    std::vector<real_t> column;
    PearsonScratch pearson;
    SortedSamples sorted;
    std::vector<real_t> ranks;
    MutualInfoTables tables;
    // Pearson sums of the current chunk.
    std::vector<real_t> blocks = std::vector<real_t>(group_combos * block_samples);
    std::vector<LanePartials> lanes;
    std::vector<LaneSums> sums;
    std::vector<real_t> first;
    // Non-zero while every sample compared so far equals the combination's entry in first.
    std::vector<char> constant;
};

ComboScorer::ComboScorer(const Matrix& X, const Vector& y, std::vector<MetricId> metrics, int mi_bins)
    : X_(X), metrics_(std::move(metrics)), mi_bins_(mi_bins) {
    bool needs_mutual_info = false;
    for (const MetricId id : metrics_) {
        // R2 is the square of the Pearson value, so either metric asks for the same sums.
        needs_pearson_ |= id == MetricId::Pearson || id == MetricId::R2;
        needs_spearman_ |= id == MetricId::Spearman;
        needs_mutual_info |= id == MetricId::MutualInfo;
    }
    const real_t* values = y.values.data();
    const std::size_t n = y.values.size();
    if (needs_pearson_) {
        target_ = centre_target(values, n, all_equal(values, n));
    }
    if (needs_spearman_ || needs_mutual_info) {
        SortedSamples sorted;
        sorted.sort(values, n);
        if (needs_spearman_) {
            std::vector<real_t> ranks(n);
            const std::size_t distinct = average_ranks(sorted, ranks.data());
            target_ranks_ = centre_target(ranks.data(), n, distinct <= 1);
        }
        if (needs_mutual_info) {
            target_codes_.resize(n);
            // Without usable bins or with a single bin this stays false, and score_group leaves
            // mutual information at 0.0.
            mutual_info_possible_ = quantile_binning(sorted, mi_bins_, target_codes_.data()) && mi_bins_ > 1;
        }
    }
}

std::vector<real_t> ComboScorer::score(const PackedCombos& combos, const Checkpoint& checkpoint) const {
    const std::size_t n = X_.n_samples;
    std::vector<real_t> results(combos.size() * metrics_.size());
    if (!needs_pearson_ && !needs_spearman_ && !mutual_info_possible_) {
        return results;  // no metric can be other than 0.0
    }
    Workspace workspace(n, needs_spearman_, mutual_info_possible_ ? effective_bin_count(mi_bins_, n) : 0,
                        target_codes_.data());
    const UsedColumns used(X_, combos, nullptr, checkpoint);
    // With 66 combinations the chunks are [0, 64) and [64, 66), and the second holds one group of
    // two.
    for (std::size_t begin = 0; begin < combos.size(); begin += chunk_combos) {
        const std::size_t end = std::min(begin + chunk_combos, combos.size());
        if (needs_pearson_) {
            column_sums(used, begin, end, workspace, checkpoint);
        }
        for (std::size_t first = begin; first < end; first += group_combos) {
            checkpoint();
            score_group(used, first, std::min(first + group_combos, end), begin, workspace, results.data());
        }
    }
    return results;
}

void ComboScorer::column_sums(const UsedColumns& used, std::size_t begin, std::size_t end, Workspace& workspace,
                              const Checkpoint& checkpoint) const {
    const std::size_t n = X_.n_samples;
    // The lanes take whole groups of four samples and the tail takes the rest: for n = 1030,
    // blocked is 1028, the blocks are [0, 1024) and [1024, 1028), and two samples remain.
    const std::size_t blocked = n - n % 4;
    const std::size_t count = end - begin;
    const real_t* target = target_.centred.data();
    // Lanes and flags are reset because the workspace still holds those of the previous chunk.
    workspace.lanes.assign(count, LanePartials{});
    workspace.sums.resize(count);
    workspace.first.resize(count);
    workspace.constant.assign(count, 1);
    if (n == 0) {
        return;
    }
    real_t* blocks = workspace.blocks.data();
    for (std::size_t c = 0; c < count; ++c) {
        // The value is copied out at once, since the next call is given the same buffer.
        workspace.first[c] = used.block(begin + c, 0, 1, blocks)[0];
    }
    // The first sample is the one the others are compared with.
    const auto check_constant = [&](std::size_t c, const real_t* values, std::size_t first, std::size_t length) {
        // Sample 0 is not compared with itself. With n = 1 the tail has length 1 and skip is 1, so
        // nothing is compared and the column counts as constant.
        const std::size_t skip = first == 0 ? 1 : 0;
        if (workspace.constant[c] && length > skip) {
            workspace.constant[c] = all_equal_to(values + skip, length - skip, workspace.first[c]);
        }
    };
    for (std::size_t first = 0; first < blocked; first += block_samples) {
        checkpoint();
        const std::size_t length = std::min(block_samples, blocked - first);
        for (std::size_t group = 0; group < count; group += group_combos) {
            const std::size_t members = std::min(group_combos, count - group);
            const real_t* columns[group_combos];
            for (std::size_t m = 0; m < members; ++m) {
                const std::size_t c = group + m;
                // Each member has its own slice of the buffer, as accumulate_lanes reads the
                // columns of the whole group together.
                columns[m] = used.block(begin + c, first, length, blocks + m * block_samples);
                check_constant(c, columns[m], first, length);
            }
            accumulate_lanes(columns, members, target + first, length, workspace.lanes.data() + group);
        }
    }
    for (std::size_t c = 0; c < count; ++c) {
        // The tail has zero to three samples. When n is below four no block has run, so it starts
        // at sample 0 and check_constant skips that one here.
        const real_t* tail = used.block(begin + c, blocked, n - blocked, blocks);
        check_constant(c, tail, blocked, n - blocked);
        workspace.sums[c] = reduce_lanes(workspace.lanes[c], tail, target + blocked, n - blocked);
    }
}

// Works in two passes: the first finds each member's Pearson value, ranks and mutual information,
// the second writes the rows once the rank sums of the group are known.
void ComboScorer::score_group(const UsedColumns& used, std::size_t first, std::size_t end, std::size_t chunk_begin,
                              Workspace& workspace, real_t* rows) const {
    const std::size_t n = X_.n_samples;
    const std::size_t members = end - first;
    real_t r[group_combos] = {};
    real_t mi[group_combos] = {};
    const real_t* ranks[group_combos] = {};
    bool tied[group_combos] = {};
    for (std::size_t m = 0; m < members; ++m) {
        const std::size_t k = first + m;
        bool built = false;
        bool scaled = false;
        // The whole column is built only when a kernel needs more than the sums.
        const auto column = [&]() {
            // Built at most once per member. The buffer is shared by the group, so whatever is
            // needed from a column must be taken before the next member starts.
            if (!built) {
                scaled = used.scoring_column(k, workspace.column.data());
                built = true;
            }
            return workspace.column.data();
        };
        if (needs_pearson_) {
            LaneSums sums = workspace.sums[k - chunk_begin];
            bool constant = workspace.constant[k - chunk_begin] != 0;
            // A product that overflows shows in the sums; its column is then
            // scaled, and its sums are those of the scaled column.
            if (!std::isfinite(sums.sum_sq)) {
                // This call has to come before the test of scaled, which is set only when the
                // column is built. If no scaling took place, the sums from column_sums are kept.
                const real_t* values = column();
                if (scaled) {
                    sums = four_lane_sums(values, target_.centred.data(), n);
                    constant = all_equal(values, n);
                }
            }
            // An empty result means that the sums alone do not settle the value, and pearson then
            // works from the full column.
            if (const std::optional<real_t> from_sums = pearson_from_sums(n, sums, constant, target_)) {
                r[m] = *from_sums;
            } else {
                r[m] = pearson(column(), n, sums, constant, target_, workspace.pearson);
            }
        }
        if (needs_spearman_ || mutual_info_possible_) {
            workspace.sorted.sort(column(), n);  // one sort serves both ranks and bins
        }
        if (needs_spearman_) {
            // Ranks go to the member's own slice, since the sort result is overwritten by the next
            // member.
            real_t* column_ranks = workspace.ranks.data() + m * n;
            tied[m] = average_ranks(workspace.sorted, column_ranks) <= 1;
            ranks[m] = column_ranks;
        }
        if (mutual_info_possible_) {
            mi[m] = workspace.tables.mutual_information(workspace.sorted, mi_bins_);
        }
    }
    // The rank sums of the group run side by side.
    SequentialSums rank_sums[group_combos];
    if (needs_spearman_) {
        sequential_sums(ranks, members, target_ranks_.centred.data(), n, rank_sums);
    }
    for (std::size_t m = 0; m < members; ++m) {
        const real_t rho = needs_spearman_ ? spearman(ranks[m], n, rank_sums[m], tied[m], target_ranks_) : 0.0f;
        // Rows are placed by position in the whole call, not in the chunk: with three metrics,
        // combination 5 fills values 15 to 17.
        real_t* row = rows + (first + m) * metrics_.size();
        for (std::size_t p = 0; p < metrics_.size(); ++p) {
            switch (metrics_[p]) {
                case MetricId::Pearson:
                    row[p] = r[m];
                    break;
                case MetricId::Spearman:
                    row[p] = rho;
                    break;
                case MetricId::MutualInfo:
                    row[p] = mi[m];
                    break;
                case MetricId::R2:
                    row[p] = r[m] * r[m];
                    break;
            }
        }
    }
}

}  // namespace korvan
