"""Combination packing, combination list reading and interaction columns."""

import numpy as np
import pytest

import korvan_core as kc

f32 = np.float32

X_SMALL = [[1, 2], [3, 4], [5, 6]]  # column means 3 and 4


@pytest.mark.parametrize("combos, expected", [
    ([[0, 2], [1], []], ([0, 2, 1], [0, 2, 3, 3])),
    ([], ([], [0])),
    ([[-5]], ([-5], [0, 1])),
    (((7, 2**62), [True]), ([7, 2**62, 1], [0, 2, 3])),
    ([np.array([3, 4], dtype=np.int64)], ([3, 4], [0, 2])),
])
def test_pack_combos(combos, expected):
    indices, offsets = kc.pack_combos(combos)
    assert (indices, offsets) == expected
    assert all(type(v) is int for v in indices + offsets)


@pytest.mark.parametrize("combos, message", [
    ([[0.5]], "pack_combos(): combos must be a sequence of sequences of int, got float at [0][0]"),
    ([[0], [1, "2"]], "pack_combos(): combos must be a sequence of sequences of int, got str at [1][1]"),
    ([[2**63]], "pack_combos(): combos must be a sequence of sequences of int, "
                "got 9223372036854775808 (beyond signed 64 bits) at [0][0]"),
    ([[-(10**30)]], "pack_combos(): combos must be a sequence of sequences of int, "
                    "got -1000000000000000000000000000000 (beyond signed 64 bits) at [0][0]"),
    ([[10**100]], "pack_combos(): combos must be a sequence of sequences of int, "
                  "got an int of 101 digits (beyond signed 64 bits) at [0][0]"),
    (np.array([[2**63]], dtype=np.uint64), "pack_combos(): combos must be a sequence of sequences of int, "
                                           "got 9223372036854775808 (beyond signed 64 bits) at [0][0]"),
    ([0, 1], "Object of type 'int' is not an instance of 'sequence'"),
    ({0: [1]}, "pack_combos(): combos must be a sequence of sequences of int, got dict"),
])
def test_pack_combos_errors(combos, message):
    with pytest.raises(TypeError) as info:
        kc.pack_combos(combos)
    assert str(info.value) == message


def test_pack_combos_takes_no_keyword():
    with pytest.raises(TypeError):
        kc.pack_combos(combos=[[0]])


@pytest.mark.parametrize("combos, expected", [
    ([[1]], [[2, 4, 6]]),                 # one index: the raw column
    ([[0, 1]], [[4, 0, 4]]),              # (x0 - 3)(x1 - 4)
    ([[0, 0]], [[4, 0, 4]]),
    ([[1, 0, 1]], [[-8, 0, 8]]),
    ([[0], [1, 1], [0]], [[1, 3, 5], [4, 0, 4], [1, 3, 5]]),
    ([], []),
])
def test_interaction_matrix_examples(combos, expected):
    assert kc.interaction_matrix(X_SMALL, combos) == expected


def test_interaction_columns_round_every_step():
    rng = np.random.default_rng(5)
    X = rng.normal(size=(50, 4)).astype(f32) * f32(3.7)
    combos = [[0, 1], [2, 3, 1], [3, 3, 3, 0, 2]]
    got = kc.interaction_matrix(X.tolist(), combos)
    means = np.zeros(4, dtype=f32)
    for row in X:
        means = means + row
    means = means * (f32(1) / f32(len(X)))
    for combo, column in zip(combos, got):
        product = np.ones(len(X), dtype=f32)
        for k in combo:
            product = product * (X[:, k] - means[k])
        assert np.asarray(column, dtype=f32).tobytes() == product.tobytes()


