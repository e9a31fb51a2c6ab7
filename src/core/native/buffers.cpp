/*
 * Copies elements, rows and columns out of row-major matrices, computes column means and
 * deviations, and keeps a store of feature copies within a byte budget. The store's map, byte
 * count and stopped flag are shared state, touched only under its mutex. Functions that take a
 * single row or column index check it, while the two that take index lists rely on indices checked
 * beforehand. The statistics run in single precision, with column_std falling back to double where
 * that is not accurate enough.
 */
#include "buffers.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <utility>

#include "sums.h"

namespace korvan {

// Reads every value without leaving early; an empty range counts as finite.
bool all_finite(const real_t* values, std::size_t n) {
    bool finite = true;
    for (std::size_t i = 0; i < n; ++i) {
        finite &= std::isfinite(values[i]);
    }
    return finite;
}

namespace {

void check_row(const Matrix& X, std::uint64_t row) {
    if (row >= X.n_samples) {
        throw std::invalid_argument("row index out of bounds");
    }
}

void check_column(const Matrix& X, std::uint64_t col) {
    if (col >= X.n_features) {
        throw std::invalid_argument("column index out of bounds");
    }
}

}  // namespace

// The other store's copies are not taken over: this store is emptied, so copies made before the
// assignment are no longer found. stopped_ keeps its value, and self-assignment keeps the copies.
FeatureCopies& FeatureCopies::operator=(const FeatureCopies& other) {
    if (this != &other) {
        const std::lock_guard<std::mutex> lock(mutex_);
        copies_.clear();
        bytes_ = 0;
    }
    return *this;
}

// Returns the entry by value, so the caller holds no reference into the map after the lock is
// released; an unknown feature gives an empty FeatureCopy.
FeatureCopy FeatureCopies::find(std::int64_t j) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = copies_.find(j);
    return found == copies_.end() ? FeatureCopy{} : found->second;
}

// Takes a block whole or not at all. With 4000 bytes held and a budget of 10000, a block of 2
// features by 1000 samples (8000 bytes) is turned away.
void FeatureCopies::keep(const std::vector<std::int64_t>& features, const std::shared_ptr<const FeatureBlock>& block,
                         std::size_t budget_bytes) {
    const std::size_t block_bytes = block->values.size() * sizeof(real_t);
    const std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_ || bytes_ + block_bytes > budget_bytes) {
        return;
    }
    // All features are looked up before the first is inserted, so a refusal leaves the map and the
    // byte count as they were.
    for (const std::int64_t j : features) {
        if (copies_.count(j) != 0) {
            return;
        }
    }
    for (std::size_t k = 0; k < features.size(); ++k) {
        // k is recorded as the feature's place in the block, so features must be listed in the
        // block's own order.
        copies_.emplace(features[k], FeatureCopy{block, k});
    }
    bytes_ += block_bytes;
}

// Also makes every later keep return without storing.
void FeatureCopies::stop() {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    copies_.clear();
    bytes_ = 0;
}

// The indices must lie within the vector, as nothing is checked here; their order and repeats
// carry over to the result.
Vector select(const Vector& v, const std::vector<std::int64_t>& indices) {
    Vector out;
    out.values.reserve(indices.size());
    for (std::int64_t index : indices) {
        out.values.push_back(v.values[static_cast<std::size_t>(index)]);
    }
    return out;
}

real_t matrix_value(const Matrix& X, std::uint64_t row, std::uint64_t col) {
    check_row(X, row);
    check_column(X, col);
    return X.data[row * X.n_features + col];
}

std::vector<real_t> matrix_row(const Matrix& X, std::uint64_t i) {
    check_row(X, i);
    const auto first = X.data.begin() + static_cast<std::ptrdiff_t>(i * X.n_features);
    return std::vector<real_t>(first, first + static_cast<std::ptrdiff_t>(X.n_features));
}

std::vector<real_t> matrix_column(const Matrix& X, std::uint64_t j) {
    check_column(X, j);
    std::vector<real_t> column;
    column.reserve(X.n_samples);
    for (std::uint64_t i = 0; i < X.n_samples; ++i) {
        column.push_back(X.data[i * X.n_features + j]);
    }
    return column;
}

// As in select, indices are not checked, and a row named twice is copied twice.
Matrix select_rows(const Matrix& X, const std::vector<std::int64_t>& indices) {
    Matrix out;
    out.n_samples = indices.size();
    out.n_features = X.n_features;
    out.data.reserve(out.n_samples * out.n_features);
    for (std::int64_t index : indices) {
        const auto first =
            X.data.begin() + static_cast<std::ptrdiff_t>(static_cast<std::uint64_t>(index) * X.n_features);
        out.data.insert(out.data.end(), first, first + static_cast<std::ptrdiff_t>(X.n_features));
    }
    return out;
}

