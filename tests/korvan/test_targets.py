"""Classification targets, and the training rows' encodings alike to held-out rows'."""

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import StratifiedKFold, cross_val_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

from korvan import InteractionMiner, OrderedTargetEncoder, _prepare


@pytest.fixture(scope="module")
def planted():
    """Three numbers and a city; a hidden score driven by a product and the city."""
    rng = np.random.default_rng(21)
    n = 1500
    frame = pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n), "c": rng.normal(size=n),
                          "city": rng.choice(np.array(["north", "south", "east"], dtype=object), n)})
    score = 2.0 * frame.a * frame.b + (frame.city == "north") + 0.3 * rng.normal(size=n)
    return frame, score.to_numpy()


TARGETS = {
    "binary strings": lambda score: np.where(score > 0.5, "yes", "no").astype(object),
    "booleans": lambda score: pd.Series(score > 0.5),
    "multi-class integers": lambda score: np.digitize(score, [-0.5, 0.5, 1.5]),
}


@pytest.mark.parametrize("kind", list(TARGETS))
def test_classification_in_a_pipeline_finds_the_planted_product_and_helps(planted, kind):
    frame, score = planted
    y = TARGETS[kind](score)
    miner = InteractionMiner(random_state=0).fit(frame, y)
    assert miner.target_type_ == ("multiclass" if kind.startswith("multi") else "binary")
    assert {"a", "b"} in [set(members) for members in miner.candidates_["members"][:2]]
    multiclass = miner.target_type_ == "multiclass"
    scoring = "neg_log_loss" if multiclass else "roc_auc"
    folds = StratifiedKFold(4, shuffle=True, random_state=0)

    def cross_validated(n_interactions):
        pipeline = make_pipeline(InteractionMiner(n_interactions=n_interactions, random_state=0), StandardScaler(),
                                 LogisticRegression(max_iter=1000))
        return cross_val_score(pipeline, frame, y, cv=folds, scoring=scoring).mean()

    raw, added = cross_validated(0), cross_validated(5)
    assert added > raw + (0.2 if multiclass else 0.1)


def test_a_binary_target_is_searched_as_the_regression_of_its_indicator(planted):
    frame, score = planted
    labels = np.where(score > 0.5, "yes", "no")
    numbers = frame[["a", "b", "c"]]
    as_classes = InteractionMiner(random_state=3).fit(numbers, labels)
    as_numbers = InteractionMiner(random_state=3).fit(numbers, (labels == "yes").astype(np.float64))
    assert as_classes.target_type_ == "binary" and as_numbers.target_type_ == "continuous"
    assert list(as_classes.classes_) == ["no", "yes"] and as_numbers.classes_ is None
    assert as_classes.interactions_ == as_numbers.interactions_ and as_classes.gains_ == as_numbers.gains_
    assert np.array_equal(as_classes.transform(numbers), as_numbers.transform(numbers))
    # The encoding is the frequency of the second class, and named so.
    miner = InteractionMiner(n_interactions=0, random_state=3).fit(frame, labels)
    assert list(miner.get_feature_names_out()) == ["a", "b", "c", "city[ots:yes]"]
    north = miner.transform(frame.iloc[:1].assign(city="north"))[0, 3]
    share = (labels[frame.city == "north"] == "yes").mean()
    assert abs(north - share) < 0.01


def test_multi_class_encodings_stand_where_the_column_stands(planted):
    frame, score = planted
    y = np.digitize(score, [0.0, 1.0])
    # The encoded column between numeric ones, and a date column expanded before it.
    frame = frame[["a", "city", "b"]].assign(day=pd.date_range("2024-01-01", periods=len(frame)))
    miner = InteractionMiner(n_interactions=2, random_state=0).fit(frame, y)
    names = list(miner.get_feature_names_out())
    assert names[:4] == ["a", "city[ots:0]", "city[ots:1]", "city[ots:2]"] and names[4] == "b"
    out = miner.transform(frame.iloc[:5])
    # Class frequencies: the three columns of one row sum to 1.
    np.testing.assert_allclose(out[:, 1:4].sum(axis=1), 1.0, rtol=1e-6)
    assert np.array_equal(out[:, [0, 4]], frame[["a", "b"]].iloc[:5].to_numpy())
    assert len(miner.fill_values_) == len(names) - len(miner.new_columns_)
    assert np.isnan(miner.fill_values_[1:4]).all() and miner.fill_values_[0] == frame["a"].mean()


