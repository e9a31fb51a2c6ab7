"""Life cycle of the core's class instances: instances that hold no value yet,
construction into live instances, pickled states and every pickle protocol.
Calls that crashed the interpreter run in a child process."""

import copyreg
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import korvan_core as kc

PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)
CLASSES = [kc.NativeVectorBuffer, kc.NativeMatrixBuffer, kc.NativeReportTable]
ROW = ([1, 2], ["a", "b"], ["pearson"], [0.5], [], [], "f", "e", {"k": 1}, "id")


def make(cls):
    if cls is kc.NativeVectorBuffer:
        return kc.NativeVectorBuffer([1.5, -2.0, 3.0])
    if cls is kc.NativeMatrixBuffer:
        return kc.NativeMatrixBuffer([[1, 2], [3, 4], [5, 6]])
    table = kc.NativeReportTable()
    table.append(*ROW)
    return table


def shown(obj):
    if isinstance(obj, kc.NativeReportTable):
        return [(obj.combo(i), obj.params(i), obj.candidate_id(i)) for i in range(len(obj))]
    if isinstance(obj, kc.NativeMatrixBuffer):
        return obj.n_samples, obj.n_features, bytes(memoryview(obj))
    return bytes(memoryview(obj))


def run_isolated(code):
    """Runs code in a child interpreter; a crash there fails the test, not the suite."""
    run = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, f"exit status {run.returncode}\n{run.stdout}\n{run.stderr}"
    return run.stdout


def test_instances_that_hold_no_value_refuse_every_use():
    run_isolated("""
        import pickle
        import korvan_core as kc

        def refused(call, name):
            try:
                call()
            except TypeError as error:
                assert str(error) == name + " object is uninitialised: construct it by calling the class", error
            else:
                raise AssertionError("used an instance that holds no value")

        uses = {
            kc.NativeVectorBuffer: [len, lambda v: v.nbytes, lambda v: v[0], lambda v: v.to_list(),
                                    lambda v: v.select([]), memoryview, lambda v: kc.score_combos_buffer(
                                        kc.NativeMatrixBuffer([[1.0], [2.0]]), v, [[0]])],
            kc.NativeMatrixBuffer: [lambda X: X.n_samples, lambda X: X.size, lambda X: X.value(0, 0),
                                    lambda X: X.rows(), lambda X: X.column_means(), lambda X: X.feature_major(),
                                    memoryview, lambda X: kc.score_combos_buffer(
                                        X, kc.NativeVectorBuffer([1.0, 2.0]), [[0]])],
            kc.NativeReportTable: [len, lambda t: t.family(0),
                                   lambda t: t.append([1], ["a"], [], [], [], [], "f", "e", None, "i")],
        }
        for cls, calls in uses.items():
            obj = cls.__new__(cls)
            calls = calls + [lambda o: o.__getstate__(), lambda o: o.__reduce__()]
            calls += [lambda o, p=p: pickle.dumps(o, protocol=p) for p in range(pickle.HIGHEST_PROTOCOL + 1)]
            for call in calls:
                refused(lambda: call(obj), cls.__name__)
    """)


def test_a_pickle_without_state_never_yields_a_usable_unconstructed_instance():
    run_isolated("""
        import pickle
        import korvan_core as kc

        for cls, use in [(kc.NativeMatrixBuffer, lambda X: X.value(0, 0)), (kc.NativeVectorBuffer, len),
                         (kc.NativeReportTable, lambda t: t.params(0))]:
            obj = pickle.loads(b"\\x80\\x02ckorvan_core\\n" + cls.__name__.encode() + b"\\n)\\x81.")
            try:
                use(obj)
            except TypeError:
                pass
            else:
                raise AssertionError(cls.__name__ + " without state was usable")
    """)


