"""The two estimators: scikit-learn's own checks, the native calls they wrap, and no leakage."""

import pickle
import subprocess
import sys
import warnings
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
import sklearn
from sklearn.base import clone
from sklearn.linear_model import Ridge
from sklearn.model_selection import KFold, cross_validate
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils.estimator_checks import parametrize_with_checks

import korvan
import korvan_core as kc
import korvan_cpu as kcpu
from korvan import InteractionMiner, OrderedTargetEncoder, _prepare, _sklearn

ORDERED = ("fit_transform encodes each training row from the rows before it in random orders (leak-free), "
           "transform from the totals of every training row: the two differ on purpose")
CROSS_FITTED = ("fit_transform encodes each fold from the other folds (leak-free), transform from the totals of "
                "every training row: the two differ on purpose")


def expected_failures(estimator):
    if isinstance(estimator, OrderedTargetEncoder):
        reason = ORDERED if estimator.cv is None else CROSS_FITTED
        return {"check_transformer_general": reason, "check_transformer_data_not_an_array": reason}
    return {}


# The miner's checks run on numeric data, where fit_transform and transform agree.
@parametrize_with_checks([InteractionMiner(), InteractionMiner(n_interactions=0, max_arity=3),
                          InteractionMiner(score_all=False, n_jobs=2), InteractionMiner(task="classification"),
                          InteractionMiner(model="boosted"), InteractionMiner(model="boosted", task="classification"),
                          OrderedTargetEncoder(), OrderedTargetEncoder(cv=3)],
                         expected_failed_checks=expected_failures)
def test_scikit_learn_checks(estimator, check):
    check(estimator)


def test_version_is_the_modules_version():
    assert korvan.__version__ == kcpu.__version__


def test_scikit_learn_is_a_release_of_the_declared_and_tested_range():
    low, high = _sklearn.SUPPORTED
    assert low <= tuple(int(part) for part in sklearn.__version__.split(".")[:2]) < high
    pyproject = Path(__file__).parents[2] / "pyproject.toml"
    declared = f'"scikit-learn>={low[0]}.{low[1]},<{high[0]}.{high[1]}"'
    assert declared in pyproject.read_text(encoding="utf-8")


@pytest.fixture
def table():
    """Numbers with gaps, a boolean, a string column with a missing value; y has a planted pair."""
    rng = np.random.default_rng(11)
    n = 400
    frame = pd.DataFrame({
        "a": rng.normal(3.0, 1.0, n),
        "b": rng.normal(-2.0, 2.0, n),
        "flag": rng.random(n) < 0.3,
        "city": rng.choice(np.array(["north", "south", "east", None], dtype=object), n),
        "c": rng.normal(0.0, 1.0, n),
    })
    frame.loc[rng.choice(n, 20, replace=False), "b"] = np.nan
    y = (frame["a"] - 3.0) * frame["c"] + (frame["city"] == "north") + 0.1 * rng.standard_normal(n)
    return frame, y.to_numpy()


def test_preparation_of_a_mixed_table(table):
    frame, y = table
    miner = InteractionMiner(n_interactions=2).fit(frame, y)
    assert miner.categorical_columns_ == [3]
    assert list(miner.get_feature_names_out()[:5]) == ["a", "b", "flag", "city[ots]", "c"]
    assert miner.get_feature_names_out()[5] == "(a-mean)*(c-mean)"
    assert miner.fill_values_[1] == frame["b"].mean()
    row = pd.DataFrame({"a": [1.0], "b": [np.nan], "flag": [True], "city": ["nowhere"], "c": [np.inf]})
    out = miner.transform(row)
    assert out[0, :3].tolist() == [1.0, miner.fill_values_[1], 1.0]
    assert out[0, 3] == miner.encoder_.encodings_[0][-1] == y.mean()  # unseen: the prior, in double
    assert out[0, 4] == miner.fill_values_[4]


