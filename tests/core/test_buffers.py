import math
import sys
from fractions import Fraction

import numpy as np
import pytest

import korvan_core as kc
from float_reference import keeps_precision, mean_check

f32 = np.float32
FLT_MAX = float(np.finfo(np.float32).max)


def round_f32(exact):
    """Round an exact rational to the nearest float32, ties to even (no double rounding)."""
    guess = f32(float(exact))
    candidates = [np.nextafter(guess, f32(-np.inf)), guess, np.nextafter(guess, f32(np.inf))]
    return min(
        candidates,
        key=lambda c: (abs(Fraction(float(c)) - exact), int(np.array(c).view(np.uint32)) & 1),
    )


def fma32(a, b, c):
    return round_f32(Fraction(float(a)) * Fraction(float(b)) + Fraction(float(c)))


def bits(values):
    return np.asarray(values, dtype=np.float32).view(np.uint32).tolist()


def expected_column_std(column, n_features):
    """Single-precision emulation: sums in sample order, the lone-column case rounding
    whole blocks of four squares and fusing the rest; two passes in double precision
    where the one-pass variance cancels or its mean is not accurate."""
    n = len(column)
    rounded_terms = n - n % 4 if n_features == 1 and n >= 4 else 0
    s = q = f32(0)
    for i, x in enumerate(column):
        s = f32(s + x)
        q = f32(q + f32(x * x)) if i < rounded_terms else fma32(x, x, q)
    count = f32(n)
    m, w = f32(s / count), f32(q / count)
    variance = fma32(-m, m, w)
    accurate, rounded = mean_check(column, m)
    if accurate and np.isfinite(w) and keeps_precision(variance, w, n):
        return float(np.sqrt(max(variance, f32(0))))
    mean = float(m if accurate else rounded)
    total = total_sq = 0.0
    for x in column:
        total += float(x) - mean
        total_sq += (float(x) - mean) ** 2
    offset = total / n
    return float(f32(math.sqrt(max(total_sq / n - offset * offset, 0.0))))


def raises(exc, message, call, *args):
    with pytest.raises(exc) as info:
        call(*args)
    if message is not None:
        assert str(info.value) == message
    return info


@pytest.fixture
def X():
    return kc.NativeMatrixBuffer([[1, 2], [3, 4], [5, 6]])


@pytest.fixture
def rng():
    return np.random.default_rng(20240611)


class LengthFails:
    def __len__(self):
        raise KeyError("no length")

    def __getitem__(self, i):
        return 1.0


# ---- NativeVectorBuffer ------------------------------------------------------------


def test_vector_rounds_every_value_to_float32(rng):
    doubles = np.concatenate([rng.normal(0, 1e3, 200), rng.uniform(-1e-40, 1e-40, 20), [-0.0, FLT_MAX]])
    v = kc.NativeVectorBuffer(doubles.tolist())
    assert bits(v.to_list()) == bits(doubles.astype(np.float32))
    assert kc.NativeVectorBuffer([0.1]).to_list() == [0.10000000149011612]


def test_vector_accepts_ints_tuples_and_float_convertibles():
    v = kc.NativeVectorBuffer((1, 2, True, Fraction(1, 3), np.float64(0.5)))
    assert v.to_list() == [1.0, 2.0, 1.0, float(f32(1 / 3)), 0.5]
    assert kc.NativeVectorBuffer(kc.NativeVectorBuffer([4.0])).to_list() == [4.0]


def test_empty_vector():
    v = kc.NativeVectorBuffer([])
    assert (len(v), v.nbytes, v.to_list(), list(v)) == (0, 0, [], [])
    assert memoryview(v).shape == (0,)


def test_vector_just_below_the_overflow_threshold_rounds_to_max():
    # Rounds down to FLT_MAX; only values at or beyond the midpoint to 2**128 overflow.
    assert kc.NativeVectorBuffer([FLT_MAX * (1 + 2**-26)]).to_list() == [FLT_MAX]


# Doubles beyond single precision's range are refused before they are
# converted, from lists and from float64 arrays alike, for vectors and matrices.
OVERFLOW_MIDPOINT = 2.0**128 - 2.0**103  # halfway between FLT_MAX and 2**128


