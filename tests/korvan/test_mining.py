"""The search by added value: greedy picks, operators and types, bounds, dates and flags, no leakage."""

import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.linear_model import LinearRegression

import korvan
import korvan_cpu as kcpu
from korvan import InteractionMiner, _gain, _native, _operators, cli


def centred(x):
    return x - x.mean()


def test_greedy_ranking_picks_the_second_interaction_not_a_copy_of_the_first():
    rng = np.random.default_rng(1)
    n = 3000
    X = pd.DataFrame(rng.standard_normal((n, 5)), columns=["a", "b", "c", "d", "e"])
    # a_copy times b restates a times b: against y it is the second best candidate.
    X["a_copy"] = X["a"] + 0.05 * rng.standard_normal(n)
    y = 2.0 * centred(X.a) * centred(X.b) + 0.8 * centred(X.c) * centred(X.d) + 0.5 * rng.standard_normal(n)
    by_r2 = InteractionMiner(n_interactions=2, rank_by="r2").fit(X, y)
    assert [set(m) for m in by_r2.candidates_.members[:2]] == [{"a", "b"}, {"b", "a_copy"}]

    miner = InteractionMiner(n_interactions=2).fit(X, y)
    names = list(miner.get_feature_names_out())
    assert names[-2] in ("(a-mean)*(b-mean)", "(b-mean)*(a_copy-mean)")
    assert names[-1] == "(c-mean)*(d-mean)"
    assert miner.gains_[0] > miner.gains_[1] > 0.05


def test_planted_ratio_is_found_and_named():
    rng = np.random.default_rng(2)
    n = 2000
    X = pd.DataFrame({"cement": rng.uniform(100, 500, n), "water": rng.uniform(120, 250, n),
                      "age": rng.uniform(1, 365, n), "sand": rng.uniform(600, 900, n)})
    y = 40.0 * X.cement / X.water + rng.standard_normal(n)
    miner = InteractionMiner(n_interactions=3).fit(X, y)
    assert miner.get_feature_names_out()[4] == "cement / water"
    assert miner.candidates_.expression[0] == "cement / water"
    assert miner.gains_[0] > 0.02


@pytest.mark.parametrize("kind", list(_operators.INTERACTION_TYPES))
def test_order_free_types_give_one_column_for_both_orders(kind):
    """For the order-free types the swapped pair is the same column (a difference up to its
    sign, which no score sees); a quotient is not."""
    code = _operators.INTERACTION_TYPES.index(kind)
    X = np.array([[1.0, 4.0], [2.0, 3.0], [5.0, 7.0]])
    recipes = [_operators.Recipe(0, 1, 1, 3, code), _operators.Recipe(1, 3, 0, 1, code)]
    forward, backward = _native.derived_columns(X, recipes, _native.learn_centres(X, recipes)).T
    same = np.allclose(forward, backward) or np.allclose(forward, -backward)
    assert kind.order_free == (code in (0, 1, 4)) == same


def test_held_out_outlier_stays_within_the_training_bounds():
    rng = np.random.default_rng(3)
    n = 1000
    X = pd.DataFrame({"x": rng.uniform(1, 3, n), "z": rng.uniform(1, 3, n), "w": rng.standard_normal(n)})
    y = centred(X.x) * centred(X.z) + X.x / X.z + 0.05 * rng.standard_normal(n)
    miner = InteractionMiner(n_interactions=3).fit(X, y)
    assert miner.new_columns_
    training = miner.transform(X)[:, 3:]
    # A mis-measured row: a hundred times the largest training values.
    outliers = pd.DataFrame({"x": [300.0, -300.0, 0.0], "z": [300.0, 1e-9, -300.0], "w": [0.0, 0.0, 0.0]})
    new = miner.transform(outliers)[:, 3:]
    assert np.isfinite(new).all()
    lower = np.array([c.lower for c in miner.new_columns_])
    upper = np.array([c.upper for c in miner.new_columns_])
    assert (new >= lower).all() and (new <= upper).all()
    assert (lower >= training.min(axis=0)).all() and (upper <= training.max(axis=0)).all()


