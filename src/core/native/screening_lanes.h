// The sums of the screening's candidates, whose instructions differ between
// kernel variants (kernel_variant.h): every variant gives the same bits, as
// each lane's operations and their order are fixed here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvan {

// One candidate being screened: its operands (left joined with right as
// `join` says, a Join code, times the centred third when given), its bounds
// and the shift subtracted from its bounded values, and four lanes (samples
// 4k + l) of the sums of those values, of their squares and of their
// products with the residual.
struct CandidateLanes {
    const double* left = nullptr;
    const double* right = nullptr;  // null: left alone
    const double* third = nullptr;  // null: no third factor
    double centres[3] = {};
    double lower = 0.0;
    double upper = 0.0;
    double shift = 0.0;
    std::uint8_t join = 0;
    double sum[4] = {};
    double squares[4] = {};
    double cross[4] = {};
};

// Adds samples [first, last) (a multiple of four apart) of each of `count`
// candidates to its lanes. A value is clipped to the bounds (a NaN, failing
// both comparisons, goes to the lower one), the shift subtracted, then
// sum += d, squares += d * d, cross += d * residual, each rounded.
using AccumulateCandidates = void(CandidateLanes* candidates, std::size_t count, const double* residual,
                                  std::size_t first, std::size_t last);

// The variant chosen at start-up.
AccumulateCandidates accumulate_candidates;

namespace portable {
AccumulateCandidates accumulate_candidates;
}  // namespace portable

#if defined(KORVAN_AVX2_KERNELS)
// Built for AVX2: called only where the processor runs it.
namespace avx2 {
AccumulateCandidates accumulate_candidates;
}  // namespace avx2
#endif

}  // namespace korvan