@pytest.mark.parametrize("sign", [1.0, -1.0])
@pytest.mark.parametrize("as_array", [False, True], ids=["list", "float64 array"])
def test_range_of_single_precision_is_checked_before_conversion(sign, as_array):
    def vector(value):
        return kc.NativeVectorBuffer(np.array([value]) if as_array else [value])

    def matrix(value):
        return kc.NativeMatrixBuffer(np.array([[1.0, value]]) if as_array else [[1.0, value]])

    below = sign * math.nextafter(OVERFLOW_MIDPOINT, 0.0)
    assert vector(below).to_list() == [sign * FLT_MAX]
    assert matrix(below).to_list() == [1.0, sign * FLT_MAX]
    for value in (OVERFLOW_MIDPOINT, 1e300, sys.float_info.max):
        raises(ValueError, "values must be finite", vector, sign * value)
        raises(ValueError, "X must be finite", matrix, sign * value)


@pytest.mark.parametrize(
    "values, exc, message",
    [
        ([1.0, 1e300], ValueError, "values must be finite"),
        ([2.0**128], ValueError, "values must be finite"),
        ([float("nan")], ValueError, "values must be finite"),
        ([-math.inf], ValueError, "values must be finite"),
        # An int beyond a double's range is beyond single precision's too.
        ([10**400], ValueError, "values must be finite"),
        ([-(10**400)], ValueError, "values must be finite"),
        ([1.0, "2"], TypeError, "NativeVectorBuffer(): values must be a sequence of float, got str at [1]"),
        ([None], TypeError, "NativeVectorBuffer(): values must be a sequence of float, got NoneType at [0]"),
        (5, TypeError, "NativeVectorBuffer(): values must be a sequence of float, got int"),
        ({1.0, 2.0}, TypeError, "NativeVectorBuffer(): values must be a sequence of float, got set"),
        ((x for x in [1.0]), TypeError, "NativeVectorBuffer(): values must be a sequence of float, got generator"),
        (LengthFails(), KeyError, None),
    ],
)
def test_vector_construction_failures(values, exc, message):
    raises(exc, message, kc.NativeVectorBuffer, values)


def test_vector_element_access_and_iteration():
    v = kc.NativeVectorBuffer([1.5, 2.5, 3.5])
    assert (len(v), v.nbytes, v[0], v[2]) == (3, 12, 1.5, 3.5)
    assert list(v) == [1.5, 2.5, 3.5]
    raises(IndexError, "", v.__getitem__, 3)
    with pytest.raises(TypeError):
        v[-1]
    with pytest.raises(TypeError):
        v[0:2]


def test_vector_select():
    v = kc.NativeVectorBuffer([10, 20, 30])
    picked = v.select([2, 2, 0])
    assert picked.to_list() == [30.0, 30.0, 10.0]
    assert v.select([]).to_list() == []
    assert v.select((np.int64(1),)).to_list() == [20.0]
    memoryview(picked)[0] = -1.0
    assert v.to_list() == [10.0, 20.0, 30.0]


@pytest.mark.parametrize(
    "indices, exc, message",
    [
        ([0, 3], ValueError, "row index out of bounds"),
        ([-1], ValueError, "row index out of bounds"),
        # An int beyond 64 bits is beyond every bound.
        ([2**63], ValueError, "row index out of bounds"),
        ([-(2**70)], ValueError, "row index out of bounds"),
        ([0, 0.0], TypeError, "select(): indices must be a sequence of int, got float at [1]"),
        (["0"], TypeError, "select(): indices must be a sequence of int, got str at [0]"),
        (1, TypeError, "select(): indices must be a sequence of int, got int"),
    ],
)
def test_vector_select_failures(indices, exc, message):
    raises(exc, message, kc.NativeVectorBuffer([10, 20, 30]).select, indices)


def test_vector_buffer_protocol_is_a_writable_view():
    v = kc.NativeVectorBuffer([1, 2, 3])
    view = memoryview(v)
    assert (view.format, view.itemsize, view.shape, view.strides, view.readonly) == ("f", 4, (3,), (4,), False)
    view[1] = 7.25
    np.asarray(v)[2] = -1.0
    assert v.to_list() == [1.0, 7.25, -1.0]


# ---- NativeMatrixBuffer: construction ---------------------------------------------