def test_nothing_for_held_out_rows_depends_on_them():
    rng = np.random.default_rng(4)
    n = 600
    X = pd.DataFrame({"a": rng.uniform(1, 5, n), "b": rng.uniform(1, 5, n), "c": rng.standard_normal(n),
                      "city": rng.choice(["x", "y", "z"], n), "day": pd.date_range("2024-01-01", periods=n)})
    y = X.a / X.b + (X.city == "x") + 0.1 * rng.standard_normal(n)
    train, held_out = np.arange(400), np.arange(400, n)
    miner = InteractionMiner(n_interactions=3, random_state=0).fit(X.iloc[train], y[train])
    out = miner.transform(X.iloc[held_out])
    # Other held-out rows, however wild, change no row's columns: each is computed from
    # what the training rows taught and the row itself.
    wild = X.iloc[held_out].copy()
    wild.loc[wild.index[::2], ["a", "b", "c"]] = [[1e6, 1e-6, -1e6]]
    wild.loc[wild.index[::2], "day"] = pd.Timestamp("2100-01-01")
    assert np.array_equal(miner.transform(wild)[1::2], out[1::2])
    assert np.array_equal(miner.transform(X.iloc[held_out[::-1]]), out[::-1])
    # And the fit is the same whatever the held-out rows and targets are.
    y_other = y.copy()
    y_other[held_out] = rng.standard_normal(len(held_out))
    again = InteractionMiner(n_interactions=3, random_state=0).fit(X.iloc[train], y_other[train])
    assert np.array_equal(again.transform(X.iloc[held_out]), out)


def test_a_flag_and_a_date_survive_into_the_search(tmp_path, capsys):
    rng = np.random.default_rng(5)
    n = 1500  # above 1,024 rows every binary column is "low variance" to the analyser
    day = pd.date_range("2022-01-01", periods=n, freq="D")
    promo = rng.random(n) < 0.3
    price = rng.uniform(5, 10, n)
    sales = 20 + 15 * promo * (price - 7.5) + 8 * (day.day_of_week >= 5) + rng.standard_normal(n)
    path = tmp_path / "sales.csv"
    pd.DataFrame({"day": day.strftime("%Y-%m-%d"), "promo": promo, "price": price, "store": "one",
                  "sales": sales}).to_csv(path, index=False)
    out = tmp_path / "out"
    assert cli.main(["mine", "--data", str(path), "--max-arity", "2", "--no-progress", "--out", str(out)]) == 0
    printed = capsys.readouterr().out
    assert "  constant or all missing: store -> left out of the search\n" in printed
    assert "  low entropy: promo -> kept (a flag or a rare level can still drive the target)\n" in printed
    assert ("  date: day -> its parts day.year, day.month, day.dayofweek, day.dayofyear, day.days "
            "(read as ISO8601)\n") in printed
    report = (out / "quality_report.txt").read_text(encoding="utf-8")
    assert "Left out" not in report and "  constant or all missing: store -> left out of the search\n" in report
    candidates = pd.read_csv(out / "candidates.csv")
    members = {name for row in candidates.members for name in row.split(";")}
    assert {"promo", "price", "day.dayofweek", "day.days"} <= members
    assert set(candidates.members[0].split(";")) == {"promo", "price"}
    assert float(printed.split("\n  Ridge regression ")[1].split()[2]) > 0.1  # its cross-validated gain


@pytest.mark.parametrize("stop, most", [({"max_candidates": 40}, 40), ({"budget": 1e-9}, 4 * 4)])
def test_the_search_stops_early(stop, most):
    """max_candidates caps every candidate, those of the category's groups too; a spent budget
    stops the search after its first step, the columns under each operator (4 x 4)."""
    rng = np.random.default_rng(6)
    X = pd.DataFrame(rng.uniform(1, 5, (300, 4)), columns=["a", "b", "c", "d"])
    X["city"] = rng.choice(["x", "y", "z", "w"], 300)
    y = X.a / X.b + 0.01 * rng.standard_normal(300)
    miner = InteractionMiner(**stop).fit(X, y)
    assert miner.n_candidates_ == most
    assert InteractionMiner().fit(X, y).n_candidates_ > most


