"""score_combos_buffer: metric ids, validation order, result layout, lock release."""

import math
import threading
import time

import numpy as np
import pytest

import korvan_core as kc


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(21)
    X = rng.normal(size=(200, 3)).astype(np.float32)
    y = (X[:, 0] * X[:, 1] + rng.normal(size=200)).astype(np.float32)
    return kc.NativeMatrixBuffer(X.tolist()), kc.NativeVectorBuffer(y.tolist())


COMBOS = [[0], [1, 2], [0, 1], [2, 2, 0]]


def score(data, metric_ids=None, combos=COMBOS, **kwargs):
    X, y = data
    return kc.score_combos_buffer(X, y, combos, metric_ids, **kwargs)


def test_metric_id_enumeration():
    assert [(m.name, m.value, int(m)) for m in kc.MetricId.__members__.values()] == [
        ("Pearson", 0, 0), ("Spearman", 1, 1), ("MutualInfo", 2, 2), ("R2", 3, 3)]
    assert kc.Pearson is kc.MetricId.Pearson and kc.R2 is kc.MetricId.R2
    assert kc.MetricId(2) == kc.MutualInfo
    assert not isinstance(kc.Spearman, int)


def test_worked_example():
    X = kc.NativeMatrixBuffer([[1], [2], [3]])
    y = kc.NativeVectorBuffer([2, 4, 6])
    assert kc.score_combos_buffer(X, y, [[0]], [0, 1, 3]) == [[1.0, 1.0, 1.0]]


def test_results_follow_metric_id_order(data):
    full = score(data)
    assert len(full) == len(COMBOS) and all(len(row) == 4 for row in full)
    assert score(data, [0, 1, 2, 3]) == full
    picked = score(data, [3, 0, 3, 2, 1, 0])
    assert picked == [[row[3], row[0], row[3], row[2], row[1], row[0]] for row in full]
    for row in full:
        assert np.float32(row[3]) == np.float32(row[0]) * np.float32(row[0])
        assert row[2] >= 0.0


def test_combinations_score_their_interaction_columns(data):
    # Scoring a combination equals scoring its interaction column as a raw feature.
    X, y = data
    columns = kc.interaction_matrix(X.rows(), COMBOS)
    as_features = kc.NativeMatrixBuffer(np.array(columns).T.tolist())
    singles = [[j] for j in range(len(COMBOS))]
    assert kc.score_combos_buffer(as_features, y, singles) == score(data)


class IntLike(int):
    pass


class StrLike(str):
    pass


@pytest.mark.parametrize("metric_ids, same_as", [
    (["PEARSON", "R2"], [0, 3]),
    (["Mutual_Info", "sPeArMaN"], [2, 1]),
    ([True, False], [1, 0]),
    ([int(kc.MetricId.Pearson)], [0]),
    ((3, "spearman"), [3, 1]),
    ([IntLike(2), StrLike("R2")], [2, 3]),
])
def test_metric_ids_accepted(data, metric_ids, same_as):
    assert score(data, metric_ids) == score(data, same_as)


@pytest.mark.parametrize("metric_ids, error, message", [
    (["MutualInfo"], ValueError, "unknown metric name: mutualinfo"),
    (["spear man"], ValueError, "unknown metric name: spear man"),
    (["PEARSÖN"], ValueError, "unknown metric name: pearsÖn"),  # only ASCII letters fold
    ("r2", ValueError, "unknown metric name: r"),
    ([0, "bad", 7], ValueError, "unknown metric name: bad"),
    ([4], ValueError, "metric id must be in [0, 3]"),
    ([-1], ValueError, "metric id must be in [0, 3]"),
    ([1.0], ValueError, "metric id must be an int or str"),
    ([None], ValueError, "metric id must be an int or str"),
    ([kc.MetricId.Pearson], ValueError, "metric id must be an int or str"),
    ([np.int64(1)], ValueError, "metric id must be an int or str"),
    ([b"r2"], ValueError, "metric id must be an int or str"),
    (3, TypeError, "Object of type 'int' is not an instance of 'sequence'"),
    ({0, 1}, TypeError, "Object of type 'set' is not an instance of 'sequence'"),
    # An int beyond 32 bits is beyond [0, 3] too.
    ([2**31], ValueError, "metric id must be in [0, 3]"),
    ([-(2**70)], ValueError, "metric id must be in [0, 3]"),
    ([0, "\ud800"], TypeError,
     "score_combos_buffer(): metric_ids must be None or a sequence of int and str, "
     "got a str that UTF-8 cannot encode at [1]"),
])
def test_metric_ids_refused(data, metric_ids, error, message):
    with pytest.raises(error) as info:
        score(data, metric_ids)
    if message is not None:
        assert str(info.value) == message


