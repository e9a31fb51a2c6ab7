"""The search by added value: greedy picks, operators and types, bounds, dates and flags, no leakage."""

import numpy as np
import pandas as pd
import pytest

import korvan_cpu as kcpu

import korvan
from korvan import InteractionMiner, _operators, cli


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
    """The pair enumerator treats types 0, 1, 4 and 5 as order-free: for those the swapped pair
    must be the same column (a difference up to its sign, which no score sees)."""
    code = _operators.INTERACTION_TYPES.index(kind)
    X = np.array([[1.0, 4.0], [2.0, 3.0], [5.0, 7.0]])
    forward = _operators.Recipe(0, 1, 1, 3, code)
    backward = _operators.Recipe(1, 3, 0, 1, code)
    columns = [r.column(X, r.centres(X)) for r in (forward, backward)]
    same = np.allclose(columns[0], columns[1]) or np.allclose(columns[0], -columns[1])
    assert kind.order_free == (code in (0, 1, 4, 5)) == same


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
    assert "Date column 'day' as its parts: day.year, day.month, day.dayofweek, day.dayofyear, day.days." in printed
    report = (out / "quality_report.txt").read_text(encoding="utf-8")
    assert "Left out" not in report and "  constant or all missing: store -> left out of the search\n" in report
    candidates = pd.read_csv(out / "candidates.csv")
    members = {name for row in candidates.members for name in row.split(";")}
    assert {"promo", "price", "day.dayofweek", "day.days"} <= members
    assert set(candidates.members[0].split(";")) == {"promo", "price"}
    assert float(printed.split("gain:")[1].split()[0]) > 0.1


@pytest.mark.parametrize("stop, most", [({"max_candidates": 40}, 40), ({"budget": 1e-9}, 6 + 4 * 4)])
def test_the_search_stops_early(stop, most):
    """max_candidates caps every candidate; a spent budget stops the operator pairs, after the
    products (6 of 4 columns) and the columns under each operator (4 x 4)."""
    rng = np.random.default_rng(6)
    X = pd.DataFrame(rng.uniform(1, 5, (300, 4)), columns=["a", "b", "c", "d"])
    y = X.a / X.b + 0.01 * rng.standard_normal(300)
    miner = InteractionMiner(**stop).fit(X, y)
    assert len(miner.candidates_) == most
    assert len(InteractionMiner().fit(X, y).candidates_) > most


@pytest.mark.parametrize("n_features", [2, 3, 12, 40])
def test_the_pair_enumerator_hands_out_the_pairs_the_search_enumerates(n_features):
    pairs = {tuple(c) for c in korvan._search.enumerate_combos(n_features, 2) if len(c) == 2}
    scheduler = kcpu.SmartScheduler(n_features, 1, 1)
    drawn = []
    while True:
        feature_a, feature_b, *_ = scheduler.generate_batch(len(pairs) // 3 + 1)
        if not feature_a:
            break
        drawn.extend(zip(feature_a, feature_b))
    assert len(drawn) == len(set(drawn)) == scheduler.count_seen()
    assert set(drawn) == pairs
