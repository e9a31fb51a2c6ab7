"""Fuzz targets of korvan_core's object life cycle: half-built instances, pickling and pickled states.

Run in a child process by test_fuzz_targets.py: a fault here ends the process.
"""

import copyreg
import pickle

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import korvan_core as kc
from adversarial import anything, attempt, ints

PICKLING = {"__getstate__", "__setstate__", "__reduce__", "__reduce_ex__"}
ENTRY_POINTS = {
    "NativeVectorBuffer": {"__new__"} | PICKLING,
    "NativeMatrixBuffer": {"__new__"} | PICKLING,
    "NativeReportTable": {"__new__"} | PICKLING,
    "MetricId": PICKLING,
}

CLASSES = [kc.NativeVectorBuffer, kc.NativeMatrixBuffer, kc.NativeReportTable]
PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)


def sample(cls):
    if cls is kc.NativeVectorBuffer:
        return kc.NativeVectorBuffer([1.5, -2.0, 3.0])
    if cls is kc.NativeMatrixBuffer:
        return kc.NativeMatrixBuffer([[1, 2], [3, 4], [5, 6]])
    table = kc.NativeReportTable()
    table.append([1, 2], ["a", "b"], ["pearson"], [0.5], [], [], "f", "e", {"k": 1}, "id")
    return table


def observe(obj):
    """Everything an instance shows, read through its public members; raising is allowed, crashing is not."""
    if isinstance(obj, kc.NativeVectorBuffer):
        calls = [len, lambda v: v.nbytes, lambda v: v.to_list(), lambda v: v[0], lambda v: memoryview(v).tolist(),
                 lambda v: v.select([0]).to_list()]
    elif isinstance(obj, kc.NativeMatrixBuffer):
        calls = [lambda X: (X.n_samples, X.n_features, X.size, X.nbytes), lambda X: X.value(0, 0),
                 lambda X: X.rows(), lambda X: X.column_means(), lambda X: X.column_std(0),
                 lambda X: X.feature_major().to_list(), lambda X: memoryview(X).tolist(),
                 lambda X: X.select_rows([0]).to_list(), lambda X: X.column(0), lambda X: X.row(0)]
    else:
        calls = [len, lambda t: t.combo(0), lambda t: t.params(0),
                 lambda t: t.append([1], ["a"], [], [], [], [], "f", "e", None, "i")]
    seen = []
    for call in calls:
        outcome, result = attempt(call, obj)
        seen.append((outcome, repr(result) if outcome == "ok" else type(result).__name__))
    if isinstance(obj, (kc.NativeVectorBuffer, kc.NativeMatrixBuffer)):
        outcome, view = attempt(memoryview, obj)
        if outcome == "ok":
            assert view.nbytes == obj.nbytes >= 0
    return seen


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_half_built_instances_are_never_used_unconstructed(cls):
    outcome, obj = attempt(cls.__new__, cls)
    if outcome == "ok":
        observe(obj)
        for protocol in PROTOCOLS:
            attempt(pickle.dumps, obj, protocol)


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("subject", CLASSES + [kc.Pearson, kc.MetricId, kc.pack_combos],
                         ids=lambda s: getattr(s, "__name__", repr(s)))
def test_every_protocol_pickles_or_raises(subject, protocol):
    obj = sample(subject) if subject in CLASSES else subject
    outcome, data = attempt(pickle.dumps, obj, protocol)
    if outcome == "ok":
        restored = pickle.loads(data)
        if subject in CLASSES:
            assert observe(restored) == observe(sample(subject))
    attempt(object.__reduce_ex__, obj, protocol)
    if protocol < 2:  # copyreg's own reduction, used below protocol 2
        attempt(copyreg._reduce_ex, obj, protocol)


# The smallest pickle of each class: copyreg.__newobj__ without a state.
@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_stateless_pickle_never_yields_an_unconstructed_instance(cls):
    data = b"\x80\x02ckorvan_core\n" + cls.__name__.encode() + b"\n)\x81."
    outcome, obj = attempt(pickle.loads, data)
    if outcome == "ok":
        observe(obj)