def test_scores_and_columns_are_the_native_calls(table):
    frame, y = table
    miner = InteractionMiner(n_interactions=3, max_arity=3, n_jobs=2, chunk_size=7, random_state=5, rank_by="r2")
    trained = miner.fit_transform(frame, y)
    prepared = trained[:, :5]
    # The prepared training matrix holds the ordered encodings of the training rows.
    assert np.array_equal(prepared, InteractionMiner(n_interactions=0, random_state=5).fit_transform(frame, y))
    names = list(miner.get_feature_names_out()[:5])
    combos = [[names.index(name) for name in members] for members in miner.candidates_["members"]]
    native = kc.score_combos_buffer(kc.NativeMatrixBuffer(prepared), kc.NativeVectorBuffer(y), combos)
    assert np.array_equal(miner.candidates_[["pearson", "spearman", "mutual_info", "r2"]].to_numpy(), native)
    assert len(combos) == 5 + 10 + 10
    r2, mi = miner.candidates_["r2"].to_numpy(), miner.candidates_["mutual_info"].to_numpy()
    assert all((r2[k], mi[k]) >= (r2[k + 1], mi[k + 1]) for k in range(len(r2) - 1))
    interactions = [c for c in combos if len(c) > 1][:3]
    assert miner.interactions_ == [tuple(c) for c in interactions]

    def products(X, means):
        """The products in double precision, centred by the given means."""
        return np.column_stack([np.prod([X[:, j] - means[j] for j in c], axis=0) for c in interactions])

    # Each column within the 0.5-99.5 percentiles of its training values, centred by the sound
    # double-precision means of the training columns.
    exact = np.array([float(np.mean(prepared[:, j].astype(np.longdouble))) for j in range(5)])
    assert (np.abs(miner.means_ - exact) <= np.spacing(np.abs(exact))).all()
    lower, upper = [np.array([getattr(c, bound) for c in miner.new_columns_]) for bound in ("lower", "upper")]
    assert np.array_equal(trained[:, 5:], np.clip(products(prepared, miner.means_), lower, upper))
    assert np.array_equal(lower, np.percentile(products(prepared, miner.means_), 0.5, axis=0))
    # Held-out rows: centred by the training means, not by their own.
    held_out = frame.iloc[:50].assign(a=frame["a"].iloc[:50] + 0.5)
    out = miner.transform(held_out)
    own, training = (np.clip(products(out[:, :5], means), lower, upper)
                     for means in (out[:, :5].mean(axis=0), miner.means_))
    assert np.array_equal(out[:, 5:], training) and not np.array_equal(out[:, 5:], own)


def test_ranking_scores_choose_the_columns_that_all_scores_choose():
    rng = np.random.default_rng(2)
    X = rng.normal(size=(300, 4))
    X[:, 3] = X[:, 0]  # pairs with column 0 or its copy tie exactly in R²
    y = X[:, 0] * X[:, 1] + 0.5 * X[:, 2] * X[:, 1] + 0.1 * rng.standard_normal(300)
    full = InteractionMiner(n_interactions=3, rank_by="r2").fit(X, y)
    lean = InteractionMiner(n_interactions=3, score_all=False, rank_by="r2").fit(X, y)
    assert lean.interactions_ == full.interactions_
    assert np.array_equal(lean.transform(X), full.transform(X))
    assert lean.candidates_["spearman"].isna().all() and full.candidates_["spearman"].notna().all()


@pytest.mark.parametrize("params, message", [
    ({"n_interactions": -1}, r"'n_interactions' parameter of InteractionMiner must be an int in the range \[0, inf\)"),
    ({"max_arity": 4}, r"'max_arity' parameter of InteractionMiner must be an int in the range \[1, 3\]"),
    ({"mi_bins": 1}, r"'mi_bins' parameter of InteractionMiner must be an int in the range \[2, 2147483647\]"),
    ({"mi_bins": 2**31}, r"'mi_bins' parameter .* Got 2147483648 instead"),
    ({"n_jobs": 0}, r"'n_jobs' parameter of InteractionMiner must be an int in the range \[1, inf\), .*\{-1\} or None"),
    ({"chunk_size": 2.5}, "'chunk_size' parameter of InteractionMiner must be an int in the range"),
    ({"rank_by": "pearson"}, "'rank_by' parameter of InteractionMiner must be a str among .* Got 'pearson' instead"),
    ({"max_candidates": 0}, "'max_candidates' parameter of InteractionMiner must be an int in the range"),
    ({"budget": -1.0}, r"'budget' parameter of InteractionMiner must be a float in the range \(0\.0, inf\) or None"),
    ({"budget": float("nan")}, "'budget' parameter of InteractionMiner must be a float"),
    ({"random_state": 2**64}, r"'random_state' parameter of InteractionMiner must be an int in the range "
                              r"\[0, 4294967295\]"),
    ({"categorical": ["nope"]}, "categorical: X has no column 'nope'"),
])
def test_bad_parameters(table, params, message):
    frame, y = table
    for fit in ("fit", "fit_transform"):
        with pytest.raises(ValueError, match=message):
            getattr(InteractionMiner(**params), fit)(frame, y)


