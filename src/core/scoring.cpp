/*
 * Scores feature combinations against one target. The constructor does the work that depends on
 * the target alone, and score then builds one interaction column per combination and hands it to
 * score_column, which fills one result row in the order of the requested metrics. Flags set in the
 * constructor decide which steps run and how large the working storage is, so sizing and use must
 * test the same flags.
 */
#include "scoring.h"

#include <utility>

namespace korvan {

// Per-call working storage, reused from combination to combination.
struct ComboScorer::Workspace {
    std::vector<real_t> column;
    PearsonScratch pearson;
    SortedSamples sorted;
    // Left empty unless Spearman is requested; codes is likewise empty unless columns are binned.
    std::vector<real_t> ranks;
    std::vector<std::uint32_t> codes;
    MutualInfoTables tables;
};

ComboScorer::ComboScorer(const Matrix& X, const Vector& y, std::vector<MetricId> metrics, int mi_bins)
    : X_(X), metrics_(std::move(metrics)), mi_bins_(mi_bins) {
    bool needs_mutual_info = false;
    for (const MetricId id : metrics_) {
        // R2 is the square of Pearson's r, so either metric needs the same preparation.
        needs_pearson_ |= id == MetricId::Pearson || id == MetricId::R2;
        needs_spearman_ |= id == MetricId::Spearman;
        needs_mutual_info |= id == MetricId::MutualInfo;
    }
    means_ = column_means(X);

    const real_t* values = y.values.data();
    // y must hold one value per sample of X, because score_column reads the target arrays with the
    // sample count of X.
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
            // Binning stands first in the condition so that the target codes are written even for
            // a single bin. If it fails or there is one bin, columns are never binned and mutual
            // information stays 0.
            bins_columns_ = quantile_binning(sorted, mi_bins_, target_codes_.data()) && mi_bins_ > 1;
        }
    }
}

std::vector<real_t> ComboScorer::score(const PackedCombos& combos) const {
    const std::size_t n = X_.n_samples;
    // Initialised by position, in the order of the Workspace members.
    Workspace workspace{
        std::vector<real_t>(n),
        {},
        {},
        std::vector<real_t>(needs_spearman_ ? n : 0),
        std::vector<std::uint32_t>(bins_columns_ ? n : 0),
        MutualInfoTables(bins_columns_ ? effective_bin_count(mi_bins_, n) : 0),
    };
    std::vector<real_t> results(combos.size() * metrics_.size());
    for (std::size_t k = 0; k < combos.size(); ++k) {
        interaction_column(X_, means_, combos.begin(k), combos.length(k), workspace.column.data());
        // Rows lie end to end: with 2 metrics, combination 3 starts at index 6.
        score_column(workspace.column.data(), workspace, results.data() + k * metrics_.size());
    }
    return results;
}

void ComboScorer::score_column(const real_t* x, Workspace& workspace, real_t* row) const {
    const std::size_t n = X_.n_samples;
    // These zeros are what a metric reports when its step is skipped or the column cannot be
    // binned.
    real_t r = 0.0f;
    real_t rho = 0.0f;
    real_t mi = 0.0f;
    if (needs_pearson_) {
        const LaneSums sums = four_lane_sums(x, target_.centred.data(), n);
        r = pearson(x, n, sums, target_, workspace.pearson);
    }
    if (needs_spearman_ || bins_columns_) {
        workspace.sorted.sort(x, n);  // one sort serves both ranks and bins
    }
    if (needs_spearman_) {
        const std::size_t distinct = average_ranks(workspace.sorted, workspace.ranks.data());
        rho = spearman(workspace.ranks.data(), n, distinct <= 1, target_ranks_);
    }
    // Column and target use the same mi_bins_, which also sizes the tables.
    if (bins_columns_ && quantile_binning(workspace.sorted, mi_bins_, workspace.codes.data())) {
        mi = workspace.tables.mutual_information(workspace.codes.data(), target_codes_.data(), n);
    }
    // A new metric needs a case here and a flag in the constructor, or its slot keeps the initial
    // 0. R2 drops the sign: r = -0.5 gives 0.25.
    for (std::size_t p = 0; p < metrics_.size(); ++p) {
        switch (metrics_[p]) {
            case MetricId::Pearson: row[p] = r; break;
            case MetricId::Spearman: row[p] = rho; break;
            case MetricId::MutualInfo: row[p] = mi; break;
            case MetricId::R2: row[p] = r * r; break;
        }
    }
}

}  // namespace korvan
