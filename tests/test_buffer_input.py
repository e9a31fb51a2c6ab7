"""Both modules read numeric buffer input by one rule, run here as one table against both.

An exporter is read without its items exactly when it has the reader's dimensionality, is
C-contiguous, aligned, and of a native-order numeric or bool format ('n' and 'N' included);
read-only exports are read too. Most cases' objects cannot hand over their items (a 2-D
memoryview, or an array whose item access raises), so an entry point either reads them through
their buffer or fails on item access: both modules must do the same, with the values of the items.
"""

import ctypes

import numpy as np
import pytest

import korvan_core as kc
import korvan_cpu as kcpu
from array_cases import NUMERIC_BASES, swapped, unaligned

CODES = [[3, 0, 1], [2, 2, 0], [1, 3, 3], [0, 1, 2]]


class ItemAccess(Exception):
    pass


class NoItems(np.ndarray):
    """An array that only its buffer can be read from."""

    def __iter__(self):
        raise ItemAccess

    def __getitem__(self, key):
        raise ItemAccess

    def __len__(self):
        raise ItemAccess


def only_buffer(a):
    return a.view(NoItems)


def read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


def cast(a, fmt):
    """A 2-D memoryview of a's bytes in struct format fmt ('n', 'N', '@n', ...)."""
    return memoryview(a.tobytes()).cast(fmt, shape=list(a.shape))


def ctypes_rows(element, rows):
    return ((element * len(rows[0])) * len(rows))(*[(element * len(row))(*row) for row in rows])


def half_nan(bits):
    a = np.full((4, 3), 0.5, np.float16)
    a.view(np.uint16)[1, 2] = bits
    return a


# Two-dimensional: name -> (object, whether it is read through its buffer)
INTEGER_CASES = {
    **{dtype: (only_buffer(np.array(CODES, dtype)), True) for dtype in ["i1", "u1", "i2", "u2", "i4", "u4", "i8", "u8"]},
    "n": (cast(np.array(CODES, np.intp), "n"), True),
    "N": (cast(np.array(CODES, np.uintp), "N"), True),
    "@n": (cast(np.array(CODES, np.intp), "@n"), True),
    "ctypes '<i'": (memoryview(ctypes_rows(ctypes.c_int32, CODES)), True),
    "read-only": (only_buffer(read_only(np.array(CODES, np.int64))), True),
    "read-only memoryview": (memoryview(np.array(CODES, np.int32)).toreadonly(), True),
    "no rows": (only_buffer(np.array(CODES, np.int64)[:0]), True),
    "empty rows": (only_buffer(np.array(CODES, np.int64)[:, :0]), True),
    "byte-swapped '>'": (only_buffer(swapped(np.array(CODES, np.int64))), False),
    "ctypes '>i'": (memoryview(ctypes_rows(ctypes.c_int32.__ctype_be__, CODES)), False),
    "unaligned": (only_buffer(unaligned(np.array(CODES, np.int64))), False),
    "Fortran": (only_buffer(np.asfortranarray(np.array(CODES, np.int64))), False),
    "columns strided": (only_buffer(np.array(CODES, np.int64)[:, ::2]), False),
    "rows strided": (memoryview(np.array(CODES, np.int64))[::2], False),
    "one dimension": (only_buffer(np.array(CODES, np.int64).ravel()), False),
    "no dimension": (only_buffer(np.array(3, np.int64)), False),
    "char format": (memoryview(bytes(12)).cast("c", shape=[4, 3]), False),
}
FLOAT_CASES = {
    **{name: (only_buffer(a), True) for name, a in NUMERIC_BASES.items()},
    "f2 quiet NaN with payload": (only_buffer(half_nan(0x7E2A)), True),
    "f2 signalling negative NaN": (only_buffer(half_nan(0xFC01)), True),
    "d": (cast(np.array(NUMERIC_BASES["f8 rounding"]), "d"), True),
    "n": (cast(NUMERIC_BASES["i8 beyond 2**53"].astype(np.intp), "n"), True),
    "N": (cast(NUMERIC_BASES["u8 beyond i8"].astype(np.uintp), "N"), True),
    "ctypes '<d'": (memoryview(ctypes_rows(ctypes.c_double, [[0.1, 1e-46, -0.0], [2.5, 3.0, 1e30]])), True),
    "read-only f4": (only_buffer(read_only(NUMERIC_BASES["f4"])), True),
    "ctypes '>d'": (memoryview(ctypes_rows(ctypes.c_double.__ctype_be__, [[0.1, 3.0]])), False),
    "byte-swapped f8": (only_buffer(swapped(NUMERIC_BASES["f8 rounding"])), False),
    "long double": (only_buffer(NUMERIC_BASES["f4"].astype(np.longdouble)), False),
    "complex": (only_buffer(NUMERIC_BASES["f4"].astype(np.complex128)), False),
    "unaligned f8": (only_buffer(unaligned(NUMERIC_BASES["f8 rounding"])), False),
    "strided f4": (only_buffer(NUMERIC_BASES["f4"][:, ::2]), False),
    "no dimension f8": (only_buffer(np.array(2.5)), False),
}

