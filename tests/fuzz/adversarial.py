"""Hostile and careless arguments for the entry points of both modules, and the rule they are held to.

A call given any of these must succeed or raise one of ``ALLOWED``; it must never crash the
process, hang, let a BaseException such as the backend's internal failure escape, or change the
object it was called on when it fails.
"""

import numpy as np
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp


class Boom(Exception):
    """Raised by the adversarial objects below; a call must pass it on or replace it."""


# What a failing call may raise: the argument errors both modules name, allocation failure, and
# whatever an argument's own methods raised. KeyboardInterrupt, SystemError and the backend's
# internal failure are not among them.
ALLOWED = (ValueError, TypeError, OverflowError, IndexError, RuntimeError, MemoryError, Boom)


def attempt(call, *args, state=None, **kwargs):
    """Run call(*args, **kwargs); return ("ok", result) or ("error", exception).

    state, when given, is a function of no arguments returning the observable state of the
    object the call is made on: a failing call must leave it equal.
    """
    before = state() if state is not None else None
    try:
        return "ok", call(*args, **kwargs)
    except ALLOWED as error:
        if state is not None:
            after = state()
            assert after == before, f"failing call changed the object: {error!r}\nbefore {before!r}\nafter  {after!r}"
        return "error", error
    except BaseException as error:  # noqa: B036 - the point is to catch what must not escape
        raise AssertionError(f"{type(error).__module__}.{type(error).__qualname__} escaped: {error!r}") from error


def frozen(value):
    """A comparable deep snapshot of an argument (arrays by bytes, dtype and shape)."""
    if isinstance(value, np.ndarray):
        return ("ndarray", value.dtype.str, value.shape, value.tobytes())
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, tuple(frozen(v) for v in value))
    if isinstance(value, (int, float, str, bytes, bool, type(None))):
        return (type(value).__name__, repr(value))
    return ("object", id(value))


# ---- objects whose number protocol misbehaves ----


class RaisingIndex:
    def __index__(self):
        raise Boom("__index__")

    def __repr__(self):
        return "RaisingIndex()"


class RaisingFloat:
    def __float__(self):
        raise Boom("__float__")

    def __repr__(self):
        return "RaisingFloat()"


class WrongFloat:
    """__float__ returning a non-float, which the interpreter refuses with TypeError."""

    def __float__(self):
        return "1.0"

    def __repr__(self):
        return "WrongFloat()"