def test_every_protocol_pickles_or_raises():
    run_isolated("""
        import copyreg
        import pickle
        import korvan_core as kc

        table = kc.NativeReportTable()
        table.append([1, 2], ["a", "b"], ["pearson"], [0.5], [], [], "f", "e", {"k": 1}, "id")
        subjects = [kc.NativeVectorBuffer([1.5, -2.0]), kc.NativeVectorBuffer([]),
                    kc.NativeMatrixBuffer([[1, 2], [3, 4]]), table, kc.Pearson, kc.MetricId.R2]
        for obj in subjects:
            for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
                restored = pickle.loads(pickle.dumps(obj, protocol=protocol))
                if isinstance(obj, kc.MetricId):
                    assert restored is obj, (obj, protocol)
                else:
                    assert pickle.dumps(restored, protocol=4) == pickle.dumps(obj, protocol=4), (obj, protocol)
                object.__reduce_ex__(obj, protocol)
            obj.__reduce__()
            # What copyreg does below protocol 2 for a class without its own
            # reduction: instantiate the binding library's base class.
            try:
                copyreg._reduce_ex(obj, 0)
            except TypeError:
                pass
        try:
            kc.NativeVectorBuffer.__base__()
        except TypeError:
            pass
        else:
            raise AssertionError("the binding base class made an instance")
    """)


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_pickles_of_the_former_layout_still_load(cls, protocol, monkeypatch):
    original = make(cls)
    # The classes used to reduce to copyreg.__newobj__ and a state for __setstate__.
    former = lambda self, *protocol: (copyreg.__newobj__, (type(self),), self.__getstate__())  # noqa: E731
    with monkeypatch.context() as patch:
        patch.setattr(cls, "__reduce_ex__", former)
        patch.setattr(cls, "__reduce__", former)
        data = pickle.dumps(original, protocol=protocol)
    assert b"_from_state" not in data
    restored = pickle.loads(data)
    assert type(restored) is cls
    assert shown(restored) == shown(original)


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_subclasses_pickle_as_themselves(cls):
    sub = type("Sub", (cls,), {"__module__": __name__})
    globals()["Sub"] = sub
    try:
        original = sub(*{kc.NativeVectorBuffer: ([2.0],), kc.NativeMatrixBuffer: ([[2.0]],)}.get(cls, ()))
        restored = pickle.loads(pickle.dumps(original))
        assert type(restored) is sub and shown(restored) == shown(original)
    finally:
        del globals()["Sub"]


ARGS = {kc.NativeVectorBuffer: ([9.0],), kc.NativeMatrixBuffer: ([[9.0]],), kc.NativeReportTable: ()}


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_live_instances_refuse_a_second_construction(cls):
    live = make(cls)
    before = shown(live)
    message = f"{cls.__name__} object is already initialised"
    with pytest.raises(ValueError, match=f"^{message}$"):
        live.__init__(*ARGS[cls])
    with pytest.raises(ValueError, match=f"^{message}$"):
        live.__setstate__(make(cls).__getstate__())
    assert shown(live) == before


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_an_instance_without_value_is_constructed_once(cls):
    obj = cls.__new__(cls)
    obj.__init__(*ARGS[cls])
    assert shown(obj) == shown(cls(*ARGS[cls]))
    with pytest.raises(ValueError):
        obj.__setstate__(make(cls).__getstate__())

    obj = cls.__new__(cls)
    obj.__setstate__(make(cls).__getstate__())
    assert shown(obj) == shown(make(cls))


def test_construction_that_constructs_the_instance_meanwhile_is_refused():
    run_isolated("""
        import korvan_core as kc

        target = kc.NativeVectorBuffer.__new__(kc.NativeVectorBuffer)

        class Reentrant:
            def __len__(self):
                return 1

            def __getitem__(self, i):
                target.__init__([7.0])
                return 1.0

        try:
            target.__init__(Reentrant())
        except ValueError as error:
            assert "already initialised" in str(error)
        else:
            raise AssertionError("constructed twice")
        assert target.to_list() == [7.0]
        del target
    """)


@pytest.mark.parametrize("method", ["__init__", "__setstate__"])
@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_construction_checks_the_instance_type(cls, method):
    other = kc.NativeVectorBuffer if cls is not kc.NativeVectorBuffer else kc.NativeMatrixBuffer
    for target in (5, other.__new__(other)):
        with pytest.raises(TypeError):
            getattr(cls, method)(target, make(cls).__getstate__() if method == "__setstate__" else ())