def states(cls):
    """Pickled states as this class writes them, and as it never would."""
    storage = st.one_of(st.binary(max_size=40), st.sampled_from([b"", b"\x00" * 4, b"\x00" * 12]),
                        st.builds(bytearray, st.binary(max_size=16)),
                        st.builds(lambda n: memoryview(np.zeros(n, np.float32)), st.integers(0, 6)),
                        st.builds(lambda n: memoryview(np.zeros((n, 2), np.float32))[::2], st.integers(0, 3)),
                        anything())
    size = st.one_of(st.integers(0, 8), ints())
    if cls is kc.NativeVectorBuffer:
        shaped = st.tuples(storage, size)
    elif cls is kc.NativeMatrixBuffer:
        shaped = st.tuples(storage, size, size)
    else:
        row = st.tuples(st.lists(ints(), max_size=2), st.just(["a"]), st.just(["m"]), st.just([0.5]), st.just([]),
                        st.just([]), st.just("f"), st.just("e"), anything(), st.just("i"))
        shaped = st.lists(st.one_of(row, anything()), max_size=3)
    longer = shaped.flatmap(lambda t: st.just(t + (0,)) if isinstance(t, tuple) else st.just(t))
    return st.one_of(shaped, shaped, longer, st.tuples(), anything())


@given(st.sampled_from(CLASSES).flatmap(lambda c: st.tuples(st.just(c), states(c))))
def test_pickled_states(case):
    cls, state = case
    outcome, obj = attempt(cls.__new__, cls)
    if outcome == "ok":
        attempt(obj.__setstate__, state)
        observe(obj)


def table_state(t):
    return [(t.combo(i), t.feature_names(i), t.params(i)) for i in range(len(t))]


SHOWN = {
    kc.NativeVectorBuffer: lambda v: bytes(memoryview(v)),
    kc.NativeMatrixBuffer: lambda X: (X.n_samples, X.n_features, bytes(memoryview(X))),
    kc.NativeReportTable: table_state,
}


# A live object either takes a state and shows it afterwards, or refuses it and stays as it was;
# taking it silently while keeping its old values is neither.
@given(st.sampled_from(CLASSES), st.data())
def test_live_objects_take_or_refuse_states(cls, data):
    live = sample(cls)
    other = cls.__new__(cls)
    donor = {kc.NativeVectorBuffer: kc.NativeVectorBuffer([9.0]),
             kc.NativeMatrixBuffer: kc.NativeMatrixBuffer([[9.0]]), kc.NativeReportTable: kc.NativeReportTable()}[cls]
    state = data.draw(st.one_of(st.just(donor.__getstate__()), states(cls)))
    shown = SHOWN[cls]
    before = shown(live)
    outcome, _ = attempt(live.__setstate__, state, state=lambda: shown(live))
    if outcome == "ok":
        fresh, _ = attempt(other.__setstate__, state)
        assert fresh == "ok" and shown(live) == shown(other), "__setstate__ on a live object kept its old values"
    args = {kc.NativeVectorBuffer: ([9.0],), kc.NativeMatrixBuffer: ([[9.0]],), kc.NativeReportTable: ()}[cls]
    outcome, _ = attempt(live.__init__, *args, state=lambda: shown(live))
    if outcome == "ok" and cls is not kc.NativeReportTable:
        assert shown(live) != before, "__init__ on a live object did nothing"


@given(st.sampled_from(CLASSES + [kc.MetricId]), st.one_of(ints(), anything()))
def test_reduce_with_any_protocol(cls, protocol):
    obj = kc.R2 if cls is kc.MetricId else sample(cls)
    attempt(obj.__reduce_ex__, protocol)
    attempt(obj.__reduce__)
    attempt(obj.__getstate__)


@pytest.mark.parametrize(
    "state",
    [(b"", 0, 2**62), (b"", 0, 2**64 - 1), (b"\x00" * 8, 1, 2, 0), (b"\x00" * 8, 2, 1, None)],
    ids=["no samples, huge feature count", "no samples, largest feature count", "extra item", "extra None"],
)
def test_matrix_states_this_class_never_writes_are_refused(state):
    X = kc.NativeMatrixBuffer.__new__(kc.NativeMatrixBuffer)
    with pytest.raises(ValueError):
        X.__setstate__(state)


def test_vector_state_with_extra_items_is_refused():
    v = kc.NativeVectorBuffer.__new__(kc.NativeVectorBuffer)
    with pytest.raises(ValueError):
        v.__setstate__((b"\x00" * 4, 1, "extra"))