@pytest.mark.parametrize(
    "rows, exc, message",
    [
        ([], ValueError, "X must contain at least one sample"),
        ([[]], ValueError, "X must contain at least one feature"),
        ([[], [1]], ValueError, "X must contain at least one feature"),
        ([[1, 2], [3]], ValueError, "X rows must all have the same feature count"),
        ([[1], [2, 3], [float("nan")]], ValueError, "X rows must all have the same feature count"),
        ([[1, float("nan")], [2]], ValueError, "X must be finite"),
        ([[1e300]], ValueError, "X must be finite"),
        ([[math.inf]], ValueError, "X must be finite"),
        ([1, 2], TypeError, "Object of type 'int' is not an instance of 'sequence'"),
        ([[1], {2}], TypeError, "Object of type 'set' is not an instance of 'sequence'"),
        ([[1], [2**2000]], ValueError, "X must be finite"),
        ([[1], ["a"]], TypeError, "NativeMatrixBuffer(): rows must be a sequence of sequences of float, got str at [1][0]"),
        ([[1, 2], [3, None]], TypeError,
         "NativeMatrixBuffer(): rows must be a sequence of sequences of float, got NoneType at [1][1]"),
        ({1: [1]}, TypeError, "NativeMatrixBuffer(): rows must be a sequence of sequences of float, got dict"),
        (LengthFails(), KeyError, None),
    ],
)
def test_matrix_construction_failures(rows, exc, message):
    raises(exc, message, kc.NativeMatrixBuffer, rows)


def test_matrix_rounds_values_and_accepts_any_row_sequence(rng):
    data = rng.normal(0, 100, (17, 5))
    rows = [tuple(r) if i % 2 else list(r) for i, r in enumerate(data.tolist())]
    M = kc.NativeMatrixBuffer(rows)
    assert bits(M.to_list()) == bits(data.astype(np.float32).ravel())
    assert kc.NativeMatrixBuffer(((1, 2),)).rows() == [[1.0, 2.0]]


# ---- NativeMatrixBuffer: accessors -------------------------------------------------


def test_matrix_shape_and_element_accessors(X):
    assert (X.n_samples, X.n_features, X.size, X.nbytes) == (3, 2, 6, 24)
    assert X.to_list() == [1, 2, 3, 4, 5, 6]
    assert X.rows() == [[1, 2], [3, 4], [5, 6]]
    assert X.row(2) == [5, 6]
    assert X.column(1) == [2, 4, 6]
    assert X.column_buffer(0).to_list() == [1, 3, 5]
    assert X.value(1, 0) == 3.0
    assert X.feature_major().to_list() == [1, 3, 5, 2, 4, 6]
    assert X.select_rows([2, 2, 0]).rows() == [[5, 6], [5, 6], [1, 2]]


def test_matrix_properties_are_read_only(X):
    with pytest.raises(AttributeError):
        X.n_samples = 5


@pytest.mark.parametrize(
    "method, args, message",
    [
        ("value", (3, 0), "row index out of bounds"),
        ("value", (3, 9), "row index out of bounds"),
        ("value", (0, 2), "column index out of bounds"),
        ("row", (3,), "row index out of bounds"),
        ("column", (2,), "column index out of bounds"),
        ("column_buffer", (2,), "column index out of bounds"),
        ("centered_column", (2, 0.0), "column index out of bounds"),
        ("select_rows", ([0, 3],), "row index out of bounds"),
        ("select_rows", ([-1],), "row index out of bounds"),
    ],
)
def test_matrix_accessor_bounds(X, method, args, message):
    raises(ValueError, message, getattr(X, method), *args)


@pytest.mark.parametrize(
    "method, args, message",
    [
        ("value", (-1, 0), "value(): row must be a non-negative int, got -1"),
        ("value", (0, -1), "value(): col must be a non-negative int, got -1"),
        ("value", (0.0, 0), "value(): row must be a non-negative int, got float"),
        ("row", (-1,), "row(): i must be a non-negative int, got -1"),
        ("row", (2**64,), "row(): i must be a non-negative int, got 18446744073709551616 (beyond unsigned 64 bits)"),
        ("column", (-1,), "column(): j must be a non-negative int, got -1"),
        ("column_std", (-1,), "column_std(): j must be a non-negative int, got -1"),
        ("centered_column", (0, "3"), "centered_column(): mean must be a float, got str"),
    ],
)
def test_matrix_index_arguments_must_be_non_negative_ints(X, method, args, message):
    raises(TypeError, message, getattr(X, method), *args)