def test_validation_order():
    X = kc.NativeMatrixBuffer([[1.0], [2.0], [3.0]])
    y4 = kc.NativeVectorBuffer([1.0, 2.0, 3.0, 4.0])
    y3 = kc.NativeVectorBuffer([1.0, 2.0, 3.0])
    with pytest.raises(ValueError, match=r"^X and y must have the same number of samples$"):
        kc.score_combos_buffer(X, y4, [[]], [9])
    with pytest.raises(ValueError, match=r"^combination entries must be non-empty$"):
        kc.score_combos_buffer(X, y3, [[0], []], [9])
    with pytest.raises(ValueError, match=r"^combo index out of feature bounds$"):
        kc.score_combos_buffer(X, y3, [[1]], [9])
    with pytest.raises(TypeError, match=r"^Object of type 'float' is not an instance of 'sequence'$"):
        kc.score_combos_buffer(X, y3, [0.5], [9])
    with pytest.raises(ValueError, match=r"^metric id must be in \[0, 3\]$"):
        kc.score_combos_buffer(X, y3, [], [9])  # ids are checked even without combos


def test_empty_cases(data):
    assert score(data, []) == [[]] * len(COMBOS)
    assert score(data, combos=[]) == []
    X, _ = data
    no_samples = X.select_rows([])
    empty = kc.score_combos_buffer(no_samples, kc.NativeVectorBuffer([]), [[0], [1, 2]])
    assert empty == [[0.0, 0.0, 0.0, 0.0]] * 2


def test_arguments(data):
    X, y = data
    assert kc.score_combos_buffer(X=X, y=y, combos=[[0]], metric_ids=[2], mi_bins=4) == score(data, [2], [[0]], mi_bins=4)
    assert score(data, [2], mi_bins=-2**31) == [[0.0]] * len(COMBOS)
    assert score(data, [2], mi_bins=2**31 - 1) == score(data, [2])
    for bad in ({"mi_bins": 2**31}, {"mi_bins": 4.0}):
        with pytest.raises(TypeError):
            score(data, [2], **bad)
    with pytest.raises(TypeError):
        kc.score_combos_buffer(X.rows(), y, [[0]])
    with pytest.raises(TypeError):
        kc.score_combos_buffer(X, X, [[0]])
    with pytest.raises(TypeError):
        kc.score_combos_buffer(X, y, {(0,)})


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
@pytest.mark.parametrize("where", ["X", "y", "both"])
def test_non_finite_buffer_values_still_give_results(data, bad, where):
    rng = np.random.default_rng(4)
    X = kc.NativeMatrixBuffer(rng.normal(size=(300, 2)).tolist())
    y = kc.NativeVectorBuffer(rng.normal(size=300).tolist())
    if where in ("X", "both"):
        view = memoryview(X)
        for i in range(0, 600, 7):
            view[i] = bad
        for i in range(1, 600, 2):  # the whole of feature 1
            view[i] = bad
    if where in ("y", "both"):
        view = memoryview(y)
        for i in range(0, 300, 5):
            view[i] = bad
    result = kc.score_combos_buffer(X, y, [[0], [1], [0, 1], [1, 1]], mi_bins=8)
    assert [len(row) for row in result] == [4] * 4
    assert all(isinstance(v, float) and not math.isnan(v) for row in result for v in row)


def test_interaction_column_that_overflows_scores_its_product_by_value():
    # Finite features whose centred product leaves single precision: the
    # column holds infinities, but it is scored as the product of the factors
    # scaled by powers of two, which orders and correlates as the exact one.
    rows = [[2e20, 2e20], [-2e20, 2e20], [1.0, -2e20], [0.0, 0.0], [3.0, 1.0]]
    column = kc.interaction_matrix(rows, [[0, 1]])[0]
    assert column[:2] == [math.inf, -math.inf]
    X = kc.NativeMatrixBuffer(rows)
    target = [4.0, 1.0, 9.0, 2.0, 3.0]
    y = kc.NativeVectorBuffer(target)
    r, rho, r2 = kc.score_combos_buffer(X, y, [[0, 1]], [0, 1, 3])[0]
    expected = double_scores(np.asarray(rows, np.float32), np.asarray(target, np.float32), [0, 1])
    assert (r, rho, r2) == pytest.approx(expected, abs=1e-6)


