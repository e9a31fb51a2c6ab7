"""The search's derived columns: operators, interaction types, bounds and the screening, against NumPy."""

import numpy as np
import pytest
from scipy.stats import spearmanr

import korvan_core as kc
from korvan import _derive, _native
from korvan._operators import OPERATORS, Recipe

RNG = np.random.default_rng(7)
# Positive, signed and heavy-tailed columns, and one of two values.
X = np.column_stack([RNG.uniform(1, 5, 600), RNG.standard_normal(600), RNG.standard_cauchy(600),
                     RNG.integers(0, 2, 600).astype(float)])

NUMPY_OPERATORS = (lambda x: x, lambda x: np.sign(x) * np.log1p(np.abs(x)), lambda x: np.sign(x) * np.sqrt(np.abs(x)),
                   np.square, lambda x: 1.0 / x)
NUMPY_JOINS = (lambda a, b, ca, cb: (a - ca) * (b - cb), lambda a, b, ca, cb: a + b, lambda a, b, ca, cb: a / b,
               lambda a, b, ca, cb: b / a, lambda a, b, ca, cb: a - b)


@pytest.mark.parametrize("op_a", range(len(OPERATORS)))
@pytest.mark.parametrize("join", range(len(NUMPY_JOINS)))
def test_columns_are_the_operators_and_types_in_double_precision(op_a, join):
    keys = [Recipe(0, op_a), Recipe(0, op_a, 1, 3, join), Recipe(1, b=2, c=0)]
    centres = _native.learn_centres(X, keys)
    columns = _native.derived_columns(X, keys, centres)
    left, right = NUMPY_OPERATORS[op_a](X[:, 0]), np.square(X[:, 1])
    product_centres = (left.mean(), right.mean()) if join == 0 else (0.0, 0.0)
    np.testing.assert_allclose(centres[1, :2], product_centres, rtol=1e-13)
    # The library's logarithm may differ from NumPy's in the last bit.
    np.testing.assert_allclose(columns[:, 0], left, rtol=1e-15)
    np.testing.assert_allclose(columns[:, 1], NUMPY_JOINS[join](columns[:, 0], right, *centres[1, :2]), rtol=1e-15)
    triple = (X[:, 1] - centres[2, 0]) * (X[:, 2] - centres[2, 1]) * (X[:, 0] - centres[2, 2])
    assert np.array_equal(columns[:, 2], triple)


def test_bounds_are_the_training_percentiles_and_bound_new_rows():
    column = np.concatenate([RNG.standard_cauchy(999), [np.inf, -np.inf, np.nan]])
    lower, upper, fill = _native.learn_bounds(column[:, None])[0]
    finite = column[np.isfinite(column)]
    assert (lower, upper) == tuple(np.percentile(finite, [0.5, 99.5]))
    assert fill == pytest.approx(np.clip(finite, lower, upper).mean(), rel=1e-12)
    assert _native.learn_bounds(np.full((3, 1), np.nan)).tolist() == [[0.0, 0.0, 0.0]]
    # A reciprocal of zero and a quotient of two infinities on new rows.
    rows = np.array([[0.0, 1.0], [-0.0, 2.0], [0.0, 0.0], [3.0, 5.0]])
    keys = [Recipe(0, 4), Recipe(0, 4, 1, 4, 2)]
    bounds = np.array([[-2.0, 2.0, 0.25], [-1.0, 1.0, 0.5]])
    bounded = _native.derived_columns(rows, keys, np.zeros((2, 3)), bounds)
    assert bounded.T.tolist() == [[2.0, -2.0, 2.0, 1 / 3], [1.0, -1.0, 0.5, 1.0]]


def test_flags_say_which_operators_apply_and_which_operands_may_divide():
    means, flags = _native.operand_facts(X, [1])
    exact = [float(np.mean(X[:, j].astype(np.longdouble))) for j in range(X.shape[1])]
    assert (np.abs(means - exact) <= np.spacing(np.abs(exact))).all()
    usable, one_signed = (flags & 1).astype(bool), (flags & 2).astype(bool)
    # Column 1 is a target encoding and column 3 takes two values: identity alone.
    assert usable.tolist() == [[True] * 5, [True, False, False, False, False], [True, True, True, True, False],
                               [True, False, False, False, False]]
    # Squares keep one sign wherever no value is zero.
    assert one_signed[0].all() and one_signed[1:3].tolist() == [[False, False, False, True, False]] * 2
    assert not one_signed[3].any()


