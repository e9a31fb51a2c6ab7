"""Fuzz targets of korvan_core's entry points; run in a child process by test_fuzz_targets.py."""

import ctypes
import math

import numpy as np
from hypothesis import given
from hypothesis import strategies as st

import korvan_core as kc
from adversarial import (
    FakeSequence,
    anything,
    arrays,
    attempt,
    finite_matrix,
    floats,
    frozen,
    ints,
    nested,
    sequences,
    texts,
)

# Entry points these targets call, checked against the module by test_fuzz_targets.py.
ENTRY_POINTS = {
    "NativeVectorBuffer": {"__init__", "__len__", "__getitem__", "buffer protocol", "nbytes", "to_list", "select"},
    "NativeMatrixBuffer": {"__init__", "buffer protocol", "n_samples", "n_features", "size", "nbytes", "value", "row",
                           "rows", "column", "column_buffer", "to_list", "select_rows", "column_means",
                           "column_std", "centered_column", "feature_major"},
    "NativeReportTable": {"__init__", "__len__", "append", "combo", "feature_names", "metric_names",
                          "metric_values", "secondary_metric_names", "secondary_metric_values", "family",
                          "expression", "params", "candidate_id"},
    "MetricId": {"__new__", "__init__", "__eq__", "__ne__", "__hash__", "__int__", "__index__", "name", "value"},
    None: {"pack_combos", "interaction_matrix", "score_combos_buffer", "cpu_dispatch_target",
           "available_cpu_dispatch_targets", "precision_name"},
}


def vector_state(v):
    return len(v), bytes(memoryview(v))


def matrix_state(X):
    return X.n_samples, X.n_features, X.size, bytes(memoryview(X))


def unchanged(*args):
    """Checks after a call that array arguments were not written to (the other adversarial
    arguments change themselves)."""
    arrays_given = [a for a in args if isinstance(a, np.ndarray)]
    before = [frozen(a) for a in arrays_given]
    return lambda: [frozen(a) for a in arrays_given] == before


@st.composite
def vectors(draw, length=None):
    n = length if length is not None else draw(st.integers(0, 12))
    values = draw(st.lists(st.floats(-(2.0**100), 2.0**100, width=32), min_size=n, max_size=n))
    v = kc.NativeVectorBuffer(values)
    if n and draw(st.booleans()):
        # Values no constructor accepts, stored through the buffer protocol.
        np.asarray(v)[draw(st.integers(0, n - 1))] = draw(st.sampled_from([np.nan, np.inf, -np.inf]))
    return v


@st.composite
def matrices(draw):
    X = kc.NativeMatrixBuffer(draw(finite_matrix()))
    form = draw(st.sampled_from(["plain", "plain", "non-finite", "no samples"]))
    if form == "non-finite":
        np.asarray(X)[draw(st.integers(0, X.size - 1))] = draw(st.sampled_from([np.nan, np.inf, -np.inf]))
    elif form == "no samples":
        X = X.select_rows([])
    return X


def extra_args():
    """Sometimes a surplus argument or an unknown keyword, which must be a TypeError."""
    return st.one_of(st.just(((), {})), st.just(((), {})), st.just(((), {})),
                     anything().map(lambda a: ((a,), {})), st.just(((), {"bogus": 1})))


def method_calls(table):
    """A method name of `table` with arguments drawn from its strategy."""
    return st.sampled_from(sorted(table)).flatmap(lambda name: st.tuples(st.just(name), table[name]))


@given(st.one_of(sequences(floats(), 12), arrays(), nested(floats()), anything()))
def test_vector_construction(values):
    check = unchanged(values)
    outcome, v = attempt(kc.NativeVectorBuffer, values)
    assert check()
    if outcome == "ok":
        assert v.nbytes == 4 * len(v) == memoryview(v).nbytes
        assert all(math.isfinite(x) for x in v.to_list())


@given(st.one_of(nested(floats()), arrays(), sequences(floats()), anything()))
def test_matrix_construction(rows):
    check = unchanged(rows)
    outcome, X = attempt(kc.NativeMatrixBuffer, rows)
    assert check()
    if outcome == "ok":
        assert X.n_features >= 1 and X.n_samples >= 1
        assert X.size == X.n_samples * X.n_features == len(memoryview(X))
        assert X.nbytes == 4 * X.size
        assert all(math.isfinite(x) for x in X.to_list())


VECTOR_CALLS = {
    "__getitem__": st.tuples(ints()),
    "select": st.tuples(st.one_of(sequences(ints()), arrays(ndim=1), anything())),
    "to_list": st.just(()),
    "__len__": st.just(()),
}


@given(vectors(), method_calls(VECTOR_CALLS), extra_args())
def test_vector_accessors(v, call, extra):
    name, args = call
    more, kwargs = extra
    state = lambda: vector_state(v)  # noqa: E731
    before = state()
    outcome, result = attempt(getattr(v, name), *args, *more, **kwargs, state=state)
    # Accessors never change the vector, also when they succeed.
    assert state() == before
    if outcome == "ok" and name == "select":
        assert len(result) == len(result.to_list())
    _ = v.nbytes, memoryview(v).tolist()


