// Portable sums: one scalar fused multiply-add per lane and term, the same
// roundings as the vector variants.
#include "lane_partials.h"
#include "lane_partials_sequential.h"

#include <cmath>

namespace korvan::portable {

// Both functions finish one column before starting the next; accumulate_lanes adds onto what the
// caller's lanes already hold, while sequential_sums starts from zero and overwrites.
void accumulate_lanes(const real_t* const* columns, std::size_t count, const real_t* w, std::size_t blocked,
                      LanePartials* lanes) {
    for (std::size_t c = 0; c < count; ++c) {
        const real_t* x = columns[c];
        LanePartials& out = lanes[c];
        // With blocked = 6, the pass at i = 4 would still read x[6] and x[7].
        for (std::size_t i = 0; i < blocked; i += 4) {
            for (int l = 0; l < 4; ++l) {
                const real_t xi = x[i + l];
                out.sum[l] += xi;
                // A separate multiply and add would round twice and could differ from the AVX2
                // bits.
                out.sum_sq[l] = std::fmaf(xi, xi, out.sum_sq[l]);
                out.cross[l] = std::fmaf(xi, w[i + l], out.cross[l]);
            }
        }
    }
}

void sequential_sums(const real_t* const* columns, std::size_t count, const real_t* w, std::size_t n,
                     SequentialSums* sums) {
    for (std::size_t c = 0; c < count; ++c) {
        // With n = 0 this stores zeros.
        sums[c] = sequential_sums_in_order(columns[c], w, n);
    }
}

}  // namespace korvan::portable