# The encoder computes in single precision: a prior or weight that is not a finite float32 there is refused.
@pytest.mark.parametrize("params, message", [
    ({"prior_weight": "10"}, r"'prior_weight' parameter of OrderedTargetEncoder must be a float in the range "
                             r"\[1\.4\d*e-45, 3\.40\d*e\+38\]. Got '10' instead"),
    ({"prior_weight": 0.0}, "'prior_weight' parameter"),
    ({"prior_weight": 1e-50}, "'prior_weight' parameter"),
    ({"prior_weight": 1e300}, "'prior_weight' parameter"),
    ({"prior_weight": float("inf")}, "'prior_weight' parameter"),
    ({"prior": float("nan")}, "'prior' parameter of OrderedTargetEncoder must be a float in the range "),
    ({"prior": 1e300}, "'prior' parameter"),
    ({"prior": -1e39}, "'prior' parameter"),
    ({"n_permutations": 0}, "'n_permutations' parameter of OrderedTargetEncoder must be an int in the range"),
    ({"random_state": 2**64}, "'random_state' parameter of OrderedTargetEncoder"),
])
def test_bad_encoder_parameters(params, message):
    X, y = np.array([["a"], ["b"], ["a"]], dtype=object), np.array([1.0, 2.0, 3.0])
    with pytest.raises(ValueError, match=message):
        OrderedTargetEncoder(**params).fit_transform(X, y)


@pytest.mark.parametrize("where, message", [
    ("feature", r"column 'a' holds 1e\+39, beyond the single-precision range"),
    ("target", r"the target holds -1e\+39, beyond the single-precision range"),
])
def test_values_beyond_single_precision_are_refused(table, where, message):
    frame, y = table
    frame, y = frame.copy(), y.copy()
    if where == "feature":
        frame.loc[7, "a"] = 1e39
    else:
        y[7] = -1e39
    with pytest.raises(ValueError, match=message):
        InteractionMiner().fit(frame, y)


def test_a_search_larger_than_memory_is_refused_before_any_work(monkeypatch):
    monkeypatch.setattr(korvan._search, "available_memory", lambda: 8 * 10**9)
    X = np.random.default_rng(0).normal(size=(8, 1000))
    with pytest.raises(ValueError, match=r"^1000 features give 166,667,500 combinations up to arity 3"):
        InteractionMiner(max_arity=3, rank_by="r2").fit(X, np.arange(8.0))


def learned_state(pipeline):
    miner, ridge = pipeline[0], pipeline[-1]
    return (miner.means_, miner.fill_values_, miner.interactions_, miner.candidates_.to_numpy().tolist(),
            [list(map(repr, c)) for c in miner.encoder_.categories_], miner.encoder_.encodings_, ridge.coef_,
            ridge.intercept_)


@pytest.mark.parametrize("target", ["continuous", "three classes"])
def test_rows_built_block_by_block_have_the_bits_of_one_block(table, target, monkeypatch):
    frame, y = table
    frame = frame.assign(when=pd.date_range("2021-01-01", periods=len(frame), freq="37h").strftime("%Y-%m-%d"))
    if target != "continuous":
        y = np.array(["p", "q", "r"], dtype=object)[np.digitize(y, np.quantile(y, [1 / 3, 2 / 3]))]
    miner = InteractionMiner(random_state=3)
    whole = miner.fit_transform(frame, y), miner.transform(frame)
    assert miner.new_columns_ and miner.date_columns_ == [5]
    for module, name, rows in ((korvan.miner, "TRANSFORM_ROWS", 7), (korvan._derive, "BUILD_ROWS", 5),
                               (_prepare, "FILL_ROWS", 3)):
        monkeypatch.setattr(module, name, rows)
    blocked = clone(miner).fit_transform(frame, y), miner.transform(frame)
    for one, other in zip(whole, blocked):
        assert one.tobytes() == other.tobytes()


def test_a_category_of_another_type_is_warned_of_once_whatever_block_holds_a_fitted_one(monkeypatch):
    monkeypatch.setattr(korvan.miner, "TRANSFORM_ROWS", 2)
    frame = pd.DataFrame({"code": pd.Series(["1", "2"] * 10, dtype=object), "x": np.arange(20.0)})
    miner = InteractionMiner(n_interactions=0).fit(frame, np.arange(20.0) % 3)
    retyped = frame.assign(code=[1, 2] * 10)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        miner.transform(retyped)
        miner.transform(retyped.assign(code=[1, 2] * 9 + ["1", "2"]))  # the last block's values were seen
    assert [str(w.message)[:16] for w in caught if issubclass(w.category, UserWarning)] == ["column 'code': n"]