# ---- pickled states --------------------------------------------------------------

V, M, T = kc.NativeVectorBuffer, kc.NativeMatrixBuffer, kc.NativeReportTable
FOUR = b"\x00\x00\x80?"  # 1.0f

FOREIGN_STATES = [
    (V, [FOUR, 1], TypeError),
    (V, (FOUR,), ValueError),
    (V, (FOUR, 1, "extra"), ValueError),
    (V, ("abcd", 1), TypeError),
    (V, (FOUR, 1.0), TypeError),
    (V, (FOUR, -1), ValueError),
    (V, (FOUR, 2), ValueError),
    (V, (FOUR, 2**64), ValueError),
    (V, (FOUR[:3], 1), ValueError),
    (V, (memoryview(np.zeros(4, np.float32))[::2], 2), TypeError),
    (M, (b"", 0, 2**62), ValueError),
    (M, (b"", 0, 2**64 - 1), ValueError),
    (M, (b"", 0, 0), ValueError),
    (M, (FOUR * 2, 2**63, 2**63), ValueError),
    (M, (FOUR * 2, 1, 2, 0), ValueError),
    (M, (FOUR * 2, 2, 1, None), ValueError),
    (M, (FOUR * 2, 2, "1"), TypeError),
    (M, (FOUR * 2, 1, 1), ValueError),
    (T, (), TypeError),
    (T, [ROW[:9]], ValueError),
    (T, [ROW + (0,)], ValueError),
    (T, [list(ROW)], ValueError),
    (T, [(["x"],) + ROW[1:]], TypeError),
    (T, [ROW[:2] + (["m", "n"],) + ROW[3:]], ValueError),
    (T, [ROW, None], ValueError),
]


@pytest.mark.parametrize("cls, state, exc", FOREIGN_STATES)
def test_states_this_class_never_writes_are_refused(cls, state, exc):
    obj = cls.__new__(cls)
    with pytest.raises(exc):
        obj.__setstate__(state)
    with pytest.raises(exc):
        cls._from_state(state)
    # The failed call left the instance without a value: it can still be constructed.
    obj.__init__(*ARGS[cls])
    assert shown(obj) == shown(cls(*ARGS[cls]))


@pytest.mark.parametrize(
    "cls, state, expected",
    [
        (V, (b"", 0), b""),
        (V, (bytearray(FOUR), 1), FOUR),
        (V, (memoryview(b"")[0:0], 0), b""),
        (V, (pickle.PickleBuffer(kc.NativeVectorBuffer([])), 0), b""),
        (V, (memoryview(np.ones(2, np.float32)), 2), FOUR * 2),
        (M, (b"", 0, 3), (0, 3, b"")),
        (M, (pickle.PickleBuffer(kc.NativeMatrixBuffer([[1.0]]).select_rows([])), 0, 1), (0, 1, b"")),
        (M, (FOUR * 2, 2, 1), (2, 1, FOUR * 2)),
    ],
)
def test_states_this_class_writes_are_restored(cls, state, expected):
    # Empty storages may come with a null pointer.
    assert shown(cls._from_state(state)) == expected
    obj = cls.__new__(cls)
    obj.__setstate__(state)
    assert shown(obj) == expected


@pytest.mark.parametrize("call", ["kc.score_combos_buffer(X, y, [[0, 1]])", "kc.interaction_matrix(rows, [[0, 1]])"])
def test_a_daemon_thread_inside_a_call_at_exit_does_not_abort_the_process(call):
    # The thread comes back for the interpreter lock while the interpreter
    # finalises; it must not take the process down on its way out.
    out = run_isolated(f"""
        import threading
        import korvan_core as kc
        X = kc.NativeMatrixBuffer([[float(i), float(i * i % 7)] for i in range(50000)])
        y = kc.NativeVectorBuffer([float(i % 13) for i in range(50000)])
        rows = [[float(i), float(i % 7)] for i in range(20000)]
        def work():
            while True:
                {call}
        threading.Thread(target=work, daemon=True).start()
        big = [[i] for i in range(3_000_000)]
        print("exiting")
        """)
    assert out == "exiting\n"
