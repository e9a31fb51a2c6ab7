// AVX2 lanes: the only code of the module compiled for AVX2 and FMA. It must
// stay free of inline functions and templates shared with other files, whose
// single linked copy could otherwise come from here and run on processors
// that import refuses.
#include "lane_partials.h"

#include <immintrin.h>

namespace korvan {

LanePartials lane_partials(const real_t* x, const real_t* w, std::size_t blocked) {
    __m128 sum = _mm_setzero_ps();
    __m128 sum_sq = _mm_setzero_ps();
    __m128 cross = _mm_setzero_ps();
    for (std::size_t i = 0; i < blocked; i += 4) {
        const __m128 xv = _mm_loadu_ps(x + i);
        const __m128 wv = _mm_loadu_ps(w + i);
        sum = _mm_add_ps(sum, xv);
        sum_sq = _mm_fmadd_ps(xv, xv, sum_sq);
        cross = _mm_fmadd_ps(xv, wv, cross);
    }
    LanePartials out;
    _mm_storeu_ps(out.sum, sum);
    _mm_storeu_ps(out.sum_sq, sum_sq);
    _mm_storeu_ps(out.cross, cross);
    return out;
}

}  // namespace korvan
