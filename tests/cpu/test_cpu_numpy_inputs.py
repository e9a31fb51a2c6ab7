"""Array arguments read directly must be indistinguishable from reading them item by item.

Every case is (data, layout, function). Whatever the layout, the array must give exactly the
result, or the exception (type, message, type of its cause), that iterating it gives: its items
are NumPy scalars (rows of them for a 2-D array). Where the array has the dimensionality the
argument is read with, it must also match the same data as nested lists of Python scalars
(tolist()), except for floats and bools where integers are read: NumPy's scalars are refused
there under their own type names (bools included, which have no __index__), while Python's
bools convert.
"""

import array
import ctypes
import pickle
import struct

import numpy as np
import pytest

from array_cases import NUMERIC_BASES, filled, swapped, unaligned
from korvan_cpu import BatchScheduler, CacheAwareScheduler, DataQualityAnalyzer, OTSEncoder

CODES = [[3, 0, 1], [2, 2, 0], [1, 3, 3], [0, 1, 2]]

DATA = {
    **NUMERIC_BASES,
    "f8 non-finite": np.array([[-np.inf, 1, 2], [3, 4, np.nan], [5, 6, 7], [8, np.inf, 1e39]]),
    "f4 nan": filled(np.float32, np.nan, (2, 1), base=0.5),
    "f2 non-finite": np.array([[1, np.nan, 2], [3, 4, 5], [-np.inf, 6, 7], [8, 9, np.inf]], np.float16),
    "i2": np.array([[-32768, 32767, 0], [1, 5, 3], [1, 2, 3], [0, 0, 0]], np.int16),
    "u2": np.array([[65535, 0, 1], [2, 3, 4], [5, 6, 7], [8, 9, 10]], np.uint16),
    # Code-like data, valid for every integer argument.
    "codes i8": np.array(CODES, np.int64),
    "codes u1": np.array(CODES, np.uint8),
    "codes i4": np.array(CODES, np.int32),
    "codes u8": np.array(CODES, np.uint64),
    "codes negative": filled(np.int64, -1, (1, 2), base=1),
    "codes above i32": filled(np.int64, 2**31, (2, 0), base=1),
    "codes above u32": filled(np.int64, 2**32, (2, 0), base=1),
    "codes u8 above i8": filled(np.uint64, 2**63, (1, 1), base=1),
    "codes u8 above u32, then above i8": np.array([[0, 2**32, 2**63], [0, 0, 0], [1, 1, 1], [2, 2, 2]], np.uint64),
    "codes f8 integral": np.array(CODES, np.float64),
    "codes f2 integral": np.array(CODES, np.float16),
}


# Layouts; only the C-contiguous ones in native order are read directly.
LAYOUTS = {
    "C 2-D": lambda a: a,
    "Fortran 2-D": np.asfortranarray,
    "rows sliced": lambda a: a[::2],
    "byte-swapped 2-D": swapped,
    "unaligned 2-D": unaligned,
    "no rows": lambda a: a[:0],
    "empty rows": lambda a: a[:, :0],
    "C 1-D": np.ravel,
    "strided 1-D": lambda a: a.ravel()[::2],
    "column 1-D": lambda a: a[:, 1],
    "byte-swapped 1-D": lambda a: swapped(a.ravel()),
    "empty 1-D": lambda a: a.ravel()[:0],
}

# ---- functions: name -> (dimensionality read, reads integers, call) -----------------------------

ENCODER = OTSEncoder(n_permutations=2)
ENCODER.fit_transform([3, 0, 1, 3, 255], [0.5, 1.0, 0.0, 0.25, 1.0])
SCHEDULER = BatchScheduler(max_blocks=2)
ANALYZER = DataQualityAnalyzer()


def candidates(n):
    return [0] * n, [[1]] * n, [[0]] * n, [[0]] * n


FUNCTIONS = {
    "OTSEncoder.fit_transform categories": (
        1, True, lambda a: OTSEncoder(n_permutations=2).fit_transform(a, [0.25 * k for k in range(len(a))])),
    "OTSEncoder.fit_transform targets": (
        1, False, lambda a: OTSEncoder(n_permutations=2).fit_transform([k % 3 for k in range(len(a))], a)),
    "OTSEncoder.transform": (1, True, ENCODER.transform),
    "CacheAwareScheduler ops": (1, True, lambda a: CacheAwareScheduler(3, ops=a).generate_flat_batches()),
    "BatchScheduler.order_equations": (2, True, SCHEDULER.order_equations),
    "BatchScheduler.create_batches ts_params": (2, True, lambda a: SCHEDULER.create_batches(*candidates(len(a)), a)),
    "DataQualityAnalyzer.clean_nan_inf": (2, False, lambda a: ANALYZER.clean_nan_inf(a, -1.0, 9.0)),
    "DataQualityAnalyzer.full_report": (2, False, ANALYZER.full_report),
}


def outcome(call, argument):
    """The result (by repr: exact floats, signed zeros) or the exception's type, message and cause."""
    try:
        return ("result", repr(call(argument)))
    except Exception as error:  # noqa: BLE001 - the exception itself is compared
        return ("error", type(error), str(error), type(error.__cause__))