std::vector<real_t> column_means(const Matrix& X) {
    std::vector<real_t> means(X.n_features, 0.0f);
    // Returning zeros here also avoids reading a first row that does not exist and dividing by
    // zero below.
    if (X.n_samples == 0) {
        return means;
    }
    const real_t* first_row = X.data.data();
    std::vector<ColumnMean> sums(first_row, first_row + X.n_features);
    // Going row by row reads memory in storage order, while each column still adds its samples in
    // order.
    for (std::uint64_t i = 0; i < X.n_samples; ++i) {
        const real_t* row = X.data.data() + i * X.n_features;
        for (std::uint64_t j = 0; j < X.n_features; ++j) {
            sums[j].add(row[j]);
        }
    }
    // One reciprocal for all columns: the means are defined as sum * (1 / n).
    const real_t reciprocal = 1.0f / static_cast<real_t>(X.n_samples);
    for (std::uint64_t j = 0; j < X.n_features; ++j) {
        means[j] = sums[j].mean(X.n_samples, reciprocal);
    }
    return means;
}

// Population deviation, dividing by n. An unknown column or an empty matrix gives 0 here, where
// the other column functions throw for a bad index.
real_t column_std(const Matrix& X, std::uint64_t j) {
    if (j >= X.n_features || X.n_samples == 0) {
        return 0.0f;
    }
    const std::uint64_t n = X.n_samples;
    const auto value = [&](std::uint64_t i) { return X.data[i * X.n_features + j]; };
    real_t sum = 0.0f;
    MeanCheck check(value(0));
    for (std::uint64_t i = 0; i < n; ++i) {
        sum += value(i);
        check.add(value(i));
    }
    // A lone contiguous column adds its squares as the target's are added;
    // a strided column fuses every square.
    real_t sum_sq = 0.0f;
    if (X.n_features == 1) {
        sum_sq = blocked_sum_of_squares(X.data.data(), n);
    } else {
        for (std::uint64_t i = 0; i < n; ++i) {
            sum_sq = std::fmaf(value(i), value(i), sum_sq);
        }
    }
    const real_t count = static_cast<real_t>(n);
    const real_t single_mean = sum / count;
    const real_t mean_sq = sum_sq / count;
    // Mean of squares less squared mean, fused so that the square is not rounded on its own: 1, 2,
    // 3 give 4.667 - 4 = 0.667.
    const real_t variance = std::fmaf(-single_mean, single_mean, mean_sq);
    const bool accurate = check.accurate(single_mean, n);
    // Values near 2e19 have squares beyond the largest float, which makes mean_sq infinite and
    // sends them to the double-precision passes.
    if (accurate && std::isfinite(mean_sq) && keeps_precision(variance, mean_sq, n)) {
        // Rounding can leave a variance slightly below zero, whose root would be a NaN.
        return std::sqrt(std::max(variance, 0.0f));
    }
    // Two passes in double precision, where squares cannot overflow: the
    // squares of the centred values, less the square of what the mean leaves
    // in them; only the deviation is rounded to single precision.
    const double mean = accurate ? single_mean : check.mean(n);
    double centred_sum = 0.0;
    double centred_sum_sq = 0.0;
    for (std::uint64_t i = 0; i < n; ++i) {
        const double centred = static_cast<double>(value(i)) - mean;
        centred_sum += centred;
        centred_sum_sq += centred * centred;
    }
    // Corrects for an inexact mean: 1, 2, 3 centred on 2.1 sum to -0.3, so the offset is -0.1, and
    // 2.03 / 3 - 0.01 gives the right 0.667.
    const double offset = centred_sum / static_cast<double>(n);
    return static_cast<real_t>(std::sqrt(std::max(centred_sum_sq / static_cast<double>(n) - offset * offset, 0.0)));
}

// Subtracts whatever mean the caller passes; it is not compared with the column's own.
Vector centered_column(const Matrix& X, std::uint64_t j, real_t mean) {
    check_column(X, j);
    Vector out;
    out.values.reserve(X.n_samples);
    for (std::uint64_t i = 0; i < X.n_samples; ++i) {
        out.values.push_back(X.data[i * X.n_features + j] - mean);
    }
    return out;
}

Vector feature_major(const Matrix& X) {
    Vector out;
    out.values.resize(X.data.size());
    for (std::uint64_t i = 0; i < X.n_samples; ++i) {
        for (std::uint64_t j = 0; j < X.n_features; ++j) {
            // Transposes the layout: two samples 1, 2, 3 and 4, 5, 6 become 1, 4, 2, 5, 3, 6.
            out.values[j * X.n_samples + i] = X.data[i * X.n_features + j];
        }
    }
    return out;
}

}  // namespace korvan
