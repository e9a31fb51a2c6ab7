// AVX2 sums: the only code of the module compiled for AVX2 and FMA, run only
// where start-up found them. It must stay free of inline functions and
// templates shared with other files, whose single linked copy could
// otherwise come from here and run on processors without them.
#include "lane_partials.h"
#include "lane_partials_sequential.h"

#include <immintrin.h>

namespace korvan::avx2 {

namespace {

// Four lanes of one column in the low half and of another in the high half.
struct LanePair {
    __m256 sum;
    __m256 sum_sq;
    __m256 cross;
};

LanePair load_pair(const LanePartials& low, const LanePartials& high) {
    return {_mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(low.sum)), _mm_loadu_ps(high.sum), 1),
            _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(low.sum_sq)), _mm_loadu_ps(high.sum_sq), 1),
            _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(low.cross)), _mm_loadu_ps(high.cross), 1)};
}

void store_pair(const LanePair& pair, LanePartials& low, LanePartials& high) {
    _mm_storeu_ps(low.sum, _mm256_castps256_ps128(pair.sum));
    _mm_storeu_ps(low.sum_sq, _mm256_castps256_ps128(pair.sum_sq));
    _mm_storeu_ps(low.cross, _mm256_castps256_ps128(pair.cross));
    _mm_storeu_ps(high.sum, _mm256_extractf128_ps(pair.sum, 1));
    _mm_storeu_ps(high.sum_sq, _mm256_extractf128_ps(pair.sum_sq, 1));
    _mm_storeu_ps(high.cross, _mm256_extractf128_ps(pair.cross, 1));
}

void add_block(LanePair& pair, const real_t* low, const real_t* high, __m256 wv, std::size_t i) {
    const __m256 xv = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(low + i)), _mm_loadu_ps(high + i), 1);
    pair.sum = _mm256_add_ps(pair.sum, xv);
    pair.sum_sq = _mm256_fmadd_ps(xv, xv, pair.sum_sq);
    pair.cross = _mm256_fmadd_ps(xv, wv, pair.cross);
}

// Two pairs at once: six independent chains hide the latency of each.
void accumulate_quad(const real_t* const* x, const real_t* w, std::size_t blocked, LanePartials* lanes) {
    LanePair a = load_pair(lanes[0], lanes[1]);
    LanePair b = load_pair(lanes[2], lanes[3]);
    for (std::size_t i = 0; i < blocked; i += 4) {
        const __m256 wv = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(w + i));
        add_block(a, x[0], x[1], wv, i);
        add_block(b, x[2], x[3], wv, i);
    }
    store_pair(a, lanes[0], lanes[1]);
    store_pair(b, lanes[2], lanes[3]);
}

void accumulate_one(const real_t* x, const real_t* w, std::size_t blocked, LanePartials& lanes) {
    __m128 sum = _mm_loadu_ps(lanes.sum);
    __m128 sum_sq = _mm_loadu_ps(lanes.sum_sq);
    __m128 cross = _mm_loadu_ps(lanes.cross);
    for (std::size_t i = 0; i < blocked; i += 4) {
        const __m128 xv = _mm_loadu_ps(x + i);
        const __m128 wv = _mm_loadu_ps(w + i);
        sum = _mm_add_ps(sum, xv);
        sum_sq = _mm_fmadd_ps(xv, xv, sum_sq);
        cross = _mm_fmadd_ps(xv, wv, cross);
    }
    _mm_storeu_ps(lanes.sum, sum);
    _mm_storeu_ps(lanes.sum_sq, sum_sq);
    _mm_storeu_ps(lanes.cross, cross);
}

}  // namespace

void accumulate_lanes(const real_t* const* columns, std::size_t count, const real_t* w, std::size_t blocked,
                      LanePartials* lanes) {
    std::size_t c = 0;
    for (; c + 4 <= count; c += 4) {
        accumulate_quad(columns + c, w, blocked, lanes + c);
    }
    for (; c < count; ++c) {
        accumulate_one(columns[c], w, blocked, lanes[c]);
    }
}

void sequential_sums(const real_t* const* columns, std::size_t count, const real_t* w, std::size_t n,
                     SequentialSums* sums) {
    std::size_t c = 0;
    // Four columns in the four lanes of one vector, each lane its own chain.
    for (; c + 4 <= count; c += 4) {
        const real_t* x0 = columns[c];
        const real_t* x1 = columns[c + 1];
        const real_t* x2 = columns[c + 2];
        const real_t* x3 = columns[c + 3];
        __m128 sum = _mm_setzero_ps();
        __m128 sum_sq = _mm_setzero_ps();
        __m128 cross = _mm_setzero_ps();
        for (std::size_t i = 0; i < n; ++i) {
            const __m128 xv = _mm_setr_ps(x0[i], x1[i], x2[i], x3[i]);
            sum = _mm_add_ps(sum, xv);
            sum_sq = _mm_fmadd_ps(xv, xv, sum_sq);
            cross = _mm_fmadd_ps(xv, _mm_set1_ps(w[i]), cross);
        }
        real_t lanes[3][4];
        _mm_storeu_ps(lanes[0], sum);
        _mm_storeu_ps(lanes[1], sum_sq);
        _mm_storeu_ps(lanes[2], cross);
        for (int l = 0; l < 4; ++l) {
            sums[c + l] = {lanes[0][l], lanes[1][l], lanes[2][l]};
        }
    }
    for (; c < count; ++c) {
        sums[c] = sequential_sums_in_order(columns[c], w, n);
    }
}

}  // namespace korvan::avx2