@pytest.mark.parametrize("y, task, kind, names", [
    (np.array([0.0, 1.0, 2.0] * 20), "classification", "multiclass", ["g[ots:0.0]", "g[ots:1.0]", "g[ots:2.0]"]),
    (np.array([0.0, 1.0, 2.0] * 20), "auto", "continuous", ["g[ots]"]),
    (np.array([0, 1, 2] * 20), "auto", "multiclass", ["g[ots:0]", "g[ots:1]", "g[ots:2]"]),
    (np.array([0, 1, 2] * 20), "regression", "continuous", ["g[ots]"]),
    (np.arange(60) % 11, "auto", "continuous", ["g[ots]"]),  # more levels than classes have
    (np.arange(60) % 11, "classification", "multiclass", [f"g[ots:{k}]" for k in range(11)]),
    (pd.Series(pd.Categorical(["lo", "hi"] * 30)), "auto", "binary", ["g[ots:lo]"]),
    (np.array([True, False, False] * 20), "regression", "continuous", ["g[ots]"]),
])
def test_task_reads_or_forces_the_kind_of_target(y, task, kind, names):
    frame = pd.DataFrame({"g": np.array(["p", "q", "r", "s"] * 15, dtype=object), "x": np.arange(60.0)})
    miner = InteractionMiner(n_interactions=0, task=task).fit(frame, y)
    assert miner.target_type_ == kind
    assert list(miner.get_feature_names_out()) == names + ["x"]
    if kind == "continuous":
        # Regression as before: the numbers themselves are the target.
        as_floats = InteractionMiner(n_interactions=0).fit(frame, np.asarray(y, dtype=np.float64))
        assert np.array_equal(miner.transform(frame), as_floats.transform(frame))


@pytest.mark.parametrize("y, params, message", [
    (["a"] * 6, {}, r"^the target has one class \('a'\): classification needs at least two$"),
    (["a", "b", None, "a", "b", "a"], {}, "^the target has 1 missing value"),
    ([1, "a", 1, "a", 2, "a"], {}, "^the target mixes labels of different types"),
    (["a", "b"] * 3, {"task": "regression"}, r"^task='regression' needs a numeric target, got labels such as 'a'$"),
    ([1.0, 2.0] * 3, {"task": "both"}, r"^The 'task' parameter of \w+ must be a str among"),
])
@pytest.mark.parametrize("estimator", [InteractionMiner, OrderedTargetEncoder])
def test_bad_targets_are_refused(estimator, y, params, message):
    frame = pd.DataFrame({"g": ["p", "q", "p", "q", "p", "q"], "x": np.arange(6.0)})
    with pytest.raises(ValueError, match=message):
        estimator(**params).fit(frame, np.asarray(y, dtype=object))


@pytest.mark.parametrize("estimator, message", [
    (InteractionMiner(rank_by="r2"), "^rank_by='r2' ranks by R² against one target, and this one has 3 classes"),
    (OrderedTargetEncoder(prior=0.5), "^prior is one value, and a target of 3 classes needs one per class"),
    (OrderedTargetEncoder(cv=1), r"^The 'cv' parameter of OrderedTargetEncoder must be an int in the range \[2, inf\) or None"),
])
def test_settings_that_cannot_serve_the_target_are_refused(estimator, message):
    frame = pd.DataFrame({"g": ["p", "q", "r"] * 4, "x": np.arange(12.0)})
    with pytest.raises(ValueError, match=message):
        estimator.fit(frame, ["u", "v", "w"] * 4)


# ---- the encoder's class frequencies and cross-fitted encodings ----


def frequencies(codes, indicators, rows, prior_weight, priors):
    """Per category, each output's blended frequency over the given rows, in plain NumPy."""
    counts = np.bincount(codes[rows], minlength=codes.max() + 1)[:, None]
    hits = np.stack([np.bincount(codes[rows], weights=indicators[rows, k], minlength=codes.max() + 1)
                     for k in range(indicators.shape[1])], axis=1)
    return (hits + prior_weight * priors) / (prior_weight + counts)