def adversarial_tables():
    """Tables the search must get right: name -> (X, y, names a pick must hold or None for none)."""
    rng = np.random.default_rng(8)
    n = 2000
    a, b, c = rng.uniform(1, 5, n), rng.uniform(1, 5, n), rng.standard_normal(n)
    noise = 0.1 * rng.standard_normal(n)
    cents = pd.DataFrame({"a": a * 1e10, "b": b, "c": c})
    tiny = pd.DataFrame({"a": c * 1e-6, "b": rng.standard_normal(n) * 1e-6, "c": b * 1e-6})
    offset = pd.DataFrame({"a": 1e7 + c, "b": b})
    dummy = pd.DataFrame({"a": c, "b": b, "d": np.eye(1, n, 5)[0]})
    return {
        "money in cents": (cents, centred(a) * centred(b) + noise, {"a", "b"}),
        "micro scale": (tiny, tiny.a * tiny.b * 1e12 + noise, {"a", "b"}),
        "large offset, nothing to add": (offset, c + b + noise, None),
        "a row of leverage one": (dummy, centred(c) * centred(b) + noise, {"a", "b"}),
        "leverage one and an outlier": (dummy, np.where(np.arange(n) == 5, 1e5, centred(c) * centred(b) + noise),
                                        {"a", "b"}),
    }


@pytest.mark.parametrize("name", adversarial_tables())
def test_the_search_is_right_on_extreme_tables(name, recwarn):
    X, y, members = adversarial_tables()[name]
    miner = InteractionMiner().fit(X, y)
    picked = [set(map(str, m)) for m in miner.candidates_.members[:len(miner.gains_)]]
    if members is None:
        assert miner.gains_ == []
    else:
        assert picked[0] == members
        # Every pick adds what it claims: no copy of an earlier pick, no pick that adds nothing.
        assert min(miner.gains_) >= 0.002 and len({frozenset(m) for m in picked}) == len(picked)
    assert np.isfinite(miner.transform(X)).all()
    assert not [w for w in recwarn if issubclass(w.category, RuntimeWarning)]


@pytest.mark.parametrize("planted, expected", [
    (lambda X: np.log1p(X.a) * X.b, "(log1p(a)-mean)*(b-mean)"),
    (lambda X: X.a / X.b, "a / b"),
    (lambda X: centred(X.a) * centred(X.b), "(a-mean)*(b-mean)"),
])
def test_a_planted_column_is_found_first(planted, expected):
    rng = np.random.default_rng(9)
    X = pd.DataFrame(rng.uniform(0.5, 8, (3000, 4)), columns=["a", "b", "c", "d"])
    y = planted(X) + 0.05 * rng.standard_normal(3000) + X.c
    miner = InteractionMiner().fit(X, y)
    assert miner.get_feature_names_out()[4] == expected


def test_pure_noise_adds_nothing_and_max_arity_one_adds_single_columns():
    rng = np.random.default_rng(10)
    X = pd.DataFrame(rng.standard_normal((2000, 8)), columns=list("abcdefgh"))
    assert InteractionMiner().fit(X, rng.standard_normal(2000)).new_columns_ == []
    y = np.exp(X.a) + X.a * X.b + 0.1 * rng.standard_normal(2000)
    miner = InteractionMiner(max_arity=1).fit(X, y)
    assert miner.new_columns_ and all(len(column.members) == 1 for column in miner.new_columns_)
    assert all(len(m) == 1 for m in miner.candidates_.members)


@pytest.mark.parametrize("seed", [21, 24])
def test_weak_planted_interactions_are_all_added_and_help_new_rows(seed):
    """Four products that each add about 0.15 % of the target's variance: each is worth its
    column to a linear model of new rows, and all four are added, nothing else."""
    rng = np.random.default_rng(seed)
    n = 3000
    X = pd.DataFrame(rng.standard_normal((2 * n, 8)), columns=list("abcdefgh"))
    y = (X.sum(axis=1) + rng.standard_normal(2 * n)
         + 0.12 * (X.a * X.b + X.c * X.d + X.e * X.f + X.g * X.h)).to_numpy()
    miner = InteractionMiner().fit(X[:n], y[:n])
    picked = {frozenset(map(str, m)) for m in miner.candidates_.members[:len(miner.gains_)]}
    assert picked == {frozenset(pair) for pair in ("ab", "cd", "ef", "gh")}
    training, new = miner.transform(X[:n]), miner.transform(X[n:])
    with_new = LinearRegression().fit(training, y[:n]).score(new, y[n:])
    raw = LinearRegression().fit(training[:, :8], y[:n]).score(new[:, :8], y[n:])
    assert with_new > raw + 0.004


