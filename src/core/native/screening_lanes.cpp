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

void accumulate_candidates(CandidateLanes* candidates, std::size_t count, const double* residual, std::size_t first,
                           std::size_t last) {
    accumulate_all(candidates, count, residual, first, last);
}

}  // namespace korvan::portable
