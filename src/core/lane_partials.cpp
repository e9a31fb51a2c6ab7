// Portable lanes: one scalar fused multiply-add per lane and term, the same
// roundings as the vector variants.
#include "lane_partials.h"

#include <cmath>

namespace korvan {

LanePartials lane_partials(const real_t* x, const real_t* w, std::size_t blocked) {
    LanePartials out{};
    for (std::size_t i = 0; i < blocked; i += 4) {
        for (int l = 0; l < 4; ++l) {
            const real_t xi = x[i + l];
            out.sum[l] += xi;
            out.sum_sq[l] = std::fmaf(xi, xi, out.sum_sq[l]);
            out.cross[l] = std::fmaf(xi, w[i + l], out.cross[l]);
        }
    }
    return out;
}

}  // namespace korvan
