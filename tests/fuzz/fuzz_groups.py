"""Fuzz targets of korvan_core's category-group entry points; run in a child process by test_fuzz_targets.py.

Codes, levels, candidates, folds and tables of any shape and value either give columns of the
documented shape or a ValueError, and never crash."""

import numpy as np
from hypothesis import given
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import korvan_core as kc

ENTRY_POINTS = {None: {"group_columns", "learn_group_tables", "apply_group_tables"}}

SMALL = st.one_of(st.integers(-2, 6), st.sampled_from([2**31, 2**62, -2**62]))
VALUES = st.one_of(st.floats(allow_nan=True, allow_infinity=True), st.floats(-1e3, 1e3))


def refused_or(call, check):
    try:
        result = call()
    except ValueError:
        return None
    check(result)
    return result


@given(st.integers(0, 8), st.integers(0, 3), st.data())
def test_group_columns_and_tables(rows, cols, data):
    codes = data.draw(hnp.arrays(np.int64, (rows, cols), elements=st.integers(-1, 4)))
    levels = data.draw(hnp.arrays(np.int64, (data.draw(st.sampled_from([cols, cols + 1])),), elements=SMALL))
    candidates = data.draw(hnp.arrays(np.int64, (data.draw(st.integers(0, 4)), 5), elements=SMALL))
    X = data.draw(hnp.arrays(np.float64, (data.draw(st.sampled_from([rows, rows + 1])), 2), elements=VALUES))
    targets = data.draw(st.none() | hnp.arrays(np.float64, (rows, 2), elements=VALUES))
    folds = data.draw(st.none() | hnp.arrays(np.int32, (rows,), elements=st.integers(-1, 3)))
    weight = data.draw(st.sampled_from([10.0, 1e-300, 0.0, -1.0, np.inf, np.nan]))
    prior = data.draw(st.none() | st.floats(allow_nan=True, allow_infinity=True))

    def shaped(columns):
        assert columns.shape == (len(candidates), rows)

    refused_or(lambda: kc.group_columns(codes, levels, candidates, X, targets, folds, weight, prior), shaped)
    tables = refused_or(lambda: kc.learn_group_tables(codes, levels, candidates, X, targets),
                        lambda t: len(t) == len(candidates))
    if tables is not None:
        refused_or(lambda: kc.apply_group_tables(codes, levels, candidates, X, tables), shaped)
        # A table cut short or reordered is refused, not read past its end.
        for table in tables:
            keys, values, unseen, offsets, ordered = table
            altered = [(keys, values[:-1], unseen, offsets, ordered), (keys, values, unseen, offsets[:-1], ordered),
                       (keys, values, unseen, offsets, ordered[:-1])]
            for bad in altered:
                refused_or(lambda bad=bad, table=table: kc.apply_group_tables(
                    codes, levels, candidates, X, [bad if t is table else t for t in tables]), shaped)
