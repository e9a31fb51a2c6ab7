// Owned single-precision buffers of the scoring core: plain values, no Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace korvan {

using real_t = float;

struct Vector {
    std::vector<real_t> values;
};

// Features of a matrix copied together, feature-major (feature k of the
// block at values[k * n_samples]), with their means as column_means computes
// them. One allocation for all of them: separate ones would each begin at
// the same offset in their pages, and the features read side by side would
// compete for the same cache sets.
struct FeatureBlock {
    std::size_t n_samples = 0;
    std::vector<real_t> values;
    std::vector<real_t> means;
};

// One feature of a block.
struct FeatureCopy {
    std::shared_ptr<const FeatureBlock> block;
    std::size_t index = 0;

    const real_t* values() const { return block->values.data() + index * block->n_samples; }
    real_t mean() const { return block->means[index]; }
};

// Feature-major copies of a matrix's features that scoring calls made, kept
// for later calls on the same storage up to a byte budget. Safe to use from
// several threads; a block handed out stays valid while it is held. Copies
// describe the storage they were made from: a copied or assigned matrix
// starts with none.
class FeatureCopies {
public:
    FeatureCopies() = default;
    FeatureCopies(const FeatureCopies&) {}
    FeatureCopies& operator=(const FeatureCopies&);

    // The kept copy of feature j; its block is null when there is none.
    FeatureCopy find(std::int64_t j) const;

    // Keeps the block, which holds `features` in order, while the kept
    // blocks, it included, stay within budget_bytes, and unless one of its
    // features is kept already (copied by another call meanwhile).
    void keep(const std::vector<std::int64_t>& features, const std::shared_ptr<const FeatureBlock>& block,
              std::size_t budget_bytes);

    // Drops every copy and keeps none from now on: the storage has been
    // handed out for writing, and a copy could no longer be trusted.
    void stop();

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::int64_t, FeatureCopy> copies_;
    std::size_t bytes_ = 0;
    bool stopped_ = false;
};

// Row-major: sample i, feature j is data[i * n_features + j].
struct Matrix {
    std::vector<real_t> data;
    std::uint64_t n_samples = 0;
    std::uint64_t n_features = 0;
    // Derived from data, so kept even where the matrix is read as constant.
    mutable FeatureCopies copies;
};

// Whether every value is finite.
bool all_finite(const real_t* values, std::size_t n);

// Element k of the result is element indices[k]; indices must already be in range.
Vector select(const Vector& v, const std::vector<std::int64_t>& indices);

// Bounds-checked accessors: std::invalid_argument "row index out of bounds",
// then "column index out of bounds".
real_t matrix_value(const Matrix& X, std::uint64_t row, std::uint64_t col);
std::vector<real_t> matrix_row(const Matrix& X, std::uint64_t i);
std::vector<real_t> matrix_column(const Matrix& X, std::uint64_t j);

// Row k of the result is row indices[k]; indices must already be in range.
Matrix select_rows(const Matrix& X, const std::vector<std::int64_t>& indices);

// Column sums in sample order, then one multiplication by 1 / n_samples,
// where that mean is accurate; otherwise (a large mean next to a small
// spread, a constant column, a sum that overflows) the mean accumulated in
// double precision in the same pass, rounded once.
std::vector<real_t> column_means(const Matrix& X);

// Population standard deviation of column j from one pass of sums, or from
// the centred values where the one-pass variance cancels or its mean is not
// accurate (as column_means decides); 0 when j is out of range or there are
// no samples.
real_t column_std(const Matrix& X, std::uint64_t j);

// Column j minus the caller's mean, in single precision.
Vector centered_column(const Matrix& X, std::uint64_t j, real_t mean);

// All samples of feature 0, then of feature 1, and so on.
Vector feature_major(const Matrix& X);

}  // namespace korvan
