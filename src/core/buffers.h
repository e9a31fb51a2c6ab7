// Owned single-precision buffers of the scoring core: plain values, no Python.
#pragma once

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

// Column sums in sample order, then one multiplication by 1 / n_samples.
std::vector<real_t> column_means(const Matrix& X);

}  // namespace korvan
