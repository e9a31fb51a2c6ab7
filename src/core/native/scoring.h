// Scoring of many combinations against one target, free of Python so that
// it can run without the interpreter lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "buffers.h"
#include "checkpoint.h"
#include "combos.h"
#include "kernels.h"

namespace korvan {

enum class MetricId : std::uint32_t { Pearson = 0, Spearman = 1, MutualInfo = 2, R2 = 3 };

class ComboScorer {
public:
    // Prepares the target statistics that the metric list needs. X must
    // outlive the scorer; y is not kept.
    ComboScorer(const Matrix& X, const Vector& y, std::vector<MetricId> metrics, int mi_bins);

    // One row per combination, one value per metric id in list order,
    // row-major. Combination indices must already be checked against X. The
    // checkpoint is called between pieces of work.
    std::vector<real_t> score(const PackedCombos& combos, const Checkpoint& checkpoint) const;

private:
    struct Workspace;
    void column_sums(const UsedColumns& used, std::size_t begin, std::size_t end, Workspace& workspace,
                     const Checkpoint& checkpoint) const;
    // Scores combinations [first, end) of a chunk starting at chunk_begin into their rows.
    void score_group(const UsedColumns& used, std::size_t first, std::size_t end, std::size_t chunk_begin,
                     Workspace& workspace, real_t* rows) const;

    const Matrix& X_;
    std::vector<MetricId> metrics_;
    int mi_bins_;
    bool needs_pearson_ = false;
    bool needs_spearman_ = false;
    CentredTarget target_;
    CentredTarget target_ranks_;
    std::vector<std::uint32_t> target_codes_;
    // Mutual information can be non-zero: requested, at least two bins and a
    // target that is not constant.
    bool mutual_info_possible_ = false;
};

}  // namespace korvan
