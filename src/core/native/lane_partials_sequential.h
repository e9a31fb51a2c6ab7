// Body of sequential_sums for the variant files, each of which compiles it
// with its own instructions (the AVX2 one turns std::fmaf into one
// instruction, the portable one keeps the library call). Internal linkage:
// no copy is shared between the files.
#pragma once

#include <cmath>

#include "lane_partials.h"

namespace korvan {
namespace {

SequentialSums sequential_sums_in_order(const real_t* x, const real_t* w, std::size_t n) {
    SequentialSums out;
    for (std::size_t i = 0; i < n; ++i) {
        out.sum += x[i];
        out.sum_sq = std::fmaf(x[i], x[i], out.sum_sq);
        out.cross = std::fmaf(x[i], w[i], out.cross);
    }
    return out;
}

}  // namespace
}  // namespace korvan
