"""Metric kernels, observed through score_combos_buffer on single-feature
combinations (a single index scores the raw column).

The reference below is a slow, independent restatement of the metrics in
numpy float32 with an exact fused multiply-add from the C library; the
native results must match it bit for bit.
"""

import ctypes
import math

import numpy as np
import pytest

import korvan_core as kc
from float_reference import keeps_precision, mean_check

f32 = np.float32

_libm = ctypes.CDLL("libm.so.6")
_libm.fmaf.restype = ctypes.c_float
_libm.fmaf.argtypes = [ctypes.c_float] * 3


def fma(a, b, c):
    return f32(_libm.fmaf(a, b, c))


# ---------------------------------------------------------------- reference

def seq_sum(values):
    total = f32(0)
    for v in values:
        total = total + v
    return total


def without_residual(cross, mean, residual):
    return cross if residual == 0 else fma(-mean, residual, cross)


def four_lane_sums(x, w):
    n = len(x)
    blocked = n - n % 4
    s, q, c = [f32(0)] * 4, [f32(0)] * 4, [f32(0)] * 4
    for i in range(blocked):
        lane = i % 4
        s[lane] = s[lane] + x[i]
        q[lane] = fma(x[i], x[i], q[lane])
        c[lane] = fma(x[i], w[i], c[lane])
    total, total_sq, cross = (s[0] + s[1]) + (s[2] + s[3]), (q[0] + q[1]) + (q[2] + q[3]), (c[0] + c[1]) + (c[2] + c[3])
    for i in range(blocked, n):
        total = total + x[i]
        total_sq = fma(x[i], x[i], total_sq)
        cross = fma(x[i], w[i], cross)
    return total, total_sq, cross


def centre_target(v, constant, mend):
    """Centred values, S and residual of a target (y, or y's ranks)."""
    n = len(v)
    if n == 0:
        return [], f32(0), f32(0)
    total = seq_sum(v)
    mean = total / f32(n)
    accurate = True
    if mend:
        accurate, rounded = mean_check(v, mean)
        mean = mean if accurate else rounded
    centred = [vi - mean for vi in v]
    if mend and constant:
        return centred, f32(0), f32(0)
    blocked = n - n % 4
    sum_sq = f32(0)
    for i in range(n):
        sum_sq = sum_sq + v[i] * v[i] if i < blocked else fma(v[i], v[i], sum_sq)
    s = fma(-total, mean, sum_sq)
    residual = f32(0)
    if mend and (not accurate or not keeps_precision(s, sum_sq, n)):
        s = f32(0)
        for c in centred:
            residual = residual + c
            s = fma(c, c, s)
        if accurate:
            residual = f32(0)
        else:
            s = fma(-residual, residual / f32(n), s)
    return centred, s, residual


def correlation(target_s, column_s, cross):
    d = np.sqrt(target_s * column_s)
    return f32(0) if d == 0 else min(max(cross / d, f32(-1)), f32(1))


