// Combinations of feature indices and their interaction columns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "buffers.h"
#include "checkpoint.h"

namespace korvan {

// Combinations packed flat: combination k is
// indices[offsets[k]] .. indices[offsets[k + 1] - 1].
struct PackedCombos {
    std::vector<std::int64_t> indices;
    std::vector<std::size_t> offsets{0};

    std::size_t size() const { return offsets.size() - 1; }
    const std::int64_t* begin(std::size_t k) const { return indices.data() + offsets[k]; }
    std::size_t length(std::size_t k) const { return offsets[k + 1] - offsets[k]; }
};

// The features that a list of combinations uses, copied feature-major once so
// that interaction columns read contiguous values instead of one cache line
// per sample of the row-major matrix. Combination indices must already be
// checked against X; X, the means and the combinations must outlive it.
class UsedColumns {
public:
    UsedColumns(const Matrix& X, const std::vector<real_t>& means, const PackedCombos& combos,
                const Checkpoint& checkpoint);

    // Samples [first, first + count) of the interaction column of combination
    // k: the raw feature for a single index (a pointer into the copy),
    // otherwise the product of the mean-centred features, each subtraction
    // and multiplication rounded, written to `out`, which is returned.
    const real_t* block(std::size_t k, std::size_t first, std::size_t count, real_t* out) const;

    // The whole interaction column of combination k, written to `column`.
    void column(std::size_t k, real_t* column) const;

    // The column as column() writes it, unless a product leaves the range of
    // single precision while every factor is finite: then the product of the
    // centred factors each scaled by the power of two that brings it below 2
    // in magnitude, which is the column times a power of two wherever that
    // stays in range (no metric tells the two apart). Returns whether it was
    // scaled.
    bool scoring_column(std::size_t k, real_t* column) const;

private:
    const std::vector<real_t>& means_;
    const PackedCombos& combos_;
    std::size_t n_samples_;
    // Start of each combination index's feature within features_.
    std::vector<std::size_t> starts_;
    std::vector<real_t> features_;
};

// The columns of every combination, one after another (n_samples values each).
std::vector<real_t> interaction_columns(const Matrix& X, const std::vector<real_t>& means, const PackedCombos& combos,
                                        const Checkpoint& checkpoint);

}  // namespace korvan