# ------------------------------------------ numbers against a float64 reference

def _ranks(v):
    _, inverse, counts = np.unique(v, return_inverse=True, return_counts=True)
    starts = np.concatenate([[0], np.cumsum(counts)[:-1]])
    return (starts + (counts - 1) / 2.0)[inverse]


def _pearson(a, b):
    a, b = a - a.mean(), b - b.mean()
    d = math.sqrt(float(a @ a) * float(b @ b))
    return 0.0 if d == 0 else float(a @ b) / d


def double_scores(X, y, combo):
    """Pearson, Spearman and R² of a combination's column in float64: the raw
    feature, or the product of the features centred on their float64 means."""
    wide = X.astype(np.float64)
    if len(combo) == 1:
        column = wide[:, combo[0]]
    else:
        column = np.prod([wide[:, k] - wide[:, k].mean() for k in combo], axis=0)
    r = _pearson(column, y.astype(np.float64))
    return r, _pearson(_ranks(column), _ranks(y.astype(np.float64))), r * r


def _large_offset():
    a = (1e4 + np.random.default_rng(0).standard_normal((200_000, 2))).astype(np.float32)
    return a, a[:, 0] - np.float32(1e4), [0, 1]


def _constant_feature():
    x = np.random.default_rng(1).standard_normal(500).astype(np.float32)
    return np.c_[np.full(500, 7.0), x].astype(np.float32), x, [0, 1]


def _large_mean_small_spread():
    rng = np.random.default_rng(2)
    bit = rng.integers(0, 2, 100_000)
    x = (1e7 + bit).astype(np.float32)
    return x[:, None], (bit + 0.3 * rng.standard_normal(bit.size)).astype(np.float32), [0]


def _large_mean_target():
    rng = np.random.default_rng(3)
    X = rng.standard_normal((100_000, 2)).astype(np.float32)
    return X, (1e4 + X[:, 0] * X[:, 1] + rng.standard_normal(100_000)).astype(np.float32), [0, 1]


def _self_correlation():
    x = np.arange(1, 1001, dtype=np.float32)
    return x[:, None], x, [0]


def _scaled_pair(scale):
    def case():
        rng = np.random.default_rng(4)
        X = rng.standard_normal((2000, 2)).astype(np.float32)
        y = (X[:, 0] * X[:, 1] + 0.01 * rng.standard_normal(2000)).astype(np.float32)
        return (X * np.float32(scale)).astype(np.float32), y, [0, 1]
    return case


@pytest.mark.parametrize("case", [
    _large_offset,               # means from a float32 running sum were 9988.28
    _constant_feature,           # a constant feature scored ±1
    _large_mean_small_spread,    # the one-pass sums of 1e7 + {0, 1} cancel unnoticed
    _large_mean_target,          # the target's mean as off as a feature's
    _self_correlation,           # rounding carried |r| past 1
    _scaled_pair(1.0),
    _scaled_pair(1e20),          # the product of centred features overflows
    _scaled_pair(1e-20),
], ids=lambda case: case.__name__)
def test_scores_match_double_precision(case):
    X, y, combo = case()
    r, rho, r2 = kc.score_combos_buffer(kc.NativeMatrixBuffer(X), kc.NativeVectorBuffer(y), [combo], [0, 1, 3])[0]
    expected = double_scores(X, y, combo)
    assert (r, r2) == pytest.approx(expected[::2], abs=5e-5)
    # Single-precision rank sums of 10^5 samples in two tie groups carry about 1e-3.
    assert rho == pytest.approx(expected[1], abs=2e-3)
    assert -1.0 <= r <= 1.0 and -1.0 <= rho <= 1.0 and 0.0 <= r2 <= 1.0


def test_constant_feature_scores_zero_on_every_metric():
    X, y, combo = _constant_feature()
    assert kc.score_combos_buffer(kc.NativeMatrixBuffer(X), kc.NativeVectorBuffer(y), [combo, combo[::-1]]) == [
        [0.0, 0.0, 0.0, 0.0]] * 2


