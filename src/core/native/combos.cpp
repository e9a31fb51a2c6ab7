#include "combos.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace korvan {

UsedColumns::UsedColumns(const Matrix& X, const std::vector<real_t>& means, const PackedCombos& combos,
                         const Checkpoint& checkpoint)
    : means_(means), combos_(combos), n_samples_(X.n_samples) {
    std::vector<std::int64_t> used(combos.indices);
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    starts_.reserve(combos.indices.size());
    for (const std::int64_t index : combos.indices) {
        const auto slot = static_cast<std::size_t>(std::lower_bound(used.begin(), used.end(), index) - used.begin());
        starts_.push_back(slot * n_samples_);
    }
    // One pass over the rows, each read once.
    features_.resize(used.size() * n_samples_);
    const std::size_t stride = X.n_features;
    constexpr std::size_t rows_per_checkpoint = 1024;
    for (std::size_t i = 0; i < n_samples_; ++i) {
        if (i % rows_per_checkpoint == rows_per_checkpoint - 1) {
            checkpoint();
        }
        const real_t* row = X.data.data() + i * stride;
        real_t* out = features_.data() + i;
        for (std::size_t u = 0; u < used.size(); ++u) {
            out[u * n_samples_] = row[used[u]];
        }
    }
}

const real_t* UsedColumns::block(std::size_t k, std::size_t first, std::size_t count, real_t* out) const {
    const std::size_t* starts = starts_.data() + combos_.offsets[k];
    const std::int64_t* indices = combos_.begin(k);
    const std::size_t length = combos_.length(k);
    const real_t* feature = features_.data() + starts[0] + first;
    if (length == 1) {
        return feature;
    }
    // The product starts at 1.0, and 1.0 times the first centred value is
    // that value exactly.
    const real_t mean = means_[static_cast<std::size_t>(indices[0])];
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = feature[i] - mean;
    }
    for (std::size_t j = 1; j < length; ++j) {
        const real_t* next = features_.data() + starts[j] + first;
        const real_t next_mean = means_[static_cast<std::size_t>(indices[j])];
        for (std::size_t i = 0; i < count; ++i) {
            out[i] = out[i] * (next[i] - next_mean);
        }
    }
    return out;
}

void UsedColumns::column(std::size_t k, real_t* column) const {
    const real_t* values = block(k, 0, n_samples_, column);
    if (values != column && n_samples_ > 0) {
        std::memcpy(column, values, n_samples_ * sizeof(real_t));
    }
}

bool UsedColumns::scoring_column(std::size_t k, real_t* column) const {
    this->column(k, column);
    const std::size_t length = combos_.length(k);
    if (length < 2 || all_finite(column, n_samples_)) {
        return false;
    }
    const std::size_t* starts = starts_.data() + combos_.offsets[k];
    const std::int64_t* indices = combos_.begin(k);
    // Each factor (x - mean) is computed as x * 2^-e - mean * 2^-e, exactly
    // its rounded value times 2^-e, with e bringing its largest operand below 1.
    std::vector<int> exponents(length);
    for (std::size_t j = 0; j < length; ++j) {
        const real_t* feature = features_.data() + starts[j];
        const real_t mean = means_[static_cast<std::size_t>(indices[j])];
        if (!std::isfinite(mean) || !all_finite(feature, n_samples_)) {
            return false;  // nothing to rescue: the inputs themselves are not finite
        }
        real_t largest = std::fabs(mean);
        for (std::size_t i = 0; i < n_samples_; ++i) {
            largest = std::max(largest, std::fabs(feature[i]));
        }
        exponents[j] = largest == 0.0f ? 0 : std::ilogb(largest) + 1;
    }
    for (std::size_t j = 0; j < length; ++j) {
        const real_t* feature = features_.data() + starts[j];
        const int exponent = exponents[j];
        const real_t mean = std::ldexp(means_[static_cast<std::size_t>(indices[j])], -exponent);
        for (std::size_t i = 0; i < n_samples_; ++i) {
            const real_t factor = std::ldexp(feature[i], -exponent) - mean;
            column[i] = j == 0 ? factor : column[i] * factor;
        }
    }
    return true;
}

std::vector<real_t> interaction_columns(const Matrix& X, const std::vector<real_t>& means, const PackedCombos& combos,
                                        const Checkpoint& checkpoint) {
    const UsedColumns used(X, means, combos, checkpoint);
    std::vector<real_t> columns(combos.size() * X.n_samples);
    for (std::size_t k = 0; k < combos.size(); ++k) {
        checkpoint();
        used.column(k, columns.data() + k * X.n_samples);
    }
    return columns;
}

}  // namespace korvan
