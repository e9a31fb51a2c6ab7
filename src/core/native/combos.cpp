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

// The given features of X copied feature-major in one pass over the rows,
// each read once, with their means when `means` is set (else zeros).
std::shared_ptr<FeatureBlock> copy_features(const Matrix& X, const std::vector<std::int64_t>& features, bool means,
                                            const Checkpoint& checkpoint) {
    auto block = std::make_shared<FeatureBlock>();
    const std::size_t n = X.n_samples;
    block->n_samples = n;
    block->values.resize(features.size() * n);
    block->means.assign(features.size(), 0.0f);
    if (n == 0) {
        return block;
    }
    const real_t* data = X.data.data();
    const std::size_t stride = X.n_features;
    std::vector<ColumnMean> sums;
    if (means) {
        sums.reserve(features.size());
        for (const std::int64_t j : features) {
            sums.emplace_back(data[j]);
        }
    }
    // Rows a large part of a page apart or more defeat the hardware's
    // prefetching, and each row would wait for its own misses: the lines of
    // a row some rows ahead are requested early.
    constexpr std::size_t rows_ahead = 16;
    constexpr std::size_t prefetched_stride = 256;  // 1 KiB rows
    constexpr std::size_t rows_per_checkpoint = 1024;
    constexpr std::uintptr_t line_bytes = 64;
    const bool prefetched = stride >= prefetched_stride;
    real_t* out = block->values.data();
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
            out[u * n + i] = row[features[u]];
        }
        for (std::size_t u = 0; u < sums.size(); ++u) {
            sums[u].add(row[features[u]]);
        }
    }
    const real_t reciprocal = 1.0f / static_cast<real_t>(n);
    for (std::size_t u = 0; u < sums.size(); ++u) {
        block->means[u] = sums[u].mean(n, reciprocal);
    }
    return block;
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
    features_.resize(used.size());
    means_.resize(used.size());
    // Copies are kept with their means, which are those of X.
    const bool kept = given_means == nullptr && n_samples_ > 0 && X.n_features >= kept_copies_min_features;
    std::vector<std::int64_t> missing;
    std::vector<std::size_t> missing_slots;
    for (std::size_t u = 0; u < used.size(); ++u) {
        const FeatureCopy copy = kept ? X.copies.find(used[u]) : FeatureCopy{};
        if (copy.block) {
            features_[u] = copy.values();
            means_[u] = copy.mean();
            blocks_.push_back(copy.block);
        } else {
            missing.push_back(used[u]);
            missing_slots.push_back(u);
        }
    }
    if (missing.empty()) {
        return;
    }
    std::shared_ptr<const FeatureBlock> block = copy_features(X, missing, given_means == nullptr, checkpoint);
    for (std::size_t k = 0; k < missing.size(); ++k) {
        const std::size_t u = missing_slots[k];
        features_[u] = block->values.data() + k * n_samples_;
        means_[u] = given_means != nullptr ? (*given_means)[static_cast<std::size_t>(missing[k])] : block->means[k];
    }
    if (kept) {
        X.copies.keep(missing, block, std::min(X.data.size() * sizeof(real_t), kept_copies_max_bytes));
    }
    blocks_.push_back(std::move(block));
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
