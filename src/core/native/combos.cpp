#include "combos.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "sums.h"

namespace korvan {

namespace {

// From this width on a row spans 4 cache lines or more, and copies are kept.
constexpr std::uint64_t kept_copies_min_features = 64;
// The kept copies of a matrix hold at most its own size, and at most this.
constexpr std::size_t kept_copies_max_bytes = std::size_t{1} << 30;

// Copies the given features of X feature-major in one pass over the rows,
// each read once, with their means when `means` is set.
void copy_features(const Matrix& X, const std::vector<std::int64_t>& features,
                   const std::vector<std::shared_ptr<FeatureCopy>>& copies, bool means, const Checkpoint& checkpoint) {
    const std::size_t n = X.n_samples;
    const real_t* data = X.data.data();
    const std::size_t stride = X.n_features;
    std::vector<ColumnMean> sums;
    if (means) {
        sums.reserve(features.size());
        for (const std::int64_t j : features) {
            sums.emplace_back(data[j]);
        }
    }
    std::vector<real_t*> outs;
    outs.reserve(copies.size());
    for (const std::shared_ptr<FeatureCopy>& copy : copies) {
        outs.push_back(copy->values.data());
    }
    // Rows a large part of a page apart or more defeat the hardware's
    // prefetching, and each row would wait for its own misses: the lines of
    // a row some rows ahead are requested early.
    constexpr std::size_t rows_ahead = 16;
    constexpr std::size_t prefetched_stride = 256;  // 1 KiB rows
    constexpr std::size_t rows_per_checkpoint = 1024;
    constexpr std::uintptr_t line_bytes = 64;
    const bool prefetched = stride >= prefetched_stride;
    for (std::size_t i = 0; i < n; ++i) {
        if (i % rows_per_checkpoint == rows_per_checkpoint - 1) {
            checkpoint();
        }
        if (prefetched && i + rows_ahead < n) {
            const real_t* ahead = data + (i + rows_ahead) * stride;
            std::uintptr_t last_line = ~std::uintptr_t{0};
            for (const std::int64_t j : features) {
                const std::uintptr_t line = reinterpret_cast<std::uintptr_t>(ahead + j) / line_bytes;
                if (line != last_line) {
                    __builtin_prefetch(ahead + j);
                    last_line = line;
                }
            }
        }
        const real_t* row = data + i * stride;
        for (std::size_t u = 0; u < features.size(); ++u) {
            outs[u][i] = row[features[u]];
        }
        for (std::size_t u = 0; u < sums.size(); ++u) {
            sums[u].add(row[features[u]]);
        }
    }
    const real_t reciprocal = 1.0f / static_cast<real_t>(n);
    for (std::size_t u = 0; u < sums.size(); ++u) {
        copies[u]->mean = sums[u].mean(n, reciprocal);
    }
}

}  // namespace

UsedColumns::UsedColumns(const Matrix& X, const PackedCombos& combos, const std::vector<real_t>* given_means,
                         const Checkpoint& checkpoint)
    : combos_(combos), n_samples_(X.n_samples) {
    std::vector<std::int64_t> used(combos.indices);
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    slots_.reserve(combos.indices.size());
    for (const std::int64_t index : combos.indices) {
        slots_.push_back(static_cast<std::size_t>(std::lower_bound(used.begin(), used.end(), index) - used.begin()));
    }
    // Copies are kept with their means, which are those of X.
    const bool kept = given_means == nullptr && n_samples_ > 0 && X.n_features >= kept_copies_min_features;
    copies_.resize(used.size());
    std::vector<std::int64_t> missing;
    std::vector<std::size_t> missing_slots;
    std::vector<std::shared_ptr<FeatureCopy>> made;
    for (std::size_t u = 0; u < used.size(); ++u) {
        if (kept) {
            copies_[u] = X.copies.find(used[u]);
        }
        if (!copies_[u]) {
            missing.push_back(used[u]);
            missing_slots.push_back(u);
            made.push_back(std::make_shared<FeatureCopy>());
            made.back()->values.resize(n_samples_);
        }
    }
    if (!missing.empty() && n_samples_ > 0) {
        copy_features(X, missing, made, given_means == nullptr, checkpoint);
    }
    const std::size_t budget = std::min(X.data.size() * sizeof(real_t), kept_copies_max_bytes);
    for (std::size_t m = 0; m < made.size(); ++m) {
        if (kept) {
            X.copies.keep(missing[m], made[m], budget);
        }
        copies_[missing_slots[m]] = std::move(made[m]);
    }
    means_.resize(used.size());
    for (std::size_t u = 0; u < used.size(); ++u) {
        means_[u] = given_means != nullptr ? (*given_means)[static_cast<std::size_t>(used[u])] : copies_[u]->mean;
    }
}

const real_t* UsedColumns::block(std::size_t k, std::size_t first, std::size_t count, real_t* out) const {
    const std::size_t* slots = slots_.data() + combos_.offsets[k];
    const std::size_t length = combos_.length(k);
    const real_t* values = feature(slots[0]) + first;
    if (length == 1) {
        return values;
    }
    // The product starts at 1.0, and 1.0 times the first centred value is
    // that value exactly.
    const real_t mean = means_[slots[0]];
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = values[i] - mean;
    }
    for (std::size_t j = 1; j < length; ++j) {
        const real_t* next = feature(slots[j]) + first;
        const real_t next_mean = means_[slots[j]];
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
    const std::size_t* slots = slots_.data() + combos_.offsets[k];
    // Each factor (x - mean) is computed as x * 2^-e - mean * 2^-e, exactly
    // its rounded value times 2^-e, with e bringing its largest operand below 1.
    std::vector<int> exponents(length);
    for (std::size_t j = 0; j < length; ++j) {
        const real_t* values = feature(slots[j]);
        const real_t mean = means_[slots[j]];
        if (!std::isfinite(mean) || !all_finite(values, n_samples_)) {
            return false;  // nothing to rescue: the inputs themselves are not finite
        }
        real_t largest = std::fabs(mean);
        for (std::size_t i = 0; i < n_samples_; ++i) {
            largest = std::max(largest, std::fabs(values[i]));
        }
        exponents[j] = largest == 0.0f ? 0 : std::ilogb(largest) + 1;
    }
    for (std::size_t j = 0; j < length; ++j) {
        const real_t* values = feature(slots[j]);
        const int exponent = exponents[j];
        const real_t mean = std::ldexp(means_[slots[j]], -exponent);
        for (std::size_t i = 0; i < n_samples_; ++i) {
            const real_t factor = std::ldexp(values[i], -exponent) - mean;
            column[i] = j == 0 ? factor : column[i] * factor;
        }
    }
    return true;
}

std::vector<real_t> interaction_columns(const Matrix& X, const PackedCombos& combos,
                                        const std::vector<real_t>* given_means, const Checkpoint& checkpoint) {
    const UsedColumns used(X, combos, given_means, checkpoint);
    std::vector<real_t> columns(combos.size() * X.n_samples);
    for (std::size_t k = 0; k < combos.size(); ++k) {
        checkpoint();
        used.column(k, columns.data() + k * X.n_samples);
    }
    return columns;
}

}  // namespace korvan