def screen_r2(column, residual):
    """R² against the residual of the column within its percentiles, as the screening takes it."""
    lower, upper = np.percentile(column[np.isfinite(column)], [0.5, 99.5])
    bounded = np.clip(np.nan_to_num(column, nan=lower), lower, upper)
    return np.corrcoef(bounded, residual)[0, 1] ** 2


def test_screening_scores_every_candidate_and_keeps_the_best():
    residual = X[:, 0] / X[:, 2].clip(0.1) + RNG.standard_normal(600)
    _, flags = _native.operand_facts(X, [])
    screen = _native.Screen(X, residual, flags)
    units = np.concatenate([_derive.unrank(kind, np.arange(n)) for kind, n in enumerate(_derive.unit_counts(4, 3))])
    counts = screen.candidate_counts(units)
    keys, scores, ordinals, scored = screen.score(units, 10, 10**9, 1000)
    assert scored == counts.sum() == len(keys)
    recipes = _native.recipes(keys)
    assert len(set(recipes)) == scored
    columns = _native.derived_columns(X, recipes, _native.learn_centres(X, recipes))
    expected = np.array([screen_r2(columns[:, k], residual) for k in range(scored)])
    np.testing.assert_allclose(scores, expected, rtol=1e-9, atol=1e-12)
    assert np.all(np.diff(scores) <= 0) and sorted(ordinals) == list(range(10, 10 + scored))
    # Kept best are the same in chunks; a cut stops at max_scored.
    top = screen.score(units, 10, 10**9, 5)
    assert np.array_equal(top[0], keys[:5]) and np.array_equal(top[1], scores[:5])
    assert screen.score(units, 0, 7, 1000)[3] == 7


def test_rank_correlation_is_spearmans():
    columns = np.column_stack([X[:, 2], np.round(X[:, 1]), X[:, 3]])
    expected = [spearmanr(columns[:, k], X[:, 0]).statistic for k in range(3)]
    np.testing.assert_allclose(_native.rank_correlations(columns, X[:, 0]), expected, rtol=1e-12)


@pytest.mark.parametrize("call, message", [
    (lambda: kc.derived_columns(np.array([[np.nan]]), np.zeros((0, 6), np.int64), np.zeros((0, 3))), "X must be finite"),
    (lambda: kc.derived_columns(X, np.array([[0, 5, -1, 0, 0, -1]]), np.zeros((1, 3))), "operator code out of range"),
    (lambda: kc.derived_columns(X, np.array([[0, 0, 1, 0, 5, -1]]), np.zeros((1, 3))), "interaction type out of range"),
    (lambda: kc.derived_columns(X, np.array([[0, 0, 9, 0, 0, -1]]), np.zeros((1, 3))), "feature index out of bounds"),
    (lambda: kc.derived_columns(X, np.array([[0, 1, 1, 0, 0, 2]]), np.zeros((1, 3))), "a third factor belongs"),
    (lambda: kc.derived_columns(X, np.zeros((1, 5), np.int64), np.zeros((1, 3))), "keys must have six columns"),
    (lambda: kc.derived_columns(X, np.zeros((1, 6), np.int64), np.zeros((2, 3))), "centres must have three"),
    (lambda: kc.derived_columns(X, np.zeros((1, 6), np.int64), np.zeros((1, 3)), np.array([[1.0, 0.0, 0.0]])),
     "bounds must be finite with lower <= upper"),
    (lambda: kc.DerivedScreen(X, X[:5, 0], np.zeros((4, 5), np.uint8)), "residual must have one value per row"),
    (lambda: kc.DerivedScreen(X, X[:, 0], np.zeros((3, 5), np.uint8)), "flags must have one row"),
    (lambda: kc.DerivedScreen(X, X[:, 0], np.zeros((4, 5), np.uint8)).score(np.array([[1, 1, -1]]), 0, 1, 1),
     "a unit's features must be distinct"),
])
def test_bad_arguments_are_refused_before_any_work(call, message):
    with pytest.raises(ValueError, match=message):
        call()