MATRIX_CALLS = {
    "value": st.tuples(ints(), ints()),
    "row": st.tuples(ints()),
    "rows": st.just(()),
    "column": st.tuples(ints()),
    "column_buffer": st.tuples(ints()),
    "to_list": st.just(()),
    "select_rows": st.tuples(st.one_of(sequences(ints()), arrays(ndim=1), anything())),
    "column_means": st.just(()),
    "column_std": st.tuples(ints()),
    "centered_column": st.tuples(ints(), floats()),
    "feature_major": st.just(()),
}


@given(matrices(), method_calls(MATRIX_CALLS), extra_args())
def test_matrix_accessors(X, call, extra):
    name, args = call
    more, kwargs = extra
    state = lambda: matrix_state(X)  # noqa: E731
    before = state()
    outcome, result = attempt(getattr(X, name), *args, *more, **kwargs, state=state)
    assert state() == before
    if outcome == "ok" and isinstance(result, (kc.NativeMatrixBuffer, kc.NativeVectorBuffer)):
        assert result.nbytes == len(memoryview(result)) * 4
    _ = X.n_samples, X.n_features, X.size, X.nbytes


@given(st.one_of(nested(ints()), sequences(sequences(ints())), arrays(), anything()), extra_args())
def test_pack_combos(combos, extra):
    more, kwargs = extra
    check = unchanged(combos)
    outcome, result = attempt(kc.pack_combos, combos, *more, **kwargs)
    assert check()
    if outcome == "ok":
        indices, offsets = result
        assert offsets[0] == 0 and offsets[-1] == len(indices)
        assert offsets == sorted(offsets)


def combos_for(n_features):
    valid = st.lists(st.lists(st.integers(0, max(n_features - 1, 0)), min_size=1, max_size=4), max_size=5)
    return st.one_of(valid, valid, nested(ints()), arrays(), anything())


@given(st.one_of(finite_matrix(), nested(floats()), arrays(ndim=2), anything()), st.data())
def test_interaction_matrix(X, data):
    n_features = len(X[0]) if isinstance(X, list) and X and isinstance(X[0], list) else 3
    combos = data.draw(combos_for(n_features))
    kwargs = data.draw(st.sampled_from([{}, {}, {"bogus": 1}]))
    check = unchanged(X, combos)
    outcome, result = attempt(kc.interaction_matrix, X, combos, **kwargs)
    assert check()
    if outcome == "ok":
        assert len(result) == len(combos)


def metric_ids():
    item = st.one_of(st.integers(-2, 5), ints(), texts(), st.sampled_from(list(kc.MetricId.__members__.values())))
    return st.one_of(st.none(), sequences(item), st.lists(st.integers(0, 3), max_size=6), anything())


@given(matrices(), st.data())
def test_score_combos_buffer(X, data):
    n = X.n_samples
    y = data.draw(st.one_of(vectors(n), vectors(n), vectors(), anything()))
    combos = data.draw(combos_for(X.n_features))
    ids = data.draw(metric_ids())
    mi_bins = data.draw(st.one_of(st.integers(-3, 200), ints()))
    args = [X, y, combos, ids, mi_bins][: data.draw(st.integers(2, 5))]
    if data.draw(st.integers(0, 9)) == 0:
        args[0], args[1] = data.draw(anything()), data.draw(anything())
    state = (lambda: (matrix_state(X), vector_state(y))) if isinstance(y, kc.NativeVectorBuffer) else None
    before = state() if state else None
    outcome, result = attempt(kc.score_combos_buffer, *args, state=state)
    assert state is None or state() == before
    if outcome == "ok":
        assert len(result) == len(combos)


def table_rows(table):
    fields = ("combo", "feature_names", "metric_names", "metric_values", "secondary_metric_names",
              "secondary_metric_values", "family", "expression", "params", "candidate_id")
    return [tuple(repr(getattr(table, f)(i)) for f in fields) for i in range(len(table))]


def list_argument(element, valid):
    return st.one_of(valid, valid, sequences(element), arrays(ndim=1), anything())


APPEND_ARGUMENTS = {
    "combo": list_argument(ints(), st.lists(st.integers(-(2**63), 2**63 - 1), max_size=4)),
    "feature_names": list_argument(texts(), st.lists(st.text(max_size=5), max_size=3)),
    "metric_names": list_argument(texts(), st.just(["pearson", "r2"])),
    "metric_values": list_argument(floats(), st.just([0.5, -1.0])),
    "secondary_metric_names": list_argument(texts(), st.just(["mi"])),
    "secondary_metric_values": list_argument(floats(), st.just([0.25])),
    "family": st.one_of(st.text(max_size=5), texts()),
    "expression": st.one_of(st.text(max_size=5), texts()),
    "params": st.one_of(st.none(), st.dictionaries(st.text(max_size=3), st.integers()), anything()),
    "candidate_id": st.one_of(st.text(max_size=5), texts()),
}


