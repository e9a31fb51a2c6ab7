// The sums whose fused terms differ in instructions between kernel variants:
// the four-lane partial sums and the sequential rank sums. Each variant has
// its own source file, and only that file may use the instructions of its
// variant; the module holds every variant its processor family has and runs
// the one chosen at start-up (kernel_variant.h). Every variant gives the same
// bits: the order and the roundings are fixed here.
#pragma once

#include <cstddef>

#include "buffers.h"

namespace korvan {

struct LanePartials {
    real_t sum[4] = {};
    real_t sum_sq[4] = {};
    real_t cross[4] = {};
};

// Adds the first `blocked` samples (a multiple of four) of each of `count`
// columns to that column's lanes: lane l takes samples 4k + l, sum += x,
// sum_sq += x * x and cross += x * w, the last two fused. The lanes go on
// from where the previous call left them, so a column may arrive in blocks;
// several columns at once let the variant overlap their chains.
using AccumulateLanes = void(const real_t* const* columns, std::size_t count, const real_t* w, std::size_t blocked,
                             LanePartials* lanes);

struct SequentialSums {
    real_t sum = 0.0f;
    real_t sum_sq = 0.0f;
    real_t cross = 0.0f;
};

// Σx, Σx² and Σx·w in sample order, the square and cross terms fused, of
// each of `count` columns against the same w; several columns at once let
// the variant overlap their chains.
using SumSequentially = void(const real_t* const* columns, std::size_t count, const real_t* w, std::size_t n,
                             SequentialSums* sums);

// The variant chosen at start-up; one indirect call covers a block of
// samples of several columns.
AccumulateLanes accumulate_lanes;
SumSequentially sequential_sums;

namespace portable {
AccumulateLanes accumulate_lanes;
SumSequentially sequential_sums;
}  // namespace portable

#if defined(KORVAN_AVX2_KERNELS)
// Built for AVX2 and FMA: called only where the processor runs them.
namespace avx2 {
AccumulateLanes accumulate_lanes;
SumSequentially sequential_sums;
}  // namespace avx2
#endif

}  // namespace korvan
