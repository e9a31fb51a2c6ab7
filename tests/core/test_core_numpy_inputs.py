"""Array inputs read directly must be indistinguishable from the same data as lists.

Every case is (data, layout, function). An array the direct reading takes (C-contiguous,
native byte order, the function's dimensionality) must give exactly the result or the
exception (type and message) of the same data as nested lists of Python scalars. Any other
array goes element by element through the array's own items, so it must behave as a list
of those items, and like the nested lists wherever they succeed.
"""

import array
import ctypes
import warnings

import numpy as np
import pytest

import korvan_core as kc
from array_cases import NUMERIC_BASES, filled, swapped, unaligned

INDICES = [[3, 0, 1], [2, 2, 0], [1, 3, 3], [0, 1, 2]]

DATA = {
    **NUMERIC_BASES,
    "f8 nan in row 3": filled(np.float64, np.nan, (3, 1), base=0.5),
    "f8 inf first": filled(np.float64, -np.inf, (0, 0), base=0),
    "f8 beyond f32": filled(np.float64, 1e39, (2, 2), base=0),
    "f2 inf": filled(np.float16, np.inf, (1, 2), base=0),
    "i2": np.array([[-32768, 32767, 0], [-1, 5, 3], [1, 2, 3], [0, 0, 0]], np.int16),
    # Index-like data: valid rows/features are 0..3.
    "idx i8": np.array(INDICES, np.int64),
    "idx u1": np.array(INDICES, np.uint8),
    "idx i4": np.array(INDICES, np.int32),
    "idx u8": np.array(INDICES, np.uint64),
    "idx negative": filled(np.int64, -1, (1, 2), base=2),
    "idx past bound": filled(np.int64, 4, (2, 0), base=1),
    "idx u8 above i8": filled(np.uint64, 2**63, (1, 1), base=3),
    "idx u8 bound before cast": np.array([[0, 5, 2**63], [0, 0, 0], [1, 1, 1], [2, 2, 2]], np.uint64),
    "idx f8 integral": np.array(INDICES, np.float64),
    "idx f4 integral": np.array(INDICES, np.float32),
    "idx f2 integral": np.array(INDICES, np.float16),
}


# layout name -> (cut, whether the result is C-contiguous and in native byte order)
LAYOUTS = {
    "C 2-D": (lambda a: a, True),
    "Fortran 2-D": (np.asfortranarray, False),
    "rows sliced": (lambda a: a[::2], False),
    "byte-swapped 2-D": (swapped, False),
    "unaligned 2-D": (unaligned, False),
    "no samples": (lambda a: a[:0], True),
    "no features": (lambda a: a[:, :0], True),
    "C 1-D": (np.ravel, True),
    "strided 1-D": (lambda a: a.ravel()[::2], False),
    "column 1-D": (lambda a: a[:, 1], False),
    "byte-swapped 1-D": (lambda a: swapped(a.ravel()), False),
    "empty 1-D": (lambda a: a.ravel()[:0], True),
}

# ---- functions: name -> (dimensionality read directly, call) --------------------------------

X_ROWS = [[1, 2, 3, 4], [5, 6, 7, 8.5], [9, 10, 11, 12], [13, 14.25, 15, 16]]
MATRIX = kc.NativeMatrixBuffer(X_ROWS)
VECTOR = kc.NativeVectorBuffer([0.5, 1.5, 2.5, 3.5])


def matrix(a):
    X = kc.NativeMatrixBuffer(a)
    return X.n_samples, X.n_features, X.to_list()


FUNCTIONS = {
    "NativeVectorBuffer": (1, lambda a: kc.NativeVectorBuffer(a).to_list()),
    "NativeMatrixBuffer": (2, matrix),
    "interaction_matrix X": (2, lambda a: kc.interaction_matrix(a, [[0], [0, 0]])),
    "select": (1, lambda a: VECTOR.select(a).to_list()),
    "select_rows": (1, lambda a: MATRIX.select_rows(a).to_list()),
    "pack_combos": (2, kc.pack_combos),
    "interaction_matrix combos": (2, lambda a: kc.interaction_matrix(X_ROWS, a)),
    "score_combos_buffer combos": (2, lambda a: kc.score_combos_buffer(MATRIX, VECTOR, a, [0, 2])),
}


def outcome(call, argument):
    """The result (by repr: exact floats, signed zeros) or the exception's type and message."""
    try:
        with warnings.catch_warnings():
            # Element-by-element reading of a 2-D array's rows as numbers asks numpy to
            # convert single-element arrays, which it deprecates.
            warnings.simplefilter("ignore", DeprecationWarning)
            return ("result", repr(call(argument)))
    except Exception as error:  # noqa: BLE001 - the exception itself is compared
        return ("error", type(error), str(error))


CASES = [
    pytest.param(data, layout, function, id=f"{data}|{layout}|{function}")
    for data in DATA
    for layout in LAYOUTS
    for function in FUNCTIONS
]


@pytest.mark.parametrize("data, layout, function", CASES)
def test_array_input_behaves_as_the_same_data_as_lists(data, layout, function):
    cut, contiguous_native = LAYOUTS[layout]
    ndim, call = FUNCTIONS[function]
    a = cut(DATA[data])
    got = outcome(call, a)
    as_lists = outcome(call, a.tolist())
    if contiguous_native and a.ndim == ndim:
        assert got == as_lists
    else:
        # Element by element, through the array's own items (numpy scalars or rows),
        # which fail where the lists fail: a float where an index is required is
        # refused, never truncated.
        assert got == outcome(call, list(a))
        if as_lists[0] == "result":
            assert got == as_lists
        else:
            assert got[:2] == as_lists[:2]


class NoElementAccess(np.ndarray):
    """An array whose items cannot be read one by one: only its buffer can be."""

    def __getitem__(self, key):
        raise LookupError("read element by element")