def test_by_default_the_leave_one_out_rule_alone_decides_how_many_columns_are_added():
    """Eight planted products: all eight are added by default, n_interactions cuts the same
    path, and a ranking by R², which has no rule of its own, adds its best five."""
    rng = np.random.default_rng(5)
    n = 3000
    X = rng.standard_normal((n, 16))
    y = X.sum(axis=1) + rng.standard_normal(n) + 0.2 * sum(X[:, 2 * k] * X[:, 2 * k + 1] for k in range(8))
    chosen = InteractionMiner().fit(X, y).interactions_
    assert sorted(chosen) == [(2 * k, 2 * k + 1) for k in range(8)]
    assert InteractionMiner(n_interactions=3).fit(X, y).interactions_ == chosen[:3]
    assert len(InteractionMiner(rank_by="r2").fit(X, y).new_columns_) == 5


@pytest.mark.parametrize("searched, kept", [(100, [0, 1]), (10_000, [0])])
def test_a_significant_pick_is_kept_only_if_it_lowers_the_error_beyond_what_selection_explains(searched, kept):
    """The second column explains 28 residual variances of the target: significant among
    10,000 candidates, but the best of as many would lower the leave-one-out error about as much
    by chance, so the path keeps its first pick; among 100 it keeps both."""
    rng = np.random.default_rng(13)
    n = 2000
    x, first, second, noise = rng.standard_normal((4, n))
    basis, _ = np.linalg.qr(np.column_stack([np.ones(n), x, first]))
    direction = second - basis @ (basis.T @ second)
    direction /= np.linalg.norm(direction)
    noise -= basis @ (basis.T @ noise)
    noise -= direction * (direction @ noise)
    noise *= np.sqrt(n) / np.linalg.norm(noise)
    y = x + 3.0 * first + noise + np.sqrt(28.0) * direction
    picks = _gain.greedy(_gain.ResidualFit(x[:, None], y), np.column_stack([first, second]), 5, searched)
    assert [pick.index for pick in picks] == kept


def test_heavy_tails_that_fit_a_few_rows_add_nothing(recwarn):
    """Heavy-tailed columns and heavy-tailed noise: a ratio of a squared column fits a few
    extreme training rows (here it would add 1.8 % of the variance) and no more."""
    rng = np.random.default_rng(8)
    n = 1500
    X = pd.DataFrame(np.exp(1.5 * rng.standard_normal((n, 5))), columns=list("abcde"))
    y = X.a + X.c + 3.0 * rng.standard_t(2, n) + np.exp(2.0 * rng.standard_normal(n))
    assert InteractionMiner().fit(X, y).new_columns_ == []
    assert not [w for w in recwarn if issubclass(w.category, RuntimeWarning)]


def test_budget_bounds_the_search_of_a_wide_table():
    rng = np.random.default_rng(11)
    X = rng.standard_normal((200, 800))
    y = X[:, 0] * X[:, 1] + 0.1 * rng.standard_normal(200)
    miner = InteractionMiner(budget=0.5).fit(X, y)
    assert 0 < miner.n_candidates_ < 800 * 4 + 319_600 * 40


def test_a_dask_cluster_gives_the_picks_of_one_process():
    distributed = pytest.importorskip("dask.distributed")
    rng = np.random.default_rng(12)
    X = pd.DataFrame(rng.uniform(1, 5, (4000, 6)), columns=list("abcdef"))
    y = X.a / X.b + centred(X.c) * centred(X.d) + 0.1 * rng.standard_normal(4000)
    alone = InteractionMiner(n_jobs=2).fit(X, y)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=False,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        spread = InteractionMiner(client=client).fit(X, y)
        assert clone(spread).client is client
    assert spread.candidates_.equals(alone.candidates_)
    assert np.array_equal(spread.transform(X), alone.transform(X))
    assert pickle.loads(pickle.dumps(spread)).client is None


@pytest.mark.parametrize("n_features", [2, 3, 12, 40])
def test_the_pair_enumerator_hands_out_the_pairs_the_search_enumerates(n_features):
    pairs = {tuple(c) for c in korvan._native.enumerate_combos(n_features, 2) if len(c) == 2}
    scheduler = kcpu.SmartScheduler(n_features, 1, 1)
    drawn = []
    while True:
        feature_a, feature_b, *_ = scheduler.generate_batch(len(pairs) // 3 + 1)
        if not feature_a:
            break
        drawn.extend(zip(feature_a, feature_b))
    assert len(drawn) == len(set(drawn)) == scheduler.count_seen()
    assert set(drawn) == pairs