@st.composite
def tables(draw):
    table = kc.NativeReportTable()
    for _ in range(draw(st.integers(0, 3))):
        table.append([1, 2], ["a", "b"], ["pearson"], [0.5], [], [], "f", "e", {"k": 1}, "id")
    return table


@given(tables(), st.fixed_dictionaries(APPEND_ARGUMENTS), st.booleans(), extra_args())
def test_report_table_append(table, arguments, by_keyword, extra):
    more, kwargs = extra
    args = list(arguments.values())
    state = lambda: (len(table), table_rows(table))  # noqa: E731
    n = len(table)
    if by_keyword:
        outcome, _ = attempt(table.append, **arguments, **kwargs, state=state)
    else:
        outcome, _ = attempt(table.append, *args, *more, **kwargs, state=state)
    if outcome == "ok":
        assert len(table) == n + 1
        assert table.params(n) is arguments["params"]


TABLE_ACCESSORS = ["combo", "feature_names", "metric_names", "metric_values", "secondary_metric_names",
                   "secondary_metric_values", "family", "expression", "params", "candidate_id", "__len__"]


@given(tables(), st.sampled_from(TABLE_ACCESSORS), st.one_of(ints(), st.integers(0, 4)), extra_args())
def test_report_table_accessors(table, name, index, extra):
    more, kwargs = extra
    state = lambda: (len(table), table_rows(table))  # noqa: E731
    args = () if name == "__len__" else (index,)
    attempt(getattr(table, name), *args, *more, **kwargs, state=state)


@given(st.one_of(st.integers(-2, 5), ints(), anything()), anything(), extra_args())
def test_metric_id(value, other, extra):
    more, kwargs = extra
    outcome, member = attempt(kc.MetricId, value, *more, **kwargs)
    if outcome == "ok":
        for call in (lambda: member == other, lambda: member != other, lambda: hash(member), lambda: int(member),
                     lambda: member.__index__(), lambda: member.name, lambda: member.value, lambda: repr(member)):
            attempt(call)


@given(st.sampled_from(["cpu_dispatch_target", "available_cpu_dispatch_targets", "precision_name"]),
       extra_args())
def test_build_description(name, extra):
    more, kwargs = extra
    outcome, result = attempt(getattr(kc, name), *more, **kwargs)
    if not more and not kwargs:
        assert outcome == "ok" and result


class Py_buffer(ctypes.Structure):
    _fields_ = [("buf", ctypes.c_void_p), ("obj", ctypes.py_object), ("len", ctypes.c_ssize_t),
                ("itemsize", ctypes.c_ssize_t), ("readonly", ctypes.c_int), ("ndim", ctypes.c_int),
                ("format", ctypes.c_char_p), ("shape", ctypes.POINTER(ctypes.c_ssize_t)),
                ("strides", ctypes.POINTER(ctypes.c_ssize_t)), ("suboffsets", ctypes.POINTER(ctypes.c_ssize_t)),
                ("internal", ctypes.c_void_p)]


get_buffer = ctypes.pythonapi.PyObject_GetBuffer
get_buffer.argtypes = [ctypes.py_object, ctypes.POINTER(Py_buffer), ctypes.c_int]
release_buffer = ctypes.pythonapi.PyBuffer_Release
release_buffer.argtypes = [ctypes.POINTER(Py_buffer)]
release_buffer.restype = None

# PyBUF_* request flags and their combinations, valid and contradictory.
BUFFER_FLAGS = [0, 0x1, 0x4, 0x8, 0x18, 0x1C, 0x1D, 0x38, 0x58, 0x98, 0x118, 0x11C, 0x11D, 0x7FFFFFFF, -1]


@given(st.sampled_from([kc.NativeVectorBuffer, kc.NativeMatrixBuffer]), st.data())
def test_buffer_requests(cls, data):
    obj = data.draw(vectors() if cls is kc.NativeVectorBuffer else matrices())
    flags = data.draw(st.sampled_from(BUFFER_FLAGS))
    view = Py_buffer()
    state = lambda: bytes(memoryview(obj))  # noqa: E731
    outcome, status = attempt(get_buffer, obj, ctypes.byref(view), flags, state=state)
    if outcome == "ok":
        assert status == 0
        assert view.len == obj.nbytes and view.itemsize == 4 and not view.readonly
        release_buffer(ctypes.byref(view))


# Sizes that cannot be served must fail as ordinary exceptions, and sequences are sized by what
# they yield, not by what their __len__ claims.
@given(st.sampled_from([2**33, 2**40, 2**62]))
def test_sequences_claiming_huge_lengths(claimed):
    for call in (lambda s: kc.NativeVectorBuffer(s), lambda s: kc.pack_combos([s]),
                 lambda s: kc.NativeMatrixBuffer([s]),
                 lambda s: kc.NativeVectorBuffer([1.0, 2.0, 3.0]).select(s)):
        outcome, error = attempt(call, FakeSequence([0, 1, 2], claimed_len=claimed))
        assert outcome == "ok" or not isinstance(error, ValueError) or "max_size" not in str(error), error

