import copy
import pickle

import numpy as np
import pytest

import korvan_core as kc

PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)


def bits(buffer):
    return np.frombuffer(memoryview(buffer), dtype=np.uint32).tolist()


def matrix_shape(X):
    return X.n_samples, X.n_features


@pytest.fixture
def vector():
    v = kc.NativeVectorBuffer([1.5, -0.0, 0.1, 3e38, -2.0])
    # Values no constructor accepts, written through the buffer protocol.
    view = np.asarray(v)
    view[3:4].view(np.uint32)[0] = 0x7FC01234  # a NaN with a payload
    view[4] = -np.inf
    return v


@pytest.fixture
def matrix():
    X = kc.NativeMatrixBuffer([[1, 2, 3], [4, 5, 6]])
    memoryview(X)[4] = float("nan")
    memoryview(X)[0] = -0.0
    return X


SHAPES = {
    kc.NativeVectorBuffer: len,
    kc.NativeMatrixBuffer: matrix_shape,
}


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("which", ["vector", "matrix", "empty vector", "empty selection"])
def test_round_trip_restores_bits_and_shape(which, protocol, vector, matrix):
    original = {
        "vector": vector,
        "matrix": matrix,
        "empty vector": kc.NativeVectorBuffer([]),
        "empty selection": matrix.select_rows([]),
    }[which]
    restored = pickle.loads(pickle.dumps(original, protocol=protocol))
    assert type(restored) is type(original)
    assert bits(restored) == bits(original)
    shape = SHAPES[type(original)]
    assert shape(restored) == shape(original)


def test_empty_selection_keeps_its_feature_count(matrix):
    restored = pickle.loads(pickle.dumps(matrix.select_rows([]), protocol=5))
    assert matrix_shape(restored) == (0, 3)
    assert restored.column_means() == [0.0, 0.0, 0.0]


@pytest.mark.parametrize("make", [lambda: kc.NativeVectorBuffer(np.arange(100_000.0)),
                                  lambda: kc.NativeMatrixBuffer(np.arange(100_000.0).reshape(-1, 4))],
                         ids=["vector", "matrix"])
def test_protocol_5_sends_the_storage_out_of_band(make):
    original = make()
    buffers = []
    data = pickle.dumps(original, protocol=5, buffer_callback=buffers.append)
    assert len(data) < 200  # the values are not in the stream
    assert len(buffers) == 1
    # The out-of-band buffer is the object's own storage, not a copy of it.
    raw = buffers[0].raw()
    assert raw.nbytes == original.nbytes
    memoryview(original)[0] = 42.0
    assert raw.cast("f")[0] == 42.0

    restored = pickle.loads(data, buffers=buffers)
    assert bits(restored) == bits(original)
    # The restored object owns a copy.
    memoryview(original)[1] = -7.0
    assert restored.to_list()[1] != -7.0
    with pytest.raises(pickle.UnpicklingError):
        pickle.loads(data)


def test_out_of_band_buffers_may_come_back_as_bytes(matrix):
    buffers = []
    data = pickle.dumps(matrix, protocol=5, buffer_callback=buffers.append)
    restored = pickle.loads(data, buffers=[bytes(b.raw()) for b in buffers])
    assert bits(restored) == bits(matrix)
    assert matrix_shape(restored) == matrix_shape(matrix)


@pytest.mark.parametrize("clone", [copy.copy, copy.deepcopy])
def test_copies_are_independent(clone, vector):
    duplicate = clone(vector)
    assert bits(duplicate) == bits(vector)
    memoryview(duplicate)[0] = 9.0
    assert vector[0] == 1.5


def test_restored_buffers_score_as_the_originals():
    rng = np.random.default_rng(3)
    X = kc.NativeMatrixBuffer(rng.normal(size=(200, 4)))
    y = kc.NativeVectorBuffer(rng.normal(size=200))
    combos = [[0], [1, 2], [3, 0, 1]]
    X2, y2 = pickle.loads(pickle.dumps((X, y), protocol=5))
    assert kc.score_combos_buffer(X2, y2, combos) == kc.score_combos_buffer(X, y, combos)


def append_row(table, combo, params, metric_values=(0.1,), candidate_id="c"):
    table.append(
        combo=list(combo),
        feature_names=[f"f{k}" for k in combo],
        metric_names=["m"] * len(metric_values),
        metric_values=list(metric_values),
        secondary_metric_names=["s"],
        secondary_metric_values=[-0.0],
        family="product",
        expression="*".join(f"f{k}" for k in combo),
        params=params,
        candidate_id=candidate_id,
    )


FIELDS = [
    "combo", "feature_names", "metric_names", "metric_values", "secondary_metric_names",
    "secondary_metric_values", "family", "expression", "params", "candidate_id",
]


def table_rows(table):
    return [[repr(getattr(table, field)(i)) for field in FIELDS] for i in range(len(table))]


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_report_table_round_trip(protocol):
    shared = {"alpha": [1, 2], "scale": 0.5}
    table = kc.NativeReportTable()
    append_row(table, [3, 1], shared, metric_values=(0.1, 1e-45), candidate_id="ü-1")
    append_row(table, [], None, metric_values=(), candidate_id="")
    append_row(table, [2**62], shared)

    restored, restored_shared = pickle.loads(pickle.dumps((table, shared), protocol=protocol))
    assert table_rows(restored) == table_rows(table)
    # Params are pickled as they are: one object shared by rows stays one object.
    assert restored.params(0) is restored.params(2) is restored_shared
    assert restored.params(1) is None
    append_row(restored, [0], ())
    assert len(restored) == 4 and len(table) == 3


def test_empty_report_table_round_trip():
    restored = pickle.loads(pickle.dumps(kc.NativeReportTable()))
    assert len(restored) == 0
    with pytest.raises(IndexError):
        restored.family(0)


METRICS = [kc.MetricId.Pearson, kc.MetricId.Spearman, kc.MetricId.MutualInfo, kc.MetricId.R2]


@pytest.mark.parametrize("clone", [*(lambda m, p=p: pickle.loads(pickle.dumps(m, p)) for p in PROTOCOLS),
                                   copy.copy, copy.deepcopy],
                         ids=[*(f"pickle {p}" for p in PROTOCOLS), "copy", "deepcopy"])
def test_metric_ids_come_back_as_the_same_members(clone):
    assert [clone(m) for m in METRICS] == METRICS
    assert all(clone(m) is m for m in METRICS)
    assert [int(clone(m)) for m in METRICS] == [0, 1, 2, 3]
    # A member made from its value is the named one, so it pickles and copies as that one does.
    assert all(clone(kc.MetricId(value)) is m for value, m in enumerate(METRICS))


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("value", [0, 1, 2, 3, True, np.int64(2), np.uint8(3), kc.MutualInfo])
def test_a_member_made_from_its_value_pickles_as_the_named_one(value, protocol):
    member = kc.MetricId(value)
    assert member is METRICS[int(value)]
    assert pickle.dumps(member, protocol) == pickle.dumps(METRICS[int(value)], protocol)


@pytest.mark.parametrize("value, error, message", [
    (4, ValueError, "4 is not a valid MetricId"),
    (-1, ValueError, "-1 is not a valid MetricId"),
    (2.0, TypeError, "MetricId(): value must be an int, got float"),
    ("MutualInfo", TypeError, "MetricId(): value must be an int, got str"),
    (None, TypeError, "MetricId(): value must be an int, got NoneType"),
])
def test_a_value_of_no_member_makes_no_member(value, error, message):
    with pytest.raises(error) as info:
        kc.MetricId(value)
    assert str(info.value) == message
