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
    ([2**31], RuntimeError, None),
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


def test_interaction_column_that_overflows_scores_zero_by_value():
    # Finite features whose centred product leaves single precision: the
    # column holds infinities, which have no correlation by value (0.0, as
    # for any degenerate column), while ranks and bins still order them.
    rows = [[2e20, 2e20], [-2e20, 2e20], [1.0, -2e20], [0.0, 0.0], [3.0, 1.0]]
    column = kc.interaction_matrix(rows, [[0, 1]])[0]
    assert column[:2] == [math.inf, -math.inf]
    X = kc.NativeMatrixBuffer(rows)
    y = kc.NativeVectorBuffer([4.0, 1.0, 9.0, 2.0, 3.0])
    r, rho, r2 = kc.score_combos_buffer(X, y, [[0, 1]], [0, 1, 3])[0]
    assert (r, r2) == (0.0, 0.0)
    assert rho == pytest.approx(0.5)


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
