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
// products with each residual (cross: four lanes per residual, held by the
// caller).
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
    double* cross = nullptr;
};

// Adds samples [first, last) (a multiple of four apart, at most
// screening_block_rows) of each of `count` candidates to its lanes, against
// n_residuals >= 1 residuals. A value
// is clipped to the bounds (a NaN, failing both comparisons, goes to the
// lower one), the shift subtracted, then sum += d, squares += d * d and, for
// each residual r, cross += d * r, each rounded. scratch holds
// screening_block_rows values.
using AccumulateCandidates = void(CandidateLanes* candidates, std::size_t count, const double* const* residuals,
                                  std::size_t n_residuals, std::size_t first, std::size_t last, double* scratch);

// Samples of one call: a candidate's bounded values of a block stay in the
// first-level cache for its residuals.
inline constexpr std::size_t screening_block_rows = 1024;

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