def test_arguments_are_positional_only(X):
    with pytest.raises(TypeError):
        X.row(i=0)


def test_matrix_selection_is_independent_and_may_be_empty(X):
    picked = X.select_rows([1])
    memoryview(picked)[0] = 100.0
    assert X.value(1, 0) == 3.0
    empty = X.select_rows([])
    assert (empty.n_samples, empty.n_features, empty.size, empty.nbytes) == (0, 2, 0, 0)
    assert empty.column_means() == [0.0, 0.0]
    assert empty.column_std(0) == 0.0
    assert empty.rows() == [] and empty.column(1) == [] and empty.feature_major().to_list() == []
    raises(ValueError, "row index out of bounds", empty.row, 0)


def test_matrix_buffer_protocol_exports_flat_writable_storage(X):
    view = memoryview(X)
    assert (view.format, view.itemsize, view.shape, view.strides, view.readonly) == ("f", 4, (6,), (4,), False)
    view[0] = 9.0
    assert X.value(0, 0) == 9.0
    np.asarray(X).reshape(3, 2)[:, 1] = 0.5
    assert X.column(1) == [0.5, 0.5, 0.5]


# ---- NativeMatrixBuffer: column statistics -----------------------------------------


def test_column_statistics_of_small_example(X):
    assert X.column_means() == [3.0, 4.0]
    assert X.column_std(0) == float(f32(math.sqrt(8 / 3)))
    assert X.column_std(5) == 0.0
    assert X.centered_column(0, 3).to_list() == [-2.0, 0.0, 2.0]


def test_column_means_sum_in_sample_order_then_scale_by_reciprocal(rng):
    data = (rng.normal(0, 1, (301, 6)) * 10.0 ** rng.integers(-3, 4, 6)).astype(np.float32)
    sums = np.zeros(6, dtype=np.float32)
    for row in data:
        sums = sums + row
    expected = sums * (f32(1) / f32(len(data)))
    assert bits(kc.NativeMatrixBuffer(data.tolist()).column_means()) == bits(expected)
    # The reciprocal is part of the definition: dividing gives other bits here.
    assert bits(expected) != bits(sums / f32(len(data)))


@pytest.mark.parametrize("n_samples", [1, 3, 4, 11, 64])
@pytest.mark.parametrize("n_features", [1, 3])
def test_column_std_matches_single_precision_emulation(rng, n_samples, n_features):
    data = (rng.normal(5, 3, (n_samples, n_features))).astype(np.float32)
    M = kc.NativeMatrixBuffer(data.tolist())
    for j in range(n_features):
        assert M.column_std(j) == expected_column_std(data[:, j], n_features)


def test_lone_column_rounds_block_squares():
    # Nine values (two blocks of four and a fused tail) for which rounding the
    # block squares changes the result.
    column = np.array(
        [7.628726482391357, 5.76945686340332, 4.71551513671875, 4.223455905914307, 8.167228698730469,
         -1.7525628805160522, 4.584033966064453, 5.099000453948975, 0.723953127861023],
        dtype=np.float32,
    )
    lone = kc.NativeMatrixBuffer([[x] for x in column.tolist()])
    paired = kc.NativeMatrixBuffer([[x, 0.0] for x in column.tolist()])
    assert lone.column_std(0) == expected_column_std(column, 1)
    assert paired.column_std(0) == expected_column_std(column, 2)
    assert lone.column_std(0) != paired.column_std(0)


def test_column_std_clamps_negative_variance_to_zero():
    assert kc.NativeMatrixBuffer([[0.1], [0.1], [0.1]]).column_std(0) == expected_column_std(
        np.full(3, 0.1, dtype=np.float32), 1
    )
    assert kc.NativeMatrixBuffer([[7.0, 1.0]]).column_std(0) == 0.0


def test_centered_column_rounds_the_mean_first(rng):
    data = rng.uniform(-4, 4, (200, 2)).astype(np.float32)
    M = kc.NativeMatrixBuffer(data.tolist())
    mean = 0.1234567891234
    expected = data[:, 1] - f32(mean)
    assert bits(M.centered_column(1, mean).to_list()) == bits(expected)
    assert bits(expected) != bits((data[:, 1].astype(np.float64) - mean).astype(np.float32))


