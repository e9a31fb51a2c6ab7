/*
 * Turns combinations of feature indices into columns of one value per sample. interaction_columns
 * allocates one flat buffer and lets interaction_column fill a slice of it for each combination.
 */
#include "combos.h"

namespace korvan {

void interaction_column(const Matrix& X, const std::vector<real_t>& means, const std::int64_t* combo,
                        std::size_t length, real_t* column) {
    const std::size_t n = X.n_samples;
    const std::size_t stride = X.n_features;
    const real_t* data = X.data.data();
    if (length == 1) {
        // A single feature is copied as it is, so the means are not read here.
        const real_t* feature = data + combo[0];
        for (std::size_t i = 0; i < n; ++i) {
            column[i] = feature[i * stride];
        }
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const real_t* row = data + i * stride;
        real_t product = 1.0f;
        for (std::size_t k = 0; k < length; ++k) {
            const real_t centred = row[combo[k]] - means[combo[k]];
            product = product * centred;
        }
        column[i] = product;
    }
}

std::vector<real_t> interaction_columns(const Matrix& X, const std::vector<real_t>& means,
                                        const PackedCombos& combos) {
    std::vector<real_t> columns(combos.size() * X.n_samples);
    for (std::size_t k = 0; k < combos.size(); ++k) {
        // Column k starts at k * n_samples: with 100 samples, combination 2 fills elements 200 to
        // 299.
        interaction_column(X, means, combos.begin(k), combos.length(k), columns.data() + k * X.n_samples);
    }
    return columns;
}

}  // namespace korvan
