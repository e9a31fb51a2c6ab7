"""The columns of category groups against pandas: shares, target means (whole and cross-fitted),
a feature's mean, deviation and rank within a category, and what the core refuses."""

import numpy as np
import pandas as pd
import pytest

import korvan_core as kc
from korvan import _groups, _native
from korvan._groups import DEVIATION, FREQUENCY, MEAN, RANK, TARGET_MEAN

RNG = np.random.default_rng(3)
N = 500
# Column 0: 5 categories; column 1: 3; column 2: 1,000 (its pairs with column 0 are sparse keys).
LEVELS = np.array([6, 4, 1001])
CODES = np.column_stack([RNG.integers(0, 5, N), RNG.integers(0, 3, N), RNG.integers(0, 1000, N)])
X = np.column_stack([RNG.standard_normal(N), RNG.integers(0, 4, N).astype(float)])  # the second has ties
TARGETS = np.column_stack([RNG.standard_normal(N), RNG.integers(0, 2, N).astype(float)])
FOLDS = RNG.integers(0, 4, N)
WEIGHT = 10.0


def key(statistic, group, second=None, feature=None, output=None):
    return _groups.GroupKey(statistic, group, second, feature, output, 0, None, ("", ""), "ots")


def category(group, second):
    return CODES[:, group] if second is None else CODES[:, group] * LEVELS[second] + CODES[:, second]


def smoothed(total, count, prior):
    return (total + WEIGHT * prior) / (count + WEIGHT)


def expected(k, training=True):
    """The column pandas gives for key k over the training rows: a target mean on those rows
    from the other folds, everything else from every row, as new rows are."""
    c = pd.Series(category(k.group, k.second))
    count = c.map(c.value_counts()).to_numpy().astype(float)
    if k.statistic == FREQUENCY:
        return count / N
    if k.statistic == TARGET_MEAN:
        y = TARGETS[:, k.output]
        folds = FOLDS if training else np.zeros(N, dtype=int)
        out = np.empty(N)
        for f in np.unique(folds):
            inside = folds == f
            rest = ~inside if training else np.ones(N, dtype=bool)
            stats = pd.DataFrame({"c": c[rest], "y": y[rest]}).groupby("c")["y"].agg(["sum", "size"])
            stats = stats.reindex(c[inside]).fillna(0.0)
            out[inside] = smoothed(stats["sum"].to_numpy(), stats["size"].to_numpy(), y[rest].mean())
        return out
    x = pd.Series(X[:, k.feature])
    # A category's mean is shrunk towards the feature's mean as a target's is towards the prior.
    mean = smoothed(x.groupby(c).transform("sum").to_numpy(), count, x.mean())
    if k.statistic == MEAN:
        return mean
    if k.statistic == DEVIATION:
        return X[:, k.feature] - mean
    # Mid-ranks within the category, as a share of its rows.
    return (x.groupby(c).rank(method="average").to_numpy() - 0.5) / count


KEYS = [key(FREQUENCY, 0), key(FREQUENCY, 0, 1), key(TARGET_MEAN, 0, output=0), key(TARGET_MEAN, 1, 0, output=1),
        key(TARGET_MEAN, 0, 2, output=0), key(MEAN, 0, feature=0), key(DEVIATION, 1, feature=0),
        key(RANK, 0, feature=1), key(RANK, 2, feature=0)]


def test_training_columns_are_the_group_statistics_of_pandas():
    columns = _native.group_columns(CODES, LEVELS, KEYS, X, TARGETS, FOLDS)
    for k, column in zip(KEYS, columns.T):
        np.testing.assert_allclose(column, expected(k), rtol=1e-12, atol=1e-15, err_msg=str(k))


def test_tables_give_new_rows_the_training_values_and_unseen_categories_the_fallback():
    tables = _native.learn_group_tables(CODES, LEVELS, KEYS, X, TARGETS)
    # Rows read from the tables as new rows: from every training row.
    again = _native.apply_group_tables(CODES, LEVELS, KEYS, X, tables)
    for k, column in zip(KEYS, again.T):
        np.testing.assert_allclose(column, expected(k, training=False), rtol=1e-12, atol=1e-15, err_msg=str(k))
    unseen = np.array([[5, 3, 1000]])
    new = _native.apply_group_tables(unseen, LEVELS, KEYS, np.array([[0.3, 2.0]]), tables)[0]
    y_mean = TARGETS.mean(axis=0)
    np.testing.assert_allclose(new, [0.0, 0.0, y_mean[0], y_mean[1], y_mean[0], X[:, 0].mean(),
                                     0.3 - X[:, 0].mean(), 0.5, 0.5], rtol=1e-12)