def test_centered_column_does_not_check_finiteness(X):
    assert X.centered_column(1, 1e300).to_list() == [-math.inf] * 3


def test_feature_major_is_the_transpose(rng):
    data = rng.normal(0, 1, (9, 4)).astype(np.float32)
    M = kc.NativeMatrixBuffer(data.tolist())
    assert bits(M.feature_major().to_list()) == bits(data.T.ravel())


class _OverclaimingSequence:
    """Three items behind a __len__ that claims far more."""

    def __init__(self, items, claimed):
        self.items, self.claimed = list(items), claimed

    def __len__(self):
        return self.claimed

    def __getitem__(self, i):
        return self.items[i]


@pytest.mark.parametrize("claimed", [2**33, 2**62])
@pytest.mark.parametrize(
    "call",
    [
        lambda s: kc.NativeVectorBuffer(s),
        lambda s: kc.NativeMatrixBuffer([s]),
        lambda s: kc.NativeMatrixBuffer(_OverclaimingSequence([[1.0], [2.0], [3.0]], 2**62)),
        lambda s: kc.NativeVectorBuffer([1.0, 2.0, 3.0]).select(s),
        lambda s: kc.pack_combos([[0], s]),
        lambda s: kc.score_combos_buffer(
            kc.NativeMatrixBuffer([[1.0], [2.0], [3.0]]), kc.NativeVectorBuffer([1.0, 2.0, 4.0]), [[0]], s, 4
        ),
    ],
    ids=["vector", "matrix row", "matrix rows", "select", "combos", "metric ids"],
)
def test_a_sequence_claiming_more_items_than_it_holds_is_read_until_it_fails(call, claimed):
    # Storage is reserved for what arrives, not for what __len__ claims: the
    # read fails where the items end, never on the reservation.
    with pytest.raises(IndexError):
        call(_OverclaimingSequence([0, 1, 2], claimed))


@pytest.mark.parametrize(
    "value, rounded",
    [
        (1e300, math.inf),
        (-1e300, -math.inf),
        (3.4028235e38, 3.4028234663852886e38),  # between the largest float and the halfway point
        (0.1, 0.10000000149011612),
    ],
)
def test_floats_taken_without_a_range_check_round_as_ieee_arithmetic_does(value, rounded):
    X = kc.NativeMatrixBuffer([[0.0], [0.0]])
    assert X.centered_column(0, -value).to_list() == [rounded, rounded]
    table = kc.NativeReportTable()
    table.append([0], ["a"], ["m"], [value], ["s"], [-value], "f", "e", None, "c")
    assert table.metric_values(0) == [rounded]
    assert table.secondary_metric_values(0) == [-rounded]


def _normal_column(mean, scale, n, seed):
    return (mean + scale * np.random.default_rng(seed).standard_normal(n)).astype(np.float32)


@pytest.mark.parametrize("column", [
    _normal_column(1e4, 1.0, 200_000, 0),      # the running sum gave 9988.28
    _normal_column(2000, 10.0, 10**6, 1),      # a year column: 2015.5
    _normal_column(1e4, 1.0, 10**6, 2),        # the one-pass deviation gave 0.0
    np.array([10000, 10001], np.float32),      # and 0.0 here
    np.full(500, 7.0, np.float32),             # its mean was 7.0000005
    np.full(3, 1e20, np.float32),              # its deviation was inf
    np.full(3, 3e38, np.float32),              # its mean overflowed
    np.array([3e38, 2e38, -1e38], np.float32),
    _normal_column(0.0, 1.0, 301, 3),          # ordinary: the single-precision values stand
], ids=lambda c: f"{c.size}@{c[0]:.3g}")
def test_column_statistics_match_double_precision(column):
    M = kc.NativeMatrixBuffer(np.c_[column, np.zeros_like(column)])
    wide = column.astype(np.float64)
    mean, std = wide.mean(), wide.std()
    assert abs(M.column_means()[0] - mean) <= max(np.spacing(np.float32(mean)), 2.0**-16 * std)
    assert M.column_std(0) == pytest.approx(std, rel=1e-5, abs=1e-30)
    if np.all(column == column[0]):
        assert (M.column_means()[0], M.column_std(0)) == (float(column[0]), 0.0)
