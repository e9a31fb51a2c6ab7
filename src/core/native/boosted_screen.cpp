/*
 * Scores a column by how well a step fitted on one half of the rows lowers the loss on the other.
 * The constructor checks the gradients and hessians and derives from them the bin count, the
 * shrinkage and the total that scores are divided by. gain then places bin edges, assigns rows to
 * bins, sums per bin and half, and judges the steps. It changes only the caller's scratch, so
 * concurrent calls need a scratch each.
 */
#include "boosted_screen.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace korvan {

BoostedTargets::BoostedTargets(std::vector<double> gradients, std::vector<double> hessians, std::size_t rows,
                               std::size_t outputs)
    : rows_(rows), outputs_(outputs), gradients_(std::move(gradients)), hessians_(std::move(hessians)) {
    if (outputs_ == 0 || gradients_.size() != rows_ * outputs_ || hessians_.size() != rows_ * outputs_) {
        throw std::invalid_argument("gradients and hessians must hold one value per row and output");
    }
    for (std::size_t k = 0; k < gradients_.size(); ++k) {
        if (!std::isfinite(gradients_[k])) {
            throw std::invalid_argument("gradients must be finite");
        }
        if (!std::isfinite(hessians_[k]) || !(hessians_[k] > 0.0)) {
            throw std::invalid_argument("hessians must be finite and positive");
        }
    }
    // One bin per 50 rows, within 4 and 32: 1000 rows give 20 bins, 100 rows give 4.
    bins_ = std::clamp(rows_ / (2 * rows_per_bin), fewest_bins, most_bins);
    shrinkage_.assign(outputs_, 0.0);
    for (std::size_t r = 0; r < outputs_; ++r) {
        double hessian_sum = 0.0;
        for (std::size_t i = 0; i < rows_; ++i) {
            const std::size_t k = r * rows_ + i;
            hessian_sum += hessians_[k];
        }
        // Without rows the mean is 0, total_ stays 0 and gain returns 0.
        const double mean_hessian = rows_ > 0 ? hessian_sum / static_cast<double>(rows_) : 0.0;
        double squares = 0.0;
        for (std::size_t i = 0; i < rows_; ++i) {
            squares += gradients_[r * rows_ + i] * gradients_[r * rows_ + i];
        }
        // By the mean hessian: a row of a tiny hessian (a confident prediction) does not dominate it.
        if (mean_hessian > 0.0) {
            total_ += 0.5 * squares / mean_hessian;
        }
        // With a mean hessian of 0.25 the shrinkage is 4 * 0.25 = 1.
        shrinkage_[r] = prior_rows * mean_hessian;
    }
}

double BoostedTargets::gain(const double* column, Scratch& scratch) const {
    // A single row leaves one half empty, and a total of zero cannot serve as the divisor of the
    // share.
    if (rows_ < 2 || !(total_ > 0.0)) {
        return 0.0;
    }
    // Edges at the quantiles of a sample of the finite values; equal edges merge.
    const std::size_t sampled = std::min(rows_, edge_sample);
    scratch.sample.clear();
    for (std::size_t k = 0; k < sampled; ++k) {
        // Multiplying before dividing spreads the sample over the whole column: 4096 rows are read
        // at 0, 4, 8 and so on, while up to 1024 rows are all read.
        const double v = column[k * rows_ / sampled];
        if (std::isfinite(v)) {
            scratch.sample.push_back(v);
        }
    }
    std::sort(scratch.sample.begin(), scratch.sample.end());
    scratch.edges.clear();
    const std::size_t m = scratch.sample.size();
    for (std::size_t q = 1; q < bins_ && m > 0; ++q) {
        // With 1000 sampled values and 20 bins the edges come from sorted positions 50, 100 up to
        // 950. A column of zeros and ones keeps the single edge 1, hence two bins.
        const double edge = scratch.sample[q * m / bins_];
        // A bin holds the values below its upper edge; the lowest sampled value opens no bin.
        if (edge > scratch.sample.front() && (scratch.edges.empty() || edge > scratch.edges.back())) {
            scratch.edges.push_back(edge);
        }
    }
    // No sampled value lies above the lowest one, so there is nothing to split on.
    if (scratch.edges.empty()) {
        return 0.0;
    }
    const std::size_t bins = scratch.edges.size() + 1;
    // A value that is not a number falls in the last bin, as an infinity does.
    scratch.bin_of.resize(rows_);
    for (std::size_t i = 0; i < rows_; ++i) {
        const double v = column[i];
        // upper_bound counts the edges not above v, so a value equal to an edge belongs to the bin
        // above it: with edges 1 and 2, the values 0.5, 1 and 2 go to bins 0, 1 and 2.
        scratch.bin_of[i] = v == v ? static_cast<std::size_t>(std::upper_bound(scratch.edges.begin(),
                                                                                 scratch.edges.end(), v) -
                                                                scratch.edges.begin())
                                   : bins - 1;
    }
    // Per output, bin and half: the sums of gradients and of hessians.
    double reduction = 0.0;
    scratch.sums.resize(bins * 4);
    for (std::size_t r = 0; r < outputs_; ++r) {
        std::fill(scratch.sums.begin(), scratch.sums.end(), 0.0);
        const double* g = gradients_.data() + r * rows_;
        const double* h = hessians_.data() + r * rows_;
        for (std::size_t i = 0; i < rows_; ++i) {
            // Four sums per bin, the even rows' pair before the odd rows': row 7 in bin 2 adds to
            // elements 10 and 11.
            double* at = scratch.sums.data() + 4 * scratch.bin_of[i] + 2 * (i & 1);
            at[0] += g[i];
            at[1] += h[i];
        }
        for (std::size_t b = 0; b < bins; ++b) {
            const double* at = scratch.sums.data() + 4 * b;
            for (std::size_t half = 0; half < 2; ++half) {
                const double fitted_g = at[2 * half];
                const double fitted_h = at[2 * half + 1];
                const double judged_g = at[2 * (1 - half)];
                const double judged_h = at[2 * (1 - half) + 1];
                const double step = -fitted_g / (fitted_h + shrinkage_[r]);
                // For fitted sums -4 and 3 and a shrinkage of 1 the step is 1; judged sums -3 and
                // 2 then add 2 to the reduction. Were the judged gradient sum 3, the halves would
                // disagree and the reduction would fall by 4.
                reduction -= judged_g * step + 0.5 * judged_h * step * step;
            }
        }
    }
    const double share = reduction / total_;
    return std::isfinite(share) ? share : 0.0;
}

}  // namespace korvan