@pytest.mark.parametrize("combos, error, message", [
    ([[]], ValueError, r"^combination entries must be non-empty$"),
    ([[2]], ValueError, r"^combo index out of feature bounds$"),
    ([[-1]], ValueError, r"^combo index out of feature bounds$"),
    ([[0], [1.0]], TypeError,
     r"^interaction_matrix\(\): combos must be a sequence of sequences of int, got float at \[1\]\[0\]$"),
    ([[0], 1], TypeError, r"^Object of type 'int' is not an instance of 'sequence'$"),
    ([[0], []], ValueError, r"^combination entries must be non-empty$"),
    # First failure wins: emptiness before conversion, conversion before bounds.
    ([[5], [0.5]], ValueError, r"^combo index out of feature bounds$"),
    ([[0.5, 5]], TypeError, r"got float at \[0\]\[0\]$"),
    ([[], [0.5]], ValueError, r"^combination entries must be non-empty$"),
    (["ab"], TypeError, r"got str at \[0\]\[0\]$"),
    # An int beyond 64 bits is beyond the feature bound too.
    ([[2**64]], ValueError, r"^combo index out of feature bounds$"),
])
def test_combination_list_reading_errors(combos, error, message):
    with pytest.raises(error, match=message):
        kc.interaction_matrix(X_SMALL, combos)


def test_interaction_matrix_checks_X_before_combos():
    with pytest.raises(ValueError, match=r"^X must be finite$"):
        kc.interaction_matrix([[1, float("nan")]], [[7]])
    with pytest.raises(ValueError, match=r"^X must contain at least one sample$"):
        kc.interaction_matrix([], [[]])


def test_interaction_matrix_argument_types():
    with pytest.raises(TypeError, match=r"^interaction_matrix\(\): X must be a sequence of sequences of float, "
                                        r"got korvan_core.NativeMatrixBuffer$"):
        kc.interaction_matrix(kc.NativeMatrixBuffer(X_SMALL), [[0]])
    with pytest.raises(TypeError, match=r"^interaction_matrix\(\): combos must be a sequence of sequences of int, "
                                        r"got set$"):
        kc.interaction_matrix(X_SMALL, {0})
    assert kc.interaction_matrix(combos=[[1]], X=X_SMALL) == [[2, 4, 6]]


@pytest.mark.parametrize("means, expected", [
    (None, [[2, 4, 6], [4, 0, 4]]),                        # X's own means 3 and 4
    ([3, 4], [[2, 4, 6], [4, 0, 4]]),
    ([1, 2], [[2, 4, 6], [0, 4, 16]]),                     # raw columns ignore the means
    (np.array([0.1, 0], dtype=np.float64), [[2, 4, 6], [f32(1 - f32(0.1)) * 2, f32(3 - f32(0.1)) * 4,
                                                        f32(5 - f32(0.1)) * 6]]),
])
def test_interaction_matrix_centres_by_given_means(means, expected):
    assert kc.interaction_matrix(X_SMALL, [[1], [0, 1]], means=means) == expected


def test_given_means_equal_to_the_own_means_give_the_same_bits():
    X = np.random.default_rng(8).normal(1e3, 2.0, (300, 3))
    combos = [[0, 1], [2, 0, 1]]
    own = kc.NativeMatrixBuffer(X).column_means()
    assert kc.interaction_matrix(X, combos, own) == kc.interaction_matrix(X, combos)


@pytest.mark.parametrize("X, combos, means, error, message", [
    (X_SMALL, [[0, 1]], [3], ValueError, r"^means must have one value per feature of X$"),
    (X_SMALL, [[0, 1]], [3, 4, 5], ValueError, r"^means must have one value per feature of X$"),
    (X_SMALL, [[0, 1]], [3, float("nan")], ValueError, r"^means must be finite$"),
    (X_SMALL, [[0, 1]], [3, 1e39], ValueError, r"^means must be finite$"),
    (X_SMALL, [[0, 1]], 3.0, TypeError,
     r"^interaction_matrix\(\): means must be None or a sequence of float, got float$"),
    (X_SMALL, [[0, 1]], ["a", 1], TypeError,
     r"^interaction_matrix\(\): means must be a sequence of float, got str at \[0\]$"),
    # X first, then combos, then the means.
    ([[1, float("nan")]], [[7]], [float("nan")], ValueError, r"^X must be finite$"),
    (X_SMALL, [[7]], [float("nan")], ValueError, r"^combo index out of feature bounds$"),
])
def test_given_means_are_validated_after_X_and_combos(X, combos, means, error, message):
    with pytest.raises(error, match=message):
        kc.interaction_matrix(X, combos, means)