@pytest.mark.parametrize("labels", [["no", "yes"], ["red", "green", "blue", "grey"]])
@pytest.mark.parametrize("cv", [None, 3])
def test_encoder_class_frequencies_match_numpy(labels, cv):
    rng = np.random.default_rng(len(labels))
    n = 240
    column = rng.choice(["a", "b", "c", "d", "e"], n)
    y = np.asarray(labels, dtype=object)[rng.integers(0, len(labels), n)]
    encoder = OrderedTargetEncoder(prior_weight=4.0, cv=cv, random_state=7)
    fitted = encoder.fit_transform(pd.DataFrame({"col": column}), y)
    classes = np.array(sorted(labels), dtype=object)
    assert list(encoder.classes_) == list(classes)
    codes = pd.Index(encoder.categories_[0]).get_indexer(column)
    indicators = (y[:, None] == classes[None, :]).astype(np.float64)
    if len(classes) == 2:
        indicators = indicators[:, 1:]  # the second class's frequency
        assert list(encoder.get_feature_names_out()) == ["col"]
    else:
        assert list(encoder.get_feature_names_out()) == [f"col[{c}]" for c in classes]
    assert fitted.shape == (n, indicators.shape[1])
    every = np.arange(n)
    totals = frequencies(codes, indicators, every, 4.0, indicators.mean(axis=0))
    np.testing.assert_allclose(encoder.transform(pd.DataFrame({"col": column})), totals[codes], rtol=1e-6)
    np.testing.assert_allclose(encoder.prior_, indicators.mean(axis=0), rtol=1e-7)
    if cv is None:
        # Ordered statistics, one encoder per class indicator.
        for k in range(indicators.shape[1]):
            alone = OrderedTargetEncoder(prior_weight=4.0, random_state=7).fit_transform(
                pd.DataFrame({"col": column}), indicators[:, k])
            assert np.array_equal(fitted[:, k], alone[:, 0])
        return
    # Each fold from the frequencies of the other folds alone, and the folds hold each class in its share.
    fold = _prepare.folds(n, cv, 7, np.asarray(pd.Index(classes).get_indexer(y)))
    for f in range(cv):
        rest = np.flatnonzero(fold != f)
        expected = frequencies(codes, indicators, rest, 4.0, indicators[rest].mean(axis=0))
        np.testing.assert_allclose(fitted[fold == f], expected[codes[fold == f]], rtol=1e-6)
        shares = indicators[fold == f].sum(axis=0) - indicators.sum(axis=0) / cv
        assert (np.abs(shares) <= 1.0).all()


def test_no_row_of_a_cross_fitted_encoding_sees_its_own_target():
    rng = np.random.default_rng(8)
    n = 300
    frame = pd.DataFrame({"col": rng.choice(["a", "b", "c"], n)})
    y = rng.normal(size=n)
    encoder = OrderedTargetEncoder(cv=5, random_state=1)
    base = encoder.fit_transform(frame, y)[:, 0]
    for row in (0, 117, n - 1):
        changed = y.copy()
        changed[row] = 1e6
        again = OrderedTargetEncoder(cv=5, random_state=1).fit_transform(frame, changed)[:, 0]
        assert again[row] == base[row]
        assert (again != base).sum() > 0.5 * n  # the other folds' rows do see it
    # Deterministic given the seed; another seed deals other folds.
    assert np.array_equal(OrderedTargetEncoder(cv=5, random_state=1).fit_transform(frame, y)[:, 0], base)
    assert not np.array_equal(OrderedTargetEncoder(cv=5, random_state=2).fit_transform(frame, y)[:, 0], base)


def test_the_miners_training_encodings_relate_to_the_target_as_held_out_ones_do():
    """Ordered encodings shrink a training row towards the prior the earlier it comes, so a model
    fitted on them learns too steep a slope for held-out rows; cross-fitted ones do not."""
    rng = np.random.default_rng(5)
    effect = rng.normal(size=40)

    def draw(n):
        group = rng.integers(0, 40, n)
        return pd.DataFrame({"g": [f"g{c}" for c in group], "x": rng.normal(size=n)}), effect[group] + rng.normal(size=n)

    (X, y), (X_held_out, y_held_out) = draw(4000), draw(4000)

    def slopes(fit_transform, transform):
        return np.polyfit(fit_transform(X, y), y, 1)[0] / np.polyfit(transform(X_held_out), y_held_out, 1)[0]

    miner = InteractionMiner(n_interactions=0, random_state=0)
    assert abs(slopes(lambda X, y: miner.fit_transform(X, y)[:, 0], lambda X: miner.transform(X)[:, 0]) - 1) < 0.06
    ordered = OrderedTargetEncoder(random_state=0)
    assert slopes(lambda X, y: ordered.fit_transform(X[["g"]], y)[:, 0],
                  lambda X: ordered.transform(X[["g"]])[:, 0]) > 1.15