def ref_pearson(x, y, mend=True):
    n = len(x)
    yc, syy, residual = centre_target(y, len(set(y.tolist())) <= 1, mend)
    if n == 0 or not syy > 0 or (mend and len(set(x.tolist())) == 1):
        return f32(0)
    total, total_sq, cross = four_lane_sums(x, yc)
    mean = total / f32(n)
    sxx = fma(-total, mean, total_sq)
    cross = without_residual(cross, mean, residual)
    if mend and not keeps_precision(sxx, total_sq, (n + 3) // 4):
        accurate, rounded = mean_check(x, mean)
        centre = mean if accurate else rounded
        centred_sum, centred_sq, cross = four_lane_sums([xi - centre for xi in x], yc)
        offset = centred_sum / f32(n)
        sxx = centred_sq if accurate else fma(-centred_sum, offset, centred_sq)
        cross = without_residual(cross, offset, residual)
    if not sxx > 0:
        return f32(0)
    return correlation(syy, sxx, cross)


def ref_ranks(v):
    """0-based average ranks from numpy's stable comparison sort."""
    v = np.asarray(v, dtype=f32)
    order = np.argsort(v, kind="stable")
    ranks = np.zeros(len(v), dtype=f32)
    first = 0
    while first < len(v):
        last = first
        while last + 1 < len(v) and v[order[last + 1]] == v[order[first]]:
            last += 1
        ranks[order[first:last + 1]] = f32(first + last) * f32(0.5)
        first = last + 1
    return ranks


def ref_spearman(x, y, mend=True):
    n = len(x)
    ry = ref_ranks(y)
    ryc, sry, residual = centre_target(ry, len(set(ry.tolist())) <= 1, mend)
    if n == 0:
        return f32(0)
    rx = ref_ranks(x)
    total, total_sq, cross = f32(0), f32(0), f32(0)
    for i in range(n):
        total = total + rx[i]
        total_sq = fma(rx[i], rx[i], total_sq)
        cross = fma(rx[i], ryc[i], cross)
    if not sry > 0 or (mend and len(set(rx.tolist())) == 1):
        return f32(0)
    mean = total / f32(n)
    srr = fma(-total, mean, total_sq)
    cross = without_residual(cross, mean, residual)
    if mend and not keeps_precision(srr, total_sq):
        centred_sum, srr, cross = f32(0), f32(0), f32(0)
        for i in range(n):
            c = rx[i] - mean
            centred_sum = centred_sum + c
            srr = fma(c, c, srr)
            cross = fma(c, ryc[i], cross)
        cross = without_residual(cross, centred_sum / f32(n), residual)
    if not srr > 0:
        return f32(0)
    return correlation(sry, srr, cross)


def ref_bin_count(requested, n):
    clamped = max(min(requested, 96), 2)
    step = max(s for s in (2, 4, 8, 16, 32, 64, 96) if s <= clamped)
    caps = ((128, 2), (512, 4), (2048, 8), (8192, 16), (32768, 32), (73728, 64))
    cap = next((c for limit, c in caps if n < limit), 96)
    return min(step, cap)


def ref_codes(v, bins):
    """Quantile codes for exactly `bins` bins, or None for a constant input."""
    n = len(v)
    if n == 0 or v.min() == v.max():
        return None
    distinct = np.unique(v)
    if len(distinct) > bins:
        codes = np.zeros(n, dtype=np.int64)
        codes[np.argsort(v, kind="stable")] = np.minimum(bins - 1, np.arange(n) * bins // n)
        return codes
    return np.searchsorted(distinct, v)


def ref_mutual_info(x, y, mi_bins, bins=None):
    n = len(x)
    if mi_bins <= 1 or n == 0:
        return f32(0)
    bins = ref_bin_count(mi_bins, n) if bins is None else bins
    cy, cx = ref_codes(y, bins), ref_codes(x, bins)
    if cx is None or cy is None:
        return f32(0)
    joint = np.zeros((bins, bins), dtype=np.int64)
    np.add.at(joint, (cx, cy), 1)
    px, py = joint.sum(axis=1), joint.sum(axis=0)
    kx, ky = int((px > 0).sum()), int((py > 0).sum())
    if kx <= 1 or ky <= 1:
        return f32(0)
    inv = f32(1) / f32(n)
    mi = f32(0)
    for a in range(bins):
        for b in range(bins):
            if joint[a, b] > 0:
                den = (inv * f32(px[a])) * (inv * f32(py[b]))
                if den > 0:
                    p = inv * f32(joint[a, b])
                    q = p / den
                    mi = mi + f32(math.log(float(q)) * float(p))
    mi = mi - f32((ky - 1) * (kx - 1)) / (f32(n) + f32(n))
    return max(mi, f32(0))


def ref_metrics(x, y, mi_bins=96, mend=True):
    r = ref_pearson(x, y, mend)
    return [r, ref_spearman(x, y, mend), ref_mutual_info(x, y, mi_bins), r * r]


# ------------------------------------------------------------------ helpers

def score_columns(columns, y, metric_ids=None, mi_bins=96):
    """Scores each column of `columns` (a list of 1-D arrays) against y."""
    X = kc.NativeMatrixBuffer(np.column_stack(columns).tolist())
    return kc.score_combos_buffer(X, kc.NativeVectorBuffer(list(map(float, y))),
                                  [[j] for j in range(len(columns))], metric_ids, mi_bins)


def bits(values):
    return np.asarray(values, dtype=f32).view(np.uint32).tolist()


def f32_array(values):
    return np.asarray(values, dtype=f32)


# ------------------------------------------------------------ worked examples

@pytest.mark.parametrize("values, expected", [
    ([10, 20, 20, 30], [0, 1.5, 1.5, 3]),
    ([7], [0]),
    ([3, 1, 2], [2, 0, 1]),
    ([5, 5, 5], [1, 1, 1]),
    ([0.0, -0.0, 1.0], [0.5, 0.5, 2]),
])
def test_reference_ranks_average_ties(values, expected):
    assert ref_ranks(values).tolist() == expected


def test_spearman_uses_average_ranks_of_ties():
    # ρ of (10, 20, 20, 30) against its own ranks is exactly 1; against a
    # ranking that splits the tie it is below 1, by the reference's value.
    x = f32_array([10, 20, 20, 30])
    assert score_columns([x], [0, 1.5, 1.5, 3], [1]) == [[1.0]]
    split = f32_array([0, 1, 2, 3])
    got = score_columns([x], split, [1])[0][0]
    assert got < 1.0
    assert bits([got]) == bits([ref_spearman(x, split)])


@pytest.mark.parametrize("requested, n, expected", [
    (96, 1000, 8), (20, 100000, 16), (5, 100000, 4), (70, 100000, 64),
    (96, 127, 2), (96, 128, 4), (96, 511, 4), (96, 512, 8), (96, 2047, 8), (96, 2048, 16),
    (96, 8191, 16), (96, 8192, 32), (96, 32767, 32), (96, 32768, 64), (96, 73727, 64),
    (96, 73728, 96), (1000, 73728, 96), (95, 73728, 64), (3, 100000, 2), (1, 100000, 2),
])
def test_reference_bin_count_table(requested, n, expected):
    assert ref_bin_count(requested, n) == expected


@pytest.mark.parametrize("requested, n, bins", [
    (96, 127, 2), (96, 128, 4), (3, 600, 2), (7, 600, 4), (96, 600, 8), (96, 2048, 16), (20, 2048, 16),
])
def test_bin_count_decides_mutual_information(requested, n, bins):
    # A column against itself: each of the B equal-frequency bins is one cell.
    x = f32_array(np.random.default_rng(n).permutation(n))
    got = score_columns([x], x, [2], requested)[0][0]
    assert bits([got]) == bits([ref_mutual_info(x, x, requested, bins=bins)])
    assert got == pytest.approx(math.log(bins) - (bins - 1) ** 2 / (2 * n), abs=2e-3)


def test_mutual_information_worked_example():
    x = f32_array([0, 0, 1, 1])
    got = score_columns([x], x, [2])[0][0]
    assert got == pytest.approx(math.log(2) - 1 / 8, abs=1e-6)
    assert round(got, 6) == 0.568147


def test_mutual_information_codes_by_value_when_few_distinct():
    # 200 samples over 3 distinct values: B = 4, so the codes are the values'
    # ranks 0, 1, 2 and the joint table holds three diagonal cells.
    x = f32_array(np.tile([5.0, -1.0, 2.5, 2.5], 50))
    got = score_columns([x], x, [2])[0][0]
    p = np.array([50, 100, 50]) / 200
    assert got == pytest.approx(-(p * np.log(p)).sum() - 4 / 400, abs=1e-6)


@pytest.mark.parametrize("mi_bins", [1, 0, -5])
def test_mutual_information_needs_two_bins(mi_bins):
    x = f32_array([0, 0, 1, 1])
    assert score_columns([x], x, [2], mi_bins) == [[0.0]]


@pytest.mark.parametrize("x, y, expected", [
    ([1, 2, 3], [2, 4, 6], [1.0, 1.0, 1.0]),
    ([1, 2, 3], [6, 4, 2], [-1.0, -1.0, 1.0]),
    ([1, 2, 3, 4], [1, 4, 9, 16], [None, 1.0, None]),
    ([1, 2, 3, 4], [16, 9, 4, 1], [None, -1.0, None]),
    ([1, 2, 3], [5, 5, 5], [0.0, 0.0, 0.0]),
    ([4, 4, 4], [1, 2, 3], [0.0, 0.0, 0.0]),
])
def test_correlation_examples(x, y, expected):
    got = score_columns([f32_array(x)], y, [0, 1, 3])[0]
    for value, want in zip(got, expected):
        if want is not None:
            assert value == want


@pytest.mark.parametrize("x, y", [
    ([4, 4, 4, 4], [0, 0, 1, 1]),      # constant column
    ([0, 0, 1, 1], [3, 3, 3, 3]),      # constant target
    ([-0.0, 0.0, -0.0, 0.0], [0, 1, 2, 3]),  # -0.0 equals 0.0
    ([1, 2, 3, 4], [0.0, -0.0, 0.0, -0.0]),
])
def test_constants_score_zero_on_every_metric(x, y):
    assert score_columns([f32_array(x)], y) == [[0.0, 0.0, 0.0, 0.0]]


def test_constant_target_of_one_tenth_scores_zero():
    # The one-pass sums of a constant 0.1 leave a positive residue; the
    # constant target must still give exactly zero.
    rng = np.random.default_rng(7)
    columns = [f32_array(rng.normal(size=1000)), f32_array(rng.integers(0, 3, 1000)),
               f32_array(1000 + rng.normal(size=1000))]
    assert score_columns(columns, [0.1] * 1000, [0, 1, 3]) == [[0.0, 0.0, 0.0]] * 3


# ---------------------------------------------------------- randomized check

def _random_columns(rng, n):
    return [
        f32_array(rng.normal(size=n)),
        f32_array(rng.integers(0, 4, n)),                       # many ties
        f32_array(rng.choice([-0.0, 0.0, 1.0, -1.0], n)),       # signed zeros tie
        f32_array(1000 + rng.normal(size=n)),                   # cancels in one pass
        f32_array(np.where(rng.random(n) < 0.97, 0.0, rng.normal(size=n))),  # sparse
        f32_array(np.full(n, 2.5)),
        f32_array(rng.exponential(size=n) * 1e3),
    ]


@pytest.mark.parametrize("n", [1, 2, 3, 5, 7, 64, 131, 303])
def test_kernels_match_reference_bit_for_bit(n):
    rng = np.random.default_rng(1000 + n)
    columns = _random_columns(rng, n)
    mended_somewhere = False
    for y in (f32_array(rng.normal(size=n) * 10), f32_array(500 + rng.integers(0, 3, n) * 0.01)):
        for mi_bins in (96, 3):
            got = score_columns(columns, y, [0, 1, 2, 3], mi_bins)
            expected = [ref_metrics(x, y, mi_bins) for x in columns]
            assert [bits(row) for row in got] == [bits(row) for row in expected]
            mended_somewhere |= any(bits(ref_metrics(x, y, mi_bins, mend=False)) != bits(row)
                                    for x, row in zip(columns, expected))
    if n >= 64:
        assert mended_somewhere  # the cases do reach the centred fallback


def test_well_conditioned_scores_equal_plain_formulas():
    rng = np.random.default_rng(3)
    n = 257
    columns = [f32_array(rng.normal(size=n)), f32_array(rng.uniform(-5, 5, n)), f32_array(rng.integers(0, 50, n))]
    y = f32_array(columns[0] * 0.5 + rng.normal(size=n))
    got = score_columns(columns, y, [0, 1, 3])
    plain = [[ref_pearson(x, y, mend=False), ref_spearman(x, y, mend=False)] for x in columns]
    assert [bits(row) for row in got] == [bits([r, rho, r * r]) for r, rho in plain]


# ------------------------------------------------- ill-conditioned columns

def _double_pearson(x, y):
    return float(np.corrcoef(np.asarray(x, np.float64), np.asarray(y, np.float64))[0, 1])


def _double_ranks(v):
    _, inverse, counts = np.unique(np.asarray(v, np.float64), return_inverse=True, return_counts=True)
    starts = np.concatenate([[0], np.cumsum(counts)[:-1]])
    return (starts + (counts - 1) / 2.0)[inverse]


N_LARGE = 100_000


def test_pearson_of_large_mean_column_matches_double():
    rng = np.random.default_rng(11)
    x = f32_array(1000 + rng.normal(size=N_LARGE))
    y = f32_array((x - 1000) + 0.1 * rng.normal(size=N_LARGE))
    r, r2 = score_columns([x], y, [0, 3])[0]
    expected = _double_pearson(x, y)
    assert r == pytest.approx(expected, abs=1e-4)
    assert r2 == pytest.approx(expected**2, abs=2e-4)


def test_pearson_of_year_column_matches_double():
    rng = np.random.default_rng(12)
    years = f32_array(np.round(2005 + 9 * rng.normal(size=N_LARGE)))
    y = f32_array(0.3 * (years - 2005) + 3 * rng.normal(size=N_LARGE))
    assert score_columns([years], y, [0])[0][0] == pytest.approx(_double_pearson(years, y), abs=1e-4)


def test_spearman_of_sparse_column_matches_double():
    # Ten non-zero values: the tied zeros make the one-pass rank sums cancel.
    rng = np.random.default_rng(13)
    x = np.zeros(N_LARGE, dtype=f32)
    hot = rng.choice(N_LARGE, 10, replace=False)
    x[hot] = rng.uniform(1, 2, hot.size)
    y = f32_array(x + 0.5 * rng.normal(size=N_LARGE))
    expected = _double_pearson(_double_ranks(x), _double_ranks(y))
    assert score_columns([x], y, [1])[0][0] == pytest.approx(expected, abs=1e-3)


# ------------------------------------------------ huge and tiny magnitudes

BASE = [1.0, 2.0, 3.0, 5.0]
SKEWED = [0.5, -1.25, 3.0, 7.5, -2.0, 0.125, 4.0]
NOISY_SKEWED = [0.75, -1.0, 2.5, 8.0, -2.5, 0.5, 3.0]


def _scaled(values, scale):
    return f32_array([v * scale for v in values])


@pytest.mark.parametrize("x, y", [
    # identical columns, from overflowing sums of squares down to subnormals
    *[(_scaled(BASE, s), _scaled(BASE, s)) for s in (1e10, 1e19, 1e30, 1e37, 1e-20, 1e-30, 1e-40, 1e-44)],
    (_scaled(SKEWED, 3e37), _scaled(SKEWED, 3e37)),
    (f32_array([3e38, 2e38, -1e38]), f32_array([3e38, 2e38, -1e38])),
    # column and target far apart in magnitude
    (f32_array([3e38, 2e38, -1e38]), f32_array([1, 2, 4])),
    (f32_array([1, 2, 4]), f32_array([3e38, 2e38, -1e38])),
    (_scaled(SKEWED, 1e30), _scaled(NOISY_SKEWED, 1e-30)),
    (_scaled(SKEWED, 1e-35), _scaled(NOISY_SKEWED, 1e35)),
    (f32_array([-3e38, 3e38, 1e38, -1e38, 2e38]), _scaled(NOISY_SKEWED[:5], 1e-3)),
    # one huge sample among ordinary ones
    (f32_array([1, 2, 3, 4, 1e36]), f32_array([2, 1, 4, 3, 5])),
])
def test_huge_and_tiny_values_correlate_as_in_double_precision(x, y):
    r, rho, r2 = score_columns([x], y, [0, 1, 3])[0]
    wide_x, wide_y = np.asarray(x, np.float64), np.asarray(y, np.float64)
    expected = _double_pearson(wide_x, wide_y)
    assert r == pytest.approx(expected, abs=1e-5)
    assert r2 == pytest.approx(expected**2, abs=2e-5)
    assert rho == pytest.approx(_double_pearson(_double_ranks(wide_x), _double_ranks(wide_y)), abs=1e-5)
    if np.array_equal(x, y):
        assert r == pytest.approx(1.0, abs=1e-6)


@pytest.mark.parametrize("x, y", [
    (f32_array([3e38] * 4), f32_array([1, 2, 3, 4])),
    (f32_array([1e-45] * 4), f32_array([1, 2, 3, 4])),
    (f32_array([1, 2, 3, 4]), f32_array([-3e38] * 4)),
    (f32_array([1, 2, 3, 4]), f32_array([1e-45] * 4)),
])
def test_huge_and_tiny_constants_score_zero(x, y):
    assert score_columns([x], y) == [[0.0, 0.0, 0.0, 0.0]]


@pytest.mark.parametrize("x_exponent, y_exponent", [
    (100, 0), (-100, 0), (0, 100), (0, -100), (100, -100), (-90, 90), (120, 120), (64, 0),
])
def test_scores_do_not_change_with_power_of_two_scales(x_exponent, y_exponent):
    # Scaling by a power of two is exact, and so is every sum it passes
    # through while nothing leaves the range: the scaled data must give the
    # same bits as the original, whether or not its sums overflow.
    rng = np.random.default_rng(17)
    columns = [f32_array(rng.normal(size=301) * 30), f32_array(rng.integers(1, 5, 301)),
               f32_array(200 + rng.normal(size=301))]
    y = f32_array(columns[0] * 0.25 + rng.normal(size=301) * 10)
    scaled = [np.ldexp(x, x_exponent).astype(f32) for x in columns]
    got = score_columns(scaled, np.ldexp(y, y_exponent).astype(f32))
    assert [bits(row) for row in got] == [bits(row) for row in score_columns(columns, y)]