def test_cross_validation_learns_nothing_from_held_out_rows(table):
    # Each fold's pipeline must learn the same whatever the held-out rows hold.
    frame, y = table
    pipeline = make_pipeline(InteractionMiner(n_interactions=3, random_state=0), StandardScaler(), Ridge())
    folds = list(KFold(4, shuffle=True, random_state=0).split(frame))
    base = cross_validate(pipeline, frame, y, cv=folds, return_estimator=True)
    for k, (_train, test) in enumerate(folds):
        rewritten, target = frame.copy(), y.copy()
        rewritten.loc[test, ["a", "b", "c"]] = 1e6
        rewritten.loc[test, "city"] = "elsewhere"
        target[test] = -1e6
        changed = cross_validate(clone(pipeline), rewritten, target, cv=[folds[k]], return_estimator=True)
        np.testing.assert_equal(learned_state(changed["estimator"][0]), learned_state(base["estimator"][k]))
        assert np.isfinite(changed["estimator"][0].predict(rewritten.iloc[test])).all()


def test_pandas_output_round_trip(table):
    frame, y = table
    frame = frame.set_axis(pd.RangeIndex(1000, 1000 + len(frame)))
    miner = InteractionMiner(n_interactions=2).set_output(transform="pandas")
    out = miner.fit_transform(frame, y)
    assert list(out.columns) == list(miner.get_feature_names_out())
    assert out.index.equals(frame.index)
    held_out = miner.transform(frame.iloc[10:20])
    assert list(held_out.columns) == list(out.columns) and held_out.index.equals(frame.index[10:20])
    plain = clone(miner).set_output(transform="default").fit(frame, y).transform(frame.iloc[10:20])
    assert np.array_equal(held_out.to_numpy(), plain)
    # The names go on through a pipeline, and the next step can select columns by them.
    pipeline = make_pipeline(clone(miner), StandardScaler()).set_output(transform="pandas")
    scaled = pipeline.fit_transform(frame, y)
    assert list(scaled.columns) == list(pipeline.get_feature_names_out()) == list(out.columns)
    assert scaled[out.columns[-1]].std() > 0


def test_estimators_pickle(table):
    frame, y = table
    for estimator in (InteractionMiner(n_interactions=2), OrderedTargetEncoder()):
        fitted = estimator.fit(frame[["city", "a"]], y)
        copy = pickle.loads(pickle.dumps(fitted))
        assert np.array_equal(copy.transform(frame[["city", "a"]]), fitted.transform(frame[["city", "a"]]))


# ---- the encoder ----


def test_encoder_takes_any_hashable_and_missing_values_as_one_category():
    column = np.array(["a", 1, None, np.nan, "a", 2.5, pd.NA, 1], dtype=object)
    y = np.array([1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0])
    encoder = OrderedTargetEncoder(prior_weight=2.0, n_permutations=3, random_state=9)
    encoded = encoder.fit_transform(column.reshape(-1, 1), y)
    assert [c if c == c else "nan" for c in encoder.categories_[0]] == ["a", 1, "nan", 2.5]
    native = kcpu.OTSEncoder(prior=y.mean(), prior_weight=2.0, seed=9, n_permutations=3)
    codes = [0, 1, 2, 2, 0, 3, 2, 1]
    assert encoded[:, 0].tolist() == native.fit_transform(codes, y)
    # New rows read each category's smoothed mean in double precision; an unseen one, the prior.
    unseen = np.array([[None], ["b"], [2.5], [float("nan")]], dtype=object)
    missing = (3.0 + 4.0 + 7.0 + 2.0 * y.mean()) / (3 + 2.0)
    assert encoder.transform(unseen)[:, 0].tolist() == [missing, y.mean(), (6.0 + 2.0 * y.mean()) / 3.0, missing]


def test_encoder_on_a_frame_of_string_category_and_int_columns():
    frame = pd.DataFrame({"s": pd.Series(["x", "y", None, "x"], dtype="string"),
                          "c": pd.Categorical(["p", "q", "p", "p"]),
                          "i": [3, 3, 4, 5]})
    encoder = OrderedTargetEncoder().set_output(transform="pandas")
    out = encoder.fit_transform(frame, [1.0, 0.0, 1.0, 0.5])
    assert list(out.columns) == ["s", "c", "i"] and out.shape == (4, 3)
    assert [len(c) for c in encoder.categories_] == [3, 2, 3]
    assert list(encoder.get_feature_names_out()) == ["s", "c", "i"]
    assert encoder.transform(frame).to_numpy().dtype == np.float64


