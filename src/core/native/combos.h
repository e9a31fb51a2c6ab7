// Combinations of feature indices and their interaction columns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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

// The features that a list of combinations uses, copied feature-major so
// that interaction columns read contiguous values instead of one cache line
// per sample of the row-major matrix, with their means. Only these features
// are read. In a wide matrix, where the copy reads a line of every row for
// each feature, the copies are kept with the matrix (FeatureCopies) for
// later calls, so that the cost of a combination does not grow with the
// width of X. Combination indices must already be checked against X; X and
// the combinations must outlive it.
class UsedColumns {
public:
    // Centred by the given means (one per feature of X), or when there are
    // none by the column means of X (as column_means computes them, taken
    // in the same pass as the copy).
    UsedColumns(const Matrix& X, const PackedCombos& combos, const std::vector<real_t>* given_means,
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
    const real_t* feature(std::size_t slot) const { return features_[slot]; }

    const PackedCombos& combos_;
    std::size_t n_samples_;
    // The slot of each combination index among the distinct features used.
    std::vector<std::size_t> slots_;
    // The blocks that hold the features, kept ones and this call's.
    std::vector<std::shared_ptr<const FeatureBlock>> blocks_;
    std::vector<const real_t*> features_;  // per slot
    std::vector<real_t> means_;
};

// The columns of every combination, one after another (n_samples values each).
// Centred as UsedColumns centres them.
std::vector<real_t> interaction_columns(const Matrix& X, const PackedCombos& combos,
                                        const std::vector<real_t>* given_means, const Checkpoint& checkpoint);

}  // namespace korvan