@pytest.mark.parametrize("n", [600, 3001])
def test_screening_bounds_are_the_percentiles_of_the_finite_values_of_its_rows(n):
    # Quotients by zero make infinities and NaN, a third of the values, at
    # both ends; above 1,024 rows the bounds come from 1,024 evenly spaced ones.
    rng = np.random.default_rng(n)
    zeros = rng.random((n, 2)) < np.array([0.2, 0.3])
    X = np.where(zeros, 0.0, np.column_stack([rng.standard_cauchy(n), rng.standard_normal(n)]))
    X = np.column_stack([X, rng.integers(-3, 4, n).astype(float)])
    residual = X[:, 2] + rng.standard_normal(n)
    # Dividing by any operand; no reciprocal, whose mean would not be finite.
    flags = np.full((3, 5), 3, np.uint8)
    flags[:, 4] = 0
    keys, scores, _, _ = _native.Screen(X, residual, flags).score(_derive.unrank(1, np.arange(3)), 0, 10**9, 10**6)
    recipes = _native.recipes(keys)
    columns = _native.derived_columns(X, recipes, _native.learn_centres(X, recipes))
    bound_rows = np.arange(min(n, 1024)) * n // min(n, 1024)
    assert (~np.isfinite(columns)).mean() > 0.05
    expected = []
    for column in columns.T:
        sample = column[bound_rows]
        finite = sample[np.isfinite(sample)]
        lower, upper = np.percentile(finite, [0.5, 99.5]) if finite.size else (0.0, 0.0)
        bounded = np.clip(np.nan_to_num(column, nan=lower), lower, upper)
        expected.append(np.corrcoef(bounded, residual)[0, 1] ** 2 if bounded.std() > 0 else 0.0)
    np.testing.assert_allclose(scores, expected, rtol=1e-9, atol=1e-12)


def test_several_residuals_score_the_share_of_their_summed_variance():
    residuals = np.column_stack([X[:, 0] * X[:, 1], 3.0 * RNG.standard_normal(600)])
    _, flags = _native.operand_facts(X, [])
    units = _derive.unrank(1, np.arange(6))
    keys, scores, _, _ = _native.Screen(X, residuals, flags).score(units, 0, 10**9, 1000)
    recipes = _native.recipes(keys)
    columns = _native.derived_columns(X, recipes, _native.learn_centres(X, recipes))
    spread = ((residuals - residuals.mean(axis=0)) ** 2).sum(axis=0)
    expected = [sum(screen_r2(columns[:, k], r) * s for r, s in zip(residuals.T, spread)) / spread.sum()
                for k in range(len(recipes))]
    np.testing.assert_allclose(scores, expected, rtol=1e-9, atol=1e-12)
    alone = _native.Screen(X, residuals[:, :1], flags).score(units, 0, 10**9, 1000)
    assert np.array_equal(alone[1], _native.Screen(X, residuals[:, 0], flags).score(units, 0, 10**9, 1000)[1])


def unaligned(array):
    """The array's values in memory that is not aligned for their type, as a cluster's buffers may be."""
    buffer = bytearray(array.nbytes + 1)
    out = np.frombuffer(buffer, dtype=array.dtype, offset=1, count=array.size).reshape(array.shape)
    out[...] = array
    assert not out.flags.aligned
    return out


def test_arrays_out_of_alignment_give_the_same_results():
    keys = _native.key_rows([Recipe(0, 1, 1, 3, 0), Recipe(2, 2)])
    centres = kc.learn_centres(X, keys)
    bounds = kc.learn_bounds(kc.derived_columns(X, keys, centres))
    _, flags = kc.operand_facts(X, np.zeros(0, np.int64))
    units = _derive.unrank(1, np.arange(6))
    calls = [
        lambda X, keys, centres, bounds, units: kc.operand_facts(X, keys[:, 0])[0],
        lambda X, keys, centres, bounds, units: kc.learn_centres(X, keys),
        lambda X, keys, centres, bounds, units: kc.derived_columns(X, keys, centres, bounds),
        lambda X, keys, centres, bounds, units: kc.learn_bounds(X.T),
        lambda X, keys, centres, bounds, units: kc.rank_correlations(X.T, X[:, 0].copy()),
        lambda X, keys, centres, bounds, units: kc.DerivedScreen(X, X[:, 0].copy(), flags).score(units, 0, 99, 9)[1],
    ]
    for call in calls:
        expected = call(X, keys, centres, bounds, units)
        assert np.array_equal(call(*map(unaligned, (X, keys, centres, bounds, units))), expected)