class Index:
    """An integer that is not an int: only __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"Index({self.value!r})"


class Float:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value

    def __repr__(self):
        return f"Float({self.value!r})"


class Mutator:
    """Changes the sequence it sits in while that sequence is being read."""

    def __init__(self, kind, value):
        self.kind = kind
        self.value = value
        self.target = None

    def _mutate(self):
        target = self.target
        if target is None:
            return
        if self.kind == "clear":
            target.clear()
        elif self.kind == "grow":
            target.extend([self.value] * 300)
        elif self.kind == "shrink":
            del target[len(target) // 2 :]
        elif self.kind == "poison":
            target[:] = ["x"] * len(target)

    def __index__(self):
        self._mutate()
        return self.value

    def __float__(self):
        self._mutate()
        return float(self.value)

    def __len__(self):
        self._mutate()
        return 1

    def __getitem__(self, i):
        self._mutate()
        if i >= 1:
            raise IndexError(i)
        return self.value

    def __repr__(self):
        return f"Mutator({self.kind!r}, {self.value!r})"


# ---- sequences whose protocol misbehaves ----


class FakeSequence:
    """A sequence over items whose __len__ may lie or raise and whose __getitem__ may raise."""

    def __init__(self, items, claimed_len=None, len_raises=False, raise_at=None):
        self.items = list(items)
        self.claimed_len = claimed_len
        self.len_raises = len_raises
        self.raise_at = raise_at

    def __len__(self):
        if self.len_raises:
            raise Boom("__len__")
        return len(self.items) if self.claimed_len is None else self.claimed_len

    def __getitem__(self, i):
        if not isinstance(i, int):
            raise TypeError("indices must be integers")
        if self.raise_at is not None and i == self.raise_at:
            raise Boom("__getitem__")
        return self.items[i]

    def __repr__(self):
        return (
            f"FakeSequence({self.items!r}, claimed_len={self.claimed_len!r}, "
            f"len_raises={self.len_raises!r}, raise_at={self.raise_at!r})"
        )


def _generator(items):
    yield from items


# ---- scalars ----

EDGE_INTS = [0, 1, -1, 2, 3, 7, 2**31 - 1, 2**31, -(2**31), -(2**31) - 1, 2**32 - 1, 2**32, 2**53 + 1,
             2**62, 2**63 - 1, 2**63, -(2**63), -(2**63) - 1, 2**64 - 1, 2**64, 2**100, -(2**100)]
EDGE_FLOATS = [0.0, -0.0, 1.0, -1.0, 0.1, float("nan"), float("inf"), float("-inf"), 1e300, -1e300, 3.5e38,
               -3.5e38, 3.4028234663852886e38, 3.4028235677973366e38, 1e-45, 5e-324, 2.0**-149, 2.0**-150]

NP_INT_TYPES = [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64]


def _np_int(value):
    for t in NP_INT_TYPES:
        info = np.iinfo(t)
        if info.min <= value <= info.max:
            return t(value)
    return value


def small_ints(max_value=12):
    return st.integers(0, max_value)


def ints(max_value=None):
    """Integers as a caller may pass them: in range, out of range, and not ints at all."""
    plain = st.one_of(st.sampled_from(EDGE_INTS), st.integers(-(2**70), 2**70),
                      small_ints(max_value or 12))
    return st.one_of(
        plain,
        plain,
        st.booleans(),
        plain.map(Index),
        plain.map(_np_int),
        st.just(RaisingIndex()),
        st.sampled_from(EDGE_FLOATS),
        st.sampled_from([None, "1", b"1", 1 + 0j, [1], np.float32(1.0)]),
    )


def floats():
    plain = st.one_of(st.sampled_from(EDGE_FLOATS), st.floats(width=64), st.floats(-1e6, 1e6))
    return st.one_of(
        plain,
        plain,
        st.integers(-(2**1100), 2**1100),
        st.booleans(),
        plain.map(Float),
        plain.map(np.float32),
        plain.map(np.float16),
        st.integers(-100, 100).map(Index),
        st.sampled_from([RaisingFloat(), WrongFloat(), None, "1.5", b"", 1j, [1.0], np.float64("nan")]),
    )


def texts():
    return st.one_of(
        st.text(max_size=12),
        st.sampled_from(["", "\ud800", "a\x00b", "pearson", "R2", "Mutual_Info", "é" * 40]),
        st.sampled_from([None, b"bytes", 1, 1.5, ["a"], bytearray(b"x")]),
    )


# ---- arrays ----

ARRAY_DTYPES = ["f2", "f4", "f8", ">f8", ">f4", "i1", "i2", "i4", "i8", ">i8", "u1", "u2", "u4", "u8", "?",
                "c8", "c16", "U3", "S2", "M8[s]", "m8[s]", "O"]


@st.composite
def arrays(draw, ndim=None, max_side=6):
    """numpy arrays of odd dtypes, strides, byte orders and flags."""
    dtype = np.dtype(draw(st.sampled_from(ARRAY_DTYPES)))
    dims = draw(st.sampled_from([ndim] if ndim is not None else [0, 1, 2, 3]))
    shape = tuple(draw(st.lists(st.integers(0, max_side), min_size=dims, max_size=dims)))
    if dtype.kind == "O":
        a = np.empty(shape, dtype=object)
        flat = draw(st.lists(st.one_of(floats(), ints()), min_size=a.size, max_size=a.size))
        for i, v in enumerate(flat):
            a.flat[i] = v
    elif dtype.kind in "MmUS":
        a = draw(hnp.arrays(dtype, shape))
    else:
        a = draw(hnp.arrays(dtype, shape, elements=None))
    layout = draw(st.sampled_from(["plain", "reversed", "strided", "transposed", "fortran", "readonly",
                                   "unaligned"]))
    if layout == "reversed" and a.ndim:
        a = a[::-1]
    elif layout == "strided" and a.ndim:
        a = np.repeat(a, 2, axis=0)[::2]
    elif layout == "transposed":
        a = a.T
    elif layout == "fortran":
        a = np.asfortranarray(a)
    elif layout == "readonly":
        a.setflags(write=False)
    elif layout == "unaligned" and dtype.kind not in "OMm" and a.size:
        raw = np.zeros(a.nbytes + 1, dtype=np.uint8)[1:]
        b = raw.view(dtype).reshape(a.shape) if a.nbytes else a
        b[...] = a
        a = b
    return a


# ---- sequences ----


def _wrap(items, kind):
    if kind == "list":
        return list(items)
    if kind == "tuple":
        return tuple(items)
    if kind == "generator":
        return _generator(list(items))
    if kind == "set":
        try:
            return set(items)
        except TypeError:
            return list(items)
    if kind == "dict":
        return dict(enumerate(items))
    if kind == "dict values":
        return dict(enumerate(items)).values()
    if kind == "map":
        return map(lambda v: v, list(items))
    raise AssertionError(kind)


@st.composite
def sequences(draw, element, max_size=8):
    """Sequences of element (and things that pretend to be, or are not, sequences)."""
    items = draw(st.lists(element, max_size=max_size))
    kind = draw(st.sampled_from(["list", "list", "list", "tuple", "fake", "mutating", "other",
                                 "generator", "set", "dict", "dict values", "map"]))
    if kind == "fake":
        return FakeSequence(
            items,
            claimed_len=draw(st.one_of(st.none(), st.sampled_from([0, 1, 3, 2**33, 2**62]))),
            len_raises=draw(st.booleans()),
            raise_at=draw(st.one_of(st.none(), st.integers(0, max(len(items), 1)))),
        )
    if kind == "mutating":
        mutator = Mutator(draw(st.sampled_from(["clear", "grow", "shrink", "poison"])), 1)
        items.insert(draw(st.integers(0, len(items))), mutator)
        mutator.target = items
        return items
    if kind == "other":
        return draw(st.sampled_from([None, 3, 2.5, "abc", "", b"\x00\x01", bytearray(b"ab"), range(0),
                                     range(5), range(2**62), object()]))
    return _wrap(items, kind)


@st.composite
def nested(draw, element, max_rows=6, max_cols=6):
    """Sequences of sequences: rectangular, ragged, mixed with scalars, and as numpy arrays."""
    form = draw(st.sampled_from(["rectangular", "rectangular", "ragged", "array", "array 2d", "any"]))
    if form == "array":
        return draw(arrays())
    if form == "array 2d":
        return draw(arrays(ndim=2))
    if form == "any":
        return draw(sequences(st.one_of(element, sequences(element, max_cols), arrays(ndim=1)), max_rows))
    if form == "ragged":
        return draw(st.lists(sequences(element, max_cols), max_size=max_rows))
    n_cols = draw(st.integers(0, max_cols))
    rows = draw(st.lists(st.lists(element, min_size=n_cols, max_size=n_cols), max_size=max_rows))
    if n_cols and rows and draw(st.booleans()):
        # A value whose conversion changes the outer sequence while it is read.
        mutator = Mutator(draw(st.sampled_from(["clear", "grow", "shrink", "poison"])), 1)
        row = rows[draw(st.integers(0, len(rows) - 1))]
        row[draw(st.integers(0, n_cols - 1))] = mutator
        mutator.target = rows
    return rows


@st.composite
def finite_matrix(draw, max_rows=8, max_cols=4):
    """A well-formed data set as nested lists, to build valid buffers from."""
    n_rows = draw(st.integers(1, max_rows))
    n_cols = draw(st.integers(1, max_cols))
    value = st.one_of(st.floats(-1e6, 1e6, width=32), st.sampled_from([0.0, -0.0, 1.0, 3e38, -3e38, 1e-45]))
    return draw(st.lists(st.lists(value, min_size=n_cols, max_size=n_cols), min_size=n_rows, max_size=n_rows))


def anything():
    """Any argument at all, for positions that take one specific type."""
    return st.one_of(ints(), floats(), texts(), sequences(ints()), arrays(), st.just(object()))
