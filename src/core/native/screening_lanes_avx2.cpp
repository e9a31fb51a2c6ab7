// AVX2 screening sums: vectors of four doubles, one per four lanes. Compiled
// for AVX2 alone and run only where start-up found it; everything it
// defines has internal linkage, so no copy of it serves other files.
#include "screening_lanes.h"

#include <cstring>

namespace korvan::avx2 {

namespace {
constexpr std::size_t lanes_per_vector = 4;
using Vec = double __attribute__((vector_size(32)));
#include "screening_lanes.inc"
}  // namespace

void accumulate_candidates(CandidateLanes* candidates, std::size_t count, const double* const* residuals,
                           std::size_t n_residuals, std::size_t first, std::size_t last, double* scratch) {
    accumulate_all(candidates, count, residuals, n_residuals, first, last, scratch);
}

}  // namespace korvan::avx2