@pytest.mark.parametrize("exponent", [100, 45])
def test_pair_scores_do_not_change_with_power_of_two_scales(exponent):
    # Scaled by 2^100 the centred product overflows and is rebuilt from
    # scaled factors: exactly the unscaled column times a power of two.
    rng = np.random.default_rng(5)
    X = rng.standard_normal((301, 3)).astype(np.float32)
    y = (X[:, 0] * X[:, 1] + rng.standard_normal(301)).astype(np.float32)
    combos = [[0, 1], [0, 1, 2], [2, 2]]
    target = kc.NativeVectorBuffer(y)
    plain = kc.score_combos_buffer(kc.NativeMatrixBuffer(X), target, combos)
    scaled = kc.score_combos_buffer(kc.NativeMatrixBuffer(np.ldexp(X, exponent).astype(np.float32)), target, combos)
    assert scaled == plain


def test_other_threads_run_while_scoring():
    rng = np.random.default_rng(8)
    n = 20_000
    X = kc.NativeMatrixBuffer(rng.normal(size=(n, 4)).tolist())
    y = kc.NativeVectorBuffer(rng.normal(size=n).tolist())
    combos = [[a, b] for a in range(4) for b in range(4)] * 20

    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.0005)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        start = time.perf_counter()
        kc.score_combos_buffer(X, y, combos)
        end = time.perf_counter()
    finally:
        stop.set()
        ticker.join()
    # Had the call kept the interpreter lock, the ticker could only have run
    # at its very start and end, never in the middle of it.
    quarter = (end - start) / 4
    assert any(start + quarter < t < end - quarter for t in ticks)


@pytest.fixture(scope="module")
def wide():
    """A matrix wide enough that its features' copies are kept between calls,
    and a narrow matrix of the features that its combinations use."""
    rng = np.random.default_rng(34)
    n = 1501
    X = rng.normal(size=(n, 300)).astype(np.float32)
    X[:, 7] = 1e4 + rng.normal(0, 1e-2, size=n)  # a mean that the one-pass sum misses
    X[:, 150] = np.round(X[:, 150])
    y = (X[:, 7] * X[:, 150] + rng.normal(size=n)).astype(np.float32)
    used = [7, 40, 150, 151, 299]
    combos = [[a, b] for a in used for b in used if a < b] + [[7], [299, 7, 150], [40, 40]]
    position = {j: k for k, j in enumerate(used)}
    narrow_combos = [[position[j] for j in combo] for combo in combos]
    return X, kc.NativeVectorBuffer(y), combos, np.ascontiguousarray(X[:, used]), narrow_combos


def test_wide_matrix_scores_as_its_used_features_alone(wide):
    X, y, combos, narrow, narrow_combos = wide
    buffer = kc.NativeMatrixBuffer(X)
    expected = kc.score_combos_buffer(kc.NativeMatrixBuffer(narrow), y, narrow_combos)
    # The first call copies the features, the later ones reuse the copies,
    # whole or in chunks that name some of them, on threads side by side.
    assert kc.score_combos_buffer(buffer, y, combos) == expected
    assert kc.score_combos_buffer(buffer, y, combos) == expected
    assert [row for k in range(0, len(combos), 3)
            for row in kc.score_combos_buffer(buffer, y, combos[k:k + 3])] == expected
    # Half of the threads score a fresh matrix, whose copies they make together.
    buffers = [buffer, kc.NativeMatrixBuffer(X)]
    results = [None] * 8

    def run(t):
        results[t] = kc.score_combos_buffer(buffers[t % 2], y, combos)

    threads = [threading.Thread(target=run, args=(t,)) for t in range(len(results))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == [expected] * len(results)


def test_writes_through_the_buffer_reach_the_next_scores(wide):
    X, y, combos, _, _ = wide
    buffer = kc.NativeMatrixBuffer(X)
    kc.score_combos_buffer(buffer, y, combos)
    view = np.frombuffer(memoryview(buffer), dtype=np.float32).reshape(X.shape)
    changed = X.copy()
    changed[::2, 40] *= 3.0
    changed[5, 7] = 2e4
    view[:] = changed
    # The view is still open: later writes must reach later scores as well.
    assert kc.score_combos_buffer(buffer, y, combos) == kc.score_combos_buffer(kc.NativeMatrixBuffer(changed), y, combos)
    changed[:, 299] = 1.0
    view[:, 299] = 1.0
    assert kc.score_combos_buffer(buffer, y, combos) == kc.score_combos_buffer(kc.NativeMatrixBuffer(changed), y, combos)