def test_columns_are_the_same_bits_on_every_call_and_row_order():
    first = _native.group_columns(CODES, LEVELS, KEYS, X, TARGETS, FOLDS)
    order = RNG.permutation(N)
    shuffled = _native.group_columns(CODES[order], LEVELS, KEYS, X[order], TARGETS[order], FOLDS[order])
    assert np.array_equal(first, _native.group_columns(CODES, LEVELS, KEYS, X, TARGETS, FOLDS))
    np.testing.assert_allclose(shuffled, first[order], rtol=1e-12)


def candidate_row(statistic, group=0, second=-1, feature=-1, output=-1):
    return np.array([[statistic, group, second, feature, output]], dtype=np.int64)


@pytest.mark.parametrize("change, message", [
    (dict(codes=np.where(CODES == 4, 6, CODES)), "codes must lie in"),
    (dict(codes=-CODES - 1), "codes must lie in"),
    (dict(codes=CODES[:, :2]), "levels must have one value per column"),
    (dict(levels=np.array([0, 4, 1001])), "levels must be between"),
    (dict(X=X[:-1]), "X must have one row per row of codes"),
    (dict(X=np.where(X == X[0, 0], np.nan, X)), "X must be finite"),
    (dict(targets=TARGETS[:-1]), "targets must have one row"),
    (dict(folds=-np.ones(N, dtype=np.int32)), "folds must lie in"),
    (dict(candidates=candidate_row(9)), "statistic code out of range"),
    (dict(candidates=candidate_row(FREQUENCY, 0, 0)), "groups must be distinct"),
    (dict(candidates=candidate_row(FREQUENCY, 3)), "groups must be distinct"),
    (dict(candidates=candidate_row(MEAN)), "a mean, deviation or rank takes one group and a feature"),
    (dict(candidates=candidate_row(RANK, 0, 1, 0)), "a mean, deviation or rank takes one group and a feature"),
    (dict(candidates=candidate_row(TARGET_MEAN, output=2)), "a target mean takes an output"),
    (dict(prior_weight=0.0), "prior_weight must be finite and positive"),
])
def test_bad_arguments_are_refused(change, message):
    arguments = dict(codes=CODES, levels=LEVELS, candidates=_native.group_rows(KEYS), X=X, targets=TARGETS,
                     folds=FOLDS.astype(np.int32), prior_weight=WEIGHT)
    with pytest.raises(ValueError, match=message):
        kc.group_columns(**{**arguments, **change})


def test_an_altered_table_is_refused():
    rank = [key(RANK, 0, feature=1)]
    keys, values, unseen, offsets, ordered = _native.learn_group_tables(CODES, LEVELS, rank, X, None)[0]
    for table in [(keys[::-1], values, unseen, offsets, ordered), (keys, values[:-1], unseen, offsets, ordered),
                  (keys, values, np.nan, offsets, ordered), (keys, values, unseen, offsets, ordered[::-1])]:
        with pytest.raises(ValueError, match="not one that learn_group_tables gave"):
            _native.apply_group_tables(CODES, LEVELS, rank, X, [table])


def test_a_cross_fitted_mean_is_blind_to_its_own_row_to_the_last_bit_and_takes_a_given_prior():
    pair = [key(TARGET_MEAN, 0, 1, output=0)]
    base = _native.group_columns(CODES, LEVELS, pair, X, TARGETS, FOLDS)[:, 0]
    for row in (0, 250, N - 1):
        changed = TARGETS.copy()
        changed[row, 0] = 1e12
        assert _native.group_columns(CODES, LEVELS, pair, X, changed, FOLDS)[row, 0] == base[row]
    given = _native.group_columns(CODES, LEVELS, pair, X, TARGETS, FOLDS, prior=0.25)[:, 0]
    c, y = category(0, 1), TARGETS[:, 0]
    for f in np.unique(FOLDS):
        rest = pd.DataFrame({"c": c[FOLDS != f], "y": y[FOLDS != f]}).groupby("c")["y"].agg(["sum", "size"])
        stats = rest.reindex(c[FOLDS == f]).fillna(0.0)
        np.testing.assert_allclose(given[FOLDS == f], smoothed(stats["sum"].to_numpy(), stats["size"].to_numpy(), 0.25),
                                   rtol=1e-12)


def test_unaligned_arrays_give_the_same_columns():
    def unaligned(array):
        raw = np.zeros(array.nbytes + 1, dtype=np.uint8)
        view = raw[1:].view(array.dtype).reshape(array.shape)
        view[...] = array
        return view

    expected_columns = _native.group_columns(CODES, LEVELS, KEYS, X, TARGETS, FOLDS)
    columns = kc.group_columns(unaligned(CODES), unaligned(LEVELS), unaligned(_native.group_rows(KEYS)), unaligned(X),
                               unaligned(TARGETS), unaligned(FOLDS.astype(np.int32)), 10.0).T
    assert np.array_equal(columns, expected_columns)