def items(a, ndim):
    """What iterating the array hands over, in plain lists (read item by item)."""
    if a.ndim == 2 and ndim == 2:
        return [list(row) for row in a]
    return list(a)


CASES = [
    pytest.param(data, layout, function, id=f"{data}|{layout}|{function}")
    for data in DATA
    for layout in LAYOUTS
    for function in FUNCTIONS
]


@pytest.mark.parametrize("data, layout, function", CASES)
def test_array_argument_behaves_as_its_items(data, layout, function):
    ndim, reads_integers, call = FUNCTIONS[function]
    a = LAYOUTS[layout](DATA[data])
    got = outcome(call, a)
    assert got == outcome(call, items(a, ndim))
    if a.ndim == ndim and not (reads_integers and a.dtype.kind in "fb"):
        assert got == outcome(call, a.tolist())


class NoIteration(np.ndarray):
    """An array whose items cannot be read one by one: only its buffer can be."""

    def __iter__(self):
        raise LookupError("read item by item")


@pytest.mark.parametrize("function", FUNCTIONS)
def test_contiguous_arrays_are_read_through_their_buffer(function):
    ndim, _, call = FUNCTIONS[function]
    a = DATA["codes u1"] if ndim == 2 else np.array([3, 0, 2, 2], np.int64)
    assert call(a.view(NoIteration)) == call(a.tolist())
    refused = (np.asfortranarray(a) if ndim == 2 else a[::-1]).view(NoIteration)
    with pytest.raises(LookupError):
        call(refused)


@pytest.mark.parametrize(
    "exporter, values",
    [
        (array.array("d", [0.1, -0.0, 1e39]), [0.1, -0.0, 1e39]),
        (array.array("q", [2**53 + 1, 3]), [2**53 + 1, 3]),
        (bytes([1, 2, 250]), [1, 2, 250]),
        (bytearray([7, 0]), [7, 0]),
        (memoryview(np.array([1.5, 2.5], np.float32)), [1.5, 2.5]),
        # Items of a bool memoryview are Python bools, which convert where integers are read.
        (memoryview(np.array([True, False])), [True, False]),
        # ctypes arrays export formats with an explicit byte order ('<d', '<q', '<?', '>d').
        ((ctypes.c_double * 2)(0.1, 1e-46), [0.1, 1e-46]),
        ((ctypes.c_int64 * 2)(2**32, 1), [2**32, 1]),
        ((ctypes.c_uint32 * 2)(2**32 - 1, 16777217), [2**32 - 1, 16777217]),
        ((ctypes.c_bool * 2)(True, False), [True, False]),
        ((ctypes.c_double.__ctype_be__ * 2)(0.1, 3.0), [0.1, 3.0]),
    ],
    ids=lambda v: type(v).__name__,
)
@pytest.mark.parametrize("function", [f for f, (ndim, _, _) in FUNCTIONS.items() if ndim == 1])
def test_other_buffer_exporters_give_the_outcome_of_their_items(exporter, values, function):
    _, _, call = FUNCTIONS[function]
    assert outcome(call, exporter) == outcome(call, values)


def test_two_dimensional_memoryviews_are_read_as_rows():
    a = np.array([[1.0, 2.5], [3.0, np.nan], [5.0, 6.0]])
    assert ANALYZER.full_report(memoryview(a)) == ANALYZER.full_report(a.tolist())
    codes = np.array([[4, 1], [1, 1]], np.int32)
    assert SCHEDULER.order_equations(memoryview(codes)) == SCHEDULER.order_equations(codes.tolist())


@pytest.mark.parametrize(
    "call, argument, exporter",
    [
        (ENCODER.transform, "categories", pickle.PickleBuffer(np.array([3, 0, 1]))),
        (SCHEDULER.order_equations, "feature_sets", pickle.PickleBuffer(np.array(CODES))),
    ],
    ids=["1-D", "2-D"],
)
def test_buffer_exporters_that_are_not_sequences_are_refused(call, argument, exporter):
    with pytest.raises(TypeError) as info:
        call(exporter)
    assert str(info.value) == f"argument '{argument}': 'PickleBuffer' object cannot be converted to 'Sequence'"


def nan_of(dtype, bits):
    return np.array([bits], f"u{np.dtype(dtype).itemsize}").view(dtype)[0]


@pytest.mark.parametrize(
    "dtype, bits",
    [
        (np.float16, 0x7C01),  # signalling, payload 1
        (np.float16, 0xFD55),  # quiet, negative
        (np.float32, 0x7F800001),  # signalling
        (np.float32, 0xFFC12345),
        (np.float64, 0x7FF0000000000001),  # signalling: its payload does not survive single precision
        (np.float64, 0x7FF8123456789ABC),
    ],
    ids=lambda v: hex(v) if isinstance(v, int) else np.dtype(v).name,
)
def test_nan_payloads_reach_the_encoding_as_through_items(dtype, bits):
    # Each row after the first of a category adds earlier targets, and a NaN carries its payload.
    targets = np.full(3, nan_of(dtype, bits))

    def encoded_bits(values):
        encoded = OTSEncoder(n_permutations=1).fit_transform([0, 0, 0], values)
        return [struct.pack("<d", value).hex() for value in encoded]

    assert encoded_bits(targets) == encoded_bits(list(targets))
