"""Fuzz targets of korvan_core's derived-column entry points; run in a child process by test_fuzz_targets.py.

Arrays of any shape, size and value (NaN, infinities, huge and out-of-range codes) either give a
result of the documented shape or a ValueError, and never crash."""

import numpy as np
from hypothesis import given
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import korvan_core as kc

ENTRY_POINTS = {
    "DerivedScreen": {"__init__", "n_samples", "n_features", "candidate_counts", "score"},
    None: {"operand_facts", "learn_centres", "derived_columns", "learn_bounds", "rank_correlations", "boosted_gains",
           "boosted_screen"},
}

VALUES = st.one_of(st.floats(allow_nan=True, allow_infinity=True), st.floats(-1e3, 1e3),
                   st.sampled_from([0.0, -0.0, 1e-310, 1e308]))


def matrices(min_rows=0):
    return hnp.arrays(np.float64, st.tuples(st.integers(min_rows, 12), st.integers(0, 4)), elements=VALUES)


def codes(columns):
    return hnp.arrays(np.int64, st.tuples(st.integers(0, 6), st.just(columns)),
                      elements=st.one_of(st.integers(-2, 6), st.sampled_from([2**62, -2**62])))


def refused_or(call, check):
    try:
        result = call()
    except ValueError:
        return
    check(result)


@given(matrices(), codes(6), hnp.arrays(np.float64, st.tuples(st.integers(0, 6), st.integers(2, 4)), elements=VALUES),
       st.booleans())
def test_columns_centres_and_bounds(X, keys, centres, bounded):
    bounds = np.sort(centres[:, :3], axis=1) if bounded and centres.shape[1] >= 3 else None

    def check_columns(columns):
        assert columns.shape == (len(keys), X.shape[0])
        if bounds is not None:
            assert np.isfinite(columns).all()

    refused_or(lambda: kc.derived_columns(X, keys, centres[:, :3], bounds), check_columns)
    refused_or(lambda: kc.learn_centres(X, keys), lambda c: c.shape == (len(keys), 3))
    refused_or(lambda: kc.learn_bounds(X.T), lambda b: b.shape == (X.shape[1], 3) and np.isfinite(b).all())
    refused_or(lambda: kc.operand_facts(X, keys[:, 0]), lambda r: r[1].shape == (X.shape[1], 5))
    refused_or(lambda: kc.rank_correlations(X.T, X[:, 0] if X.shape[1] else X[:, :0].sum(axis=1)),
               lambda r: (np.abs(r) <= 1).all())


@given(matrices(min_rows=1), codes(3), st.integers(-2, 2**40), st.integers(-5, 2**40), st.integers(0, 300))
def test_screen(X, units, first, max_scored, keep):
    residual = X[:, 0] if X.shape[1] else np.zeros(X.shape[0])
    flags = np.full((X.shape[1], 5), 3, dtype=np.uint8)
    try:
        screen = kc.DerivedScreen(X, residual, flags)
    except ValueError:
        return
    assert (screen.n_samples, screen.n_features) == X.shape

    def check(result):
        keys, scores, ordinals, scored = result
        assert len(keys) == len(scores) == len(ordinals) <= keep
        assert ((scores >= 0) & (scores <= 1)).all() and scored >= len(keys)

    refused_or(lambda: screen.candidate_counts(units), lambda counts: (counts >= 0).all())
    refused_or(lambda: screen.score(units, first, max_scored, keep), check)


@given(matrices(min_rows=1), codes(3), st.integers(0, 300), st.sampled_from([0.0, -1.0, 1e-300, np.nan, 1.0]))
def test_boosted_screen(X, units, keep, hessian):
    gradients = X[:, 0] if X.shape[1] else np.zeros(X.shape[0])
    hessians = np.where(np.arange(X.shape[0]) == 0, hessian, 1.0)
    flags = np.full((X.shape[1], 5), 3, dtype=np.uint8)
    refused_or(lambda: kc.boosted_gains(X, gradients, hessians), lambda gains: gains.shape == (X.shape[1],)
               and np.isfinite(gains).all())
    try:
        screen = kc.boosted_screen(X, gradients, hessians, flags)
    except ValueError:
        return

    def check(result):
        keys, scores, ordinals, scored = result
        assert len(keys) == len(scores) == len(ordinals) <= keep
        assert np.isfinite(scores).all() and scored >= len(keys)

    refused_or(lambda: screen.score(units, 0, 2**40, keep), check)
