// Combinations of feature indices and their interaction columns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "buffers.h"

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

// Interaction column of one combination (indices already checked against
// X): the raw feature for a single index, otherwise the product of the
// mean-centred features, each subtraction and multiplication rounded.
void interaction_column(const Matrix& X, const std::vector<real_t>& means, const std::int64_t* combo,
                        std::size_t length, real_t* column);

// The columns of every combination, one after another (n_samples values each).
std::vector<real_t> interaction_columns(const Matrix& X, const std::vector<real_t>& means,
                                        const PackedCombos& combos);

}  // namespace korvan