@pytest.mark.parametrize("function", FUNCTIONS)
def test_contiguous_arrays_are_read_through_their_buffer(function):
    ndim, call = FUNCTIONS[function]
    a = DATA["idx i8"] if ndim == 2 else np.array([3, 0, 2, 2])
    assert call(a.view(NoElementAccess)) == call(a.tolist())
    # An array the buffer path refuses is read element by element.
    refused = (np.asfortranarray(a) if ndim == 2 else a[::-1]).view(NoElementAccess)
    with pytest.raises(LookupError):
        call(refused)


@pytest.mark.parametrize(
    "exporter, values",
    [
        (array.array("d", [0.1, -0.0, 2.5]), [0.1, -0.0, 2.5]),
        (array.array("q", [2**53 + 1, -3]), [2**53 + 1, -3]),
        (array.array("B", [0, 255]), [0, 255]),
        (bytes([1, 2, 250]), [1, 2, 250]),
        (memoryview(np.array([1.5, 2.5], np.float32)), [1.5, 2.5]),
        # ctypes arrays export formats with an explicit byte order ('<d', '<q', '<?', '>d').
        ((ctypes.c_double * 2)(0.1, 1e-46), [0.1, 1e-46]),
        ((ctypes.c_int64 * 2)(2**53 + 1, -1), [2**53 + 1, -1]),
        ((ctypes.c_uint32 * 2)(2**32 - 1, 16777217), [2**32 - 1, 16777217]),
        ((ctypes.c_bool * 2)(True, False), [True, False]),
        ((ctypes.c_double.__ctype_be__ * 2)(0.1, 3.0), [0.1, 3.0]),
    ],
    ids=lambda v: type(v).__name__,
)
def test_other_buffer_exporters_give_the_values_of_their_items(exporter, values):
    assert kc.NativeVectorBuffer(exporter).to_list() == kc.NativeVectorBuffer(values).to_list()


def test_a_two_dimensional_memoryview_is_read_as_rows():
    a = np.array([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]])
    X = kc.NativeMatrixBuffer(memoryview(a))
    assert (X.n_samples, X.n_features, X.to_list()) == matrix(a.tolist())
    combos = memoryview(np.array([[0, 1], [1, 1]], np.int32))
    assert kc.interaction_matrix(memoryview(a), combos) == kc.interaction_matrix(a.tolist(), [[0, 1], [1, 1]])


def test_buffers_read_zero_copy_with_numpy():
    X = kc.NativeMatrixBuffer(np.arange(6.0).reshape(3, 2))
    view = np.asarray(X).reshape(X.n_samples, X.n_features)
    view[2, 1] = 9.0
    assert X.value(2, 1) == 9.0
    assert kc.NativeMatrixBuffer(view).to_list() == X.to_list()


FLOAT_INDICES = {
    "reversed f4 array": np.array([2.9, 1.7], np.float32)[::-1],
    "strided f8 array": np.array([2.9, 0.0, 1.7], np.float64)[::2],
    "list of f4 scalars": [np.float32(2.9), np.float32(1.0)],
    "list of f2 scalars": [np.float16(1.0)],
    "0-d f4 arrays": [np.array(1.0, np.float32)],
}
FLOAT_INDEX_CALLS = {
    "select": lambda idx: VECTOR.select(idx),
    "select_rows": lambda idx: MATRIX.select_rows(idx),
    "pack_combos": lambda idx: kc.pack_combos([idx]),
    "interaction_matrix": lambda idx: kc.interaction_matrix(X_ROWS, [idx]),
    "score_combos_buffer": lambda idx: kc.score_combos_buffer(MATRIX, VECTOR, [idx]),
}


@pytest.mark.parametrize("call", FLOAT_INDEX_CALLS)
@pytest.mark.parametrize("indices", FLOAT_INDICES)
def test_a_float_where_an_index_is_required_is_refused_on_every_path(indices, call):
    # As a list of Python floats is: never truncated to the integer below.
    with pytest.raises(TypeError, match=rf"^{call}\(\): \w+ must be a sequence of (sequences of )?int, "
                                        r"got (float|numpy\.float\d+|numpy\.ndarray) at \[0\](\[0\])?$"):
        FLOAT_INDEX_CALLS[call](FLOAT_INDICES[indices])


@pytest.mark.parametrize("indices", [[np.True_, np.int8(3)], np.array([True, False, True])[::2], [np.uint64(2)]],
                         ids=["bool and int scalars", "strided bool array", "u8 scalar"])
def test_integer_and_bool_scalars_are_indices(indices):
    assert VECTOR.select(indices).to_list() == VECTOR.select([int(i) for i in indices]).to_list()


SCALAR_INDEX_CALLS = {
    "vector item": lambda i: VECTOR[i],
    "matrix value": lambda i: MATRIX.value(0, i),
    "matrix row": lambda i: MATRIX.row(i),
    "matrix column": lambda i: MATRIX.column(i),
    "column buffer": lambda i: MATRIX.column_buffer(i).to_list(),
    "column std": lambda i: MATRIX.column_std(i),
    "centered column": lambda i: MATRIX.centered_column(i, 0.5).to_list(),
}


@pytest.mark.parametrize("call", SCALAR_INDEX_CALLS)
def test_a_scalar_index_argument_is_an_integer_never_a_truncated_float(call):
    run = SCALAR_INDEX_CALLS[call]
    assert run(np.int64(1)) == run(1) == run(np.uint8(1))
    for index in (np.float32(1.7), np.float64(1.0), np.float16(1.0), 1.0):
        with pytest.raises(TypeError, match=r"\(\): \w+ must be a non-negative int, got (float|numpy\.float\d+)$"):
            run(index)