# The same rule for one-dimensional readers: name -> (object, whether it is read through its buffer).
# A 1-D memoryview hands over its items, so for 'n' and 'N' only the values tell.
ROW = [3, 0, 1, 2, 2, 0, 1, 3]
INTEGER_ROW_CASES = {
    **{dtype: (only_buffer(np.array(ROW, dtype)), True) for dtype in ["i1", "u2", "i4", "u8"]},
    "n": (memoryview(np.array(ROW, np.intp).tobytes()).cast("n"), True),
    "N": (memoryview(np.array(ROW, np.uintp).tobytes()).cast("N"), True),
    "read-only": (only_buffer(read_only(np.array(ROW, np.int64))), True),
    "empty": (only_buffer(np.array(ROW, np.int64)[:0]), True),
    "byte-swapped": (only_buffer(swapped(np.array(ROW, np.int64))), False),
    "strided": (only_buffer(np.array(ROW, np.int32)[::2]), False),
    "two dimensions": (only_buffer(np.array(ROW, np.int64).reshape(2, 4)), False),
    "no dimension": (only_buffer(np.array(3, np.int64)), False),
}
FLOAT_ROW_CASES = {
    **{dtype: (only_buffer(np.array(ROW, dtype)), True) for dtype in ["f2", "f4", "f8"]},
    "f2 NaN with payload": (only_buffer(half_nan(0x7E2A)[1]), True),
    "unaligned f8": (only_buffer(unaligned(np.array(ROW, np.float64))), False),
    "reversed f4": (only_buffer(np.array(ROW, np.float32)[::-1]), False),
}

ANALYZER = kcpu.DataQualityAnalyzer()
SCHEDULER = kcpu.BatchScheduler(max_blocks=2)


def matrix(rows):
    X = kc.NativeMatrixBuffer(rows)
    return X.n_samples, X.n_features, X.to_list()


# Entry points that read two-dimensional numeric input, by the kind of number they read.
FLOAT_READERS = {
    "korvan_core NativeMatrixBuffer": matrix,
    "korvan_cpu DataQualityAnalyzer.clean_nan_inf": lambda rows: ANALYZER.clean_nan_inf(rows, -1.0, 9.0),
}
INTEGER_READERS = {
    "korvan_core pack_combos": kc.pack_combos,
    "korvan_core interaction_matrix combos": lambda rows: kc.interaction_matrix([[1.0, 2.0, 3.0, 4.0]], rows),
    "korvan_cpu BatchScheduler.order_equations": SCHEDULER.order_equations,
}

ENCODER = kcpu.OTSEncoder(n_permutations=2)
ENCODER.fit_transform([0, 1, 2, 3], [0.5, 1.0, 0.0, 0.25])
VECTOR = kc.NativeVectorBuffer([0.5, 1.5, 2.5, 3.5])

# Entry points that read one-dimensional numeric input; those that read integers only see ints.
ROW_READERS = {
    "korvan_core NativeVectorBuffer": lambda row: kc.NativeVectorBuffer(row).to_list(),
    "korvan_cpu OTSEncoder.fit_transform targets": lambda row: kcpu.OTSEncoder(n_permutations=2).fit_transform(
        [k % 3 for k in range(np.size(row))], row
    ),
}
ROW_INTEGER_READERS = {
    "korvan_core NativeVectorBuffer.select": lambda row: VECTOR.select(row).to_list(),
    "korvan_cpu OTSEncoder.transform": ENCODER.transform,
}


def outcome(call, argument):
    """The result (by repr: exact floats, signed zeros) or the exception's type and message."""
    try:
        return ("result", repr(call(argument)))
    except Exception as error:  # noqa: BLE001 - the exception itself is compared
        return ("error", type(error), str(error))


def through_buffer(call, argument):
    """Whether the call read the argument without asking for its items."""
    try:
        call(argument)
    except (ItemAccess, NotImplementedError):  # NoItems, and the items of a 2-D memoryview
        return False
    except Exception:  # noqa: BLE001 - refused after reading, as its items would be
        return True
    return True


def items(argument):
    """The argument's items as nested lists of Python scalars."""
    return np.asarray(argument).view(np.ndarray).tolist()


TABLE = [
    pytest.param(case, readers, id=f"{kind}: {name}")
    for kind, cases, readers in [
        ("floats", FLOAT_CASES, FLOAT_READERS),
        ("integers", INTEGER_CASES, INTEGER_READERS),
        ("row", {**INTEGER_ROW_CASES, **FLOAT_ROW_CASES}, ROW_READERS),
        ("integer row", INTEGER_ROW_CASES, ROW_INTEGER_READERS),
    ]
    for name, case in cases.items()
]


@pytest.mark.parametrize("case, readers", TABLE)
def test_both_modules_read_a_buffer_alike_with_the_values_of_its_items(case, readers):
    argument, read = case
    assert {name: through_buffer(call, argument) for name, call in readers.items()} == dict.fromkeys(readers, read)
    if read:
        for call in readers.values():
            assert outcome(call, argument) == outcome(call, items(argument))


@pytest.mark.parametrize("name", [name for name, (_, read) in FLOAT_CASES.items() if read])
def test_both_modules_read_the_same_single_precision_values(name):
    argument, _ = FLOAT_CASES[name]
    cleaned = ANALYZER.clean_nan_inf(argument, -1.0, 9.0)
    try:
        _, _, values = matrix(argument)
    except ValueError as error:
        # The core refuses what the backend cleans: NaN and values that round to infinities.
        assert str(error) == "X must be finite"
        assert any(value in (-1.0, 9.0) for row in cleaned for value in row)
        return
    assert repr(values) == repr([value for row in cleaned for value in row])
