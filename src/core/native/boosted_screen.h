// The score of a candidate column for a gradient-boosted model: how much one
// piecewise-constant Newton step on the column's quantile bins lowers the
// loss of out-of-fold predictions, measured on rows the step was not fitted
// on. The rows are split into two halves by parity; the step fitted on one
// half (its bins' sums of gradients and hessians) is judged by the
// second-order loss change on the other half, and the other way round, so a
// column of noise scores below zero as often as above.
#pragma once

#include <cstddef>
#include <vector>

namespace korvan {

// Gradients and hessians of the loss at the predictions, one column of
// `rows` values per output (a class, say), one column after another.
class BoostedTargets {
public:
    // Gradients finite, hessians finite and positive; throws
    // std::invalid_argument otherwise.
    BoostedTargets(std::vector<double> gradients, std::vector<double> hessians, std::size_t rows,
                   std::size_t outputs);

    std::size_t rows() const { return rows_; }
    std::size_t outputs() const { return outputs_; }
    // Quantile bins of a column: fewer on few rows, so that each half of a
    // bin holds about rows_per_bin rows.
    std::size_t bins() const { return bins_; }

    // The honest loss reduction of the column's step as a share of the
    // second-order loss that the predictions leave (per output, the sum of g²
    // over twice the mean hessian);
    // scratch is reused from column to column.
    struct Scratch {
        std::vector<double> sample;
        std::vector<double> edges;
        std::vector<std::size_t> bin_of;
        std::vector<double> sums;
    };
    double gain(const double* column, Scratch& scratch) const;

    static constexpr std::size_t most_bins = 32;
    static constexpr std::size_t fewest_bins = 4;
    static constexpr std::size_t rows_per_bin = 25;
    // Rows whose values place the bin edges: evenly spaced, as the screen's
    // bound rows are.
    static constexpr std::size_t edge_sample = 1024;
    // The Newton step's shrinkage, in rows' worth of the mean hessian.
    static constexpr double prior_rows = 4.0;

private:
    std::size_t rows_;
    std::size_t outputs_;
    std::size_t bins_;
    std::vector<double> gradients_;
    std::vector<double> hessians_;
    std::vector<double> shrinkage_;  // per output
    double total_ = 0.0;
};

}  // namespace korvan
