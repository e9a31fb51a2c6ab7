// Per-lane partial sums of the four-lane accumulation, the one computation
// that differs between kernel variants. Each variant has its own source file;
// the build compiles exactly one of them, and only that file may use the
// instructions of its variant.
#pragma once

#include <cstddef>

#include "buffers.h"

namespace korvan {

struct LanePartials {
    real_t sum[4];
    real_t sum_sq[4];
    real_t cross[4];
};

// Lane l takes samples 4k + l of the first `blocked` samples (a multiple of
// four): sum += x, sum_sq += x * x and cross += x * w, the last two fused.
LanePartials lane_partials(const real_t* x, const real_t* w, std::size_t blocked);

}  // namespace korvan
