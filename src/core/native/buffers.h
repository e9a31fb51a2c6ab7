// Owned single-precision buffers of the scoring core: plain values, no Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvan {

using real_t = float;

struct Vector {
    std::vector<real_t> values;
};

// Row-major: sample i, feature j is data[i * n_features + j].
struct Matrix {
    std::vector<real_t> data;
    std::uint64_t n_samples = 0;
    std::uint64_t n_features = 0;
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
