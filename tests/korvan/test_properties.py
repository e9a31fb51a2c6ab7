"""Random frames of mixed columns through both estimators: a documented error or a sound result.

Sound: finite outputs, as many columns as get_feature_names_out names, and each row transformed
from the training rows alone, whatever rows it is transformed with. The "korvan-estimators"
profile draws the same examples on every run; each fit is small, so the budget is modest.
"""

import datetime as dt
import re
import warnings

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from korvan import InteractionMiner, OrderedTargetEncoder

settings.register_profile("korvan-estimators", max_examples=100, derandomize=True, database=None, deadline=None,
                          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
PROFILE = settings.get_profile("korvan-estimators")

# The refusals the estimators document: values past single precision, work past memory, and a
# classification target of one class.
REFUSALS = re.compile(r"beyond the single-precision range|combinations up to arity|more than the memory"
                      r"|classification needs at least two")

EXTREMES = [0.0, -0.0, 1.0, -1.0, 1e-45, 3.4e38, -3.4e38, 1e39, np.nan, np.inf, -np.inf]
TARGET_EXTREMES = [0.0, 1.0, 3e38, -3e38]
FAR_DATES = [dt.date(1, 1, 1), dt.date(1066, 10, 14), dt.date(1677, 9, 21), dt.date(2262, 4, 12),
             dt.date(9999, 12, 31), dt.date(2024, 2, 29)]


def numbers(n, extremes=EXTREMES):
    return st.lists(st.one_of(st.floats(-1e6, 1e6), st.sampled_from(extremes)), min_size=n, max_size=n)


def categories(n):
    level = st.one_of(st.sampled_from(["a", "b", "1", "", None]), st.integers(-2, 2), st.booleans(),
                      st.just(np.nan), st.just(1.5))
    return st.lists(level, min_size=n, max_size=n).map(lambda values: pd.Series(values, dtype=object))


def dates(n):
    day = st.one_of(st.dates(), st.sampled_from(FAR_DATES))
    as_text = st.lists(st.one_of(day.map(dt.date.isoformat), st.just(None), st.just("2021-02-29")),
                       min_size=n, max_size=n)
    as_objects = st.lists(st.one_of(day, st.none()), min_size=n, max_size=n).map(
        lambda values: pd.Series(values, dtype=object))
    zoned = st.lists(st.datetimes(dt.datetime(1990, 1, 1), dt.datetime(2030, 1, 1)), min_size=n, max_size=n).map(
        lambda values: pd.Series(pd.DatetimeIndex(values).tz_localize("Europe/Berlin", ambiguous="NaT",
                                                                      nonexistent="NaT")))
    far_stamps = st.lists(day.map(lambda d: np.datetime64(d.isoformat(), "s")), min_size=n, max_size=n).map(
        lambda values: pd.Series(np.array(values, dtype="datetime64[s]")))
    return st.one_of(as_text, as_objects, zoned, far_stamps)


def column(n, extremes=EXTREMES):
    return st.one_of(numbers(n, extremes), st.lists(st.integers(-(2**40), 2**40), min_size=n, max_size=n),
                     st.lists(st.booleans(), min_size=n, max_size=n), categories(n), dates(n))


@st.composite
def frames(draw, kinds=column, target_extremes=TARGET_EXTREMES):
    n = draw(st.integers(1, 12))
    width = draw(st.integers(1, 4))
    frame = pd.DataFrame({f"c{j}": draw(kinds(n)) for j in range(width)})
    y = draw(st.one_of(st.lists(st.floats(-1e3, 1e3), min_size=n, max_size=n),
                       st.lists(st.sampled_from(target_extremes), min_size=n, max_size=n)))
    return frame, np.asarray(y)


def check_sound(estimator, frame, y):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            fitted = estimator.fit_transform(frame, y)
        except MemoryError:
            return
        except ValueError as error:
            assert REFUSALS.search(str(error)), error
            return
        assert np.isfinite(fitted).all()
        assert fitted.shape == (len(frame), len(estimator.get_feature_names_out()))
        out = estimator.transform(frame)
        assert np.isfinite(out).all() and out.shape == fitted.shape
        # Each row alone, and the rows in reverse, come out as in the whole frame.
        for i in {0, len(frame) - 1}:
            assert np.array_equal(estimator.transform(frame.iloc[[i]]), out[[i]])
        assert np.array_equal(estimator.transform(frame.iloc[::-1]), out[::-1])


@PROFILE
@given(frames())
def test_miner_on_random_frames(case):
    frame, y = case
    check_sound(InteractionMiner(n_interactions=2, max_candidates=20), frame, y)


@PROFILE
@given(frames(kinds=lambda n: st.one_of(categories(n), column(n))))
def test_encoder_on_random_frames(case):
    frame, y = case
    check_sound(OrderedTargetEncoder(), frame, y)


@st.composite
def classified_frames(draw):
    """Random frames with a target of labels: strings, booleans or few integers."""
    frame, _ = draw(frames())
    labels = draw(st.sampled_from([["no", "yes"], [True, False], [0, 1, 2], ["a", "b", "c", "d"]]))
    y = draw(st.lists(st.sampled_from(labels), min_size=len(frame), max_size=len(frame)))
    return frame, np.asarray(y, dtype=object if isinstance(labels[0], str) else None)


@PROFILE
@given(classified_frames())
def test_estimators_on_random_frames_with_classes(case):
    frame, y = case
    check_sound(InteractionMiner(n_interactions=2, max_candidates=20), frame, y)
    check_sound(OrderedTargetEncoder(cv=3), frame, y)


SMALL = [1.0, -2.0, 4.0, 1.0, -3.0, 0.5]


@pytest.mark.parametrize("a, y", [
    ([3.4e38] + SMALL[1:], [0.0, 1.0, 0.0, 1.0, 1.0, 0.0]),  # "X must be finite"
    (SMALL, [-3e38, 0.0, 1.0, 3e38, 0.0, 3e38]),  # "values must be finite"
], ids=["feature", "target"])
def test_mining_near_the_single_precision_limit(a, y):
    X = pd.DataFrame({"a": a, "b": [1.0, 5.0, -2.0, 3.0, 0.0, 2.0]})
    check_sound(InteractionMiner(n_interactions=2), X, np.asarray(y))
