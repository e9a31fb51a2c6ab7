// Portable screening sums: the compiler's vectors of two doubles, which every
// processor of the family runs.
#include "screening_lanes.h"

#include <cstring>

namespace korvan::portable {

namespace {
constexpr std::size_t lanes_per_vector = 2;
using Vec = double __attribute__((vector_size(16)));
#include "screening_lanes.inc"
}  // namespace

void accumulate_candidates(CandidateLanes* candidates, std::size_t count, const double* const* residuals,
                           std::size_t n_residuals, std::size_t first, std::size_t last, double* scratch) {
    accumulate_all(candidates, count, residuals, n_residuals, first, last, scratch);
}

}  // namespace korvan::portable