def test_encoder_targets_near_the_single_precision_limit_give_the_finite_means():
    column = np.array(["a", "a", "a", "b", "b", "a"], dtype=object).reshape(-1, 1)
    y = np.array([3e38, 3.3e38, 3.4e38, -3e38, 3.2e38, 3.1e38])
    encoder = OrderedTargetEncoder(prior_weight=10.0)
    fitted = encoder.fit_transform(column, y)
    assert np.isfinite(fitted).all() and np.abs(fitted).max() <= 3.4e38
    y32 = y.astype(np.float32).astype(np.float64)
    prior = float(np.float32(y.mean()))
    means = [(y32[column[:, 0] == c].sum() + 10.0 * prior) / (10.0 + np.sum(column[:, 0] == c)) for c in "ab"]
    np.testing.assert_allclose(encoder.transform(np.array([["a"], ["b"]], dtype=object))[:, 0], means, rtol=1e-6)


def test_encoder_refuses_more_permutations_than_an_average_takes_in_before_any_work():
    with pytest.raises(ValueError, match="^n_permutations must be at most 16777216$"):
        OrderedTargetEncoder(n_permutations=10**12).fit(np.array([["a"]] * 3, dtype=object), [1.0, 2.0, 3.0])


@pytest.mark.parametrize("fitted, transformed, reads_as", [
    (["1", "2", "1"], [1, 2, 1], "1"),
    ([1, 2, 1], ["1", "2", "2"], 1),
    ([1.5, 2.5, 1.5], ["1.5", None, "2.5"], 1.5),
    ([True, False, True], ["False", "False", "True"], False),
    (["1", "2", "1"], [3, 4, 5], None),  # new values that read as no fitted one
    (["1", "2", "1"], [1, "2", 1], None),  # some values seen: only those are new
])
def test_encoder_warns_when_a_column_comes_back_as_another_type(fitted, transformed, reads_as):
    encoder = OrderedTargetEncoder().fit(pd.DataFrame({"code": pd.Series(fitted, dtype=object)}), [1.0, 2.0, 4.0])
    frame = pd.DataFrame({"code": pd.Series(transformed, dtype=object)})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = encoder.transform(frame)[:, 0]
    messages = [str(w.message) for w in caught if issubclass(w.category, UserWarning)]
    if reads_as is None:
        assert messages == []
        return
    assert messages == [f"column 'code': no value was seen in fit, but {transformed[0]!r} reads as the fitted "
                        f"category {reads_as!r}; a value of another type is another category, and every row gets "
                        f"the prior"]
    assert out.tolist() == [encoder.prior_] * 3


@pytest.mark.parametrize("labels", [None, ["p", "q", "r"]], ids=["regression", "three classes"])
def test_encoder_folds_read_what_a_fit_on_the_other_folds_gives_new_rows(labels):
    # A target of 1000 ± 0.001: single precision would keep 3 distinct means of 40 categories.
    rng = np.random.default_rng(4)
    n, folds = 50_000, 10
    category = rng.integers(0, 40, n)
    frame = pd.DataFrame({"g": category.astype(str)})
    if labels is None:
        y = 1000.0 + 0.001 * rng.standard_normal(n) + 0.0019 * (category == 3)
    else:
        y = np.array(labels, dtype=object)[(category + rng.integers(0, 2, n)) % 3]
    encoder = OrderedTargetEncoder(cv=folds, random_state=6)
    encoded = encoder.fit_transform(frame, y)
    target = _prepare.read_target(y, n, "auto")
    fold = _prepare.folds(n, folds, 6, target.codes)
    for f in (0, folds - 1):
        rest = OrderedTargetEncoder(random_state=6).fit(frame[fold != f], y[fold != f])
        np.testing.assert_allclose(encoded[fold == f], rest.transform(frame[fold == f]), rtol=1e-12, atol=0)
    if labels is None:
        table = encoder.encodings_[0]
        effect = table[list(encoder.categories_[0]).index("3")] - np.median(table[:-1])
        assert len(np.unique(table)) == 41 and abs(effect - 0.0019) < 1e-4


def test_every_processor_means_those_the_process_may_run_on():
    # A child confined to one processor: n_jobs=-1 must not count the machine's others.
    code = ("import os; os.sched_setaffinity(0, {min(os.sched_getaffinity(0))}); "
            "from korvan import InteractionMiner; print(InteractionMiner(n_jobs=-1)._threads())")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert done.stdout.strip() == "1"
