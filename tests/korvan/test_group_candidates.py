"""Group candidates in the miner: two categories combined, a number within its category, a
numeric code encoded; what held-out rows and unseen categories get."""

import pickle

import numpy as np
import pandas as pd
import pytest

from korvan import InteractionMiner

RNG = np.random.default_rng(21)
N = 3000


def table():
    return pd.DataFrame({"a": RNG.choice(["p", "q", "r"], N), "b": RNG.choice(["u", "v", "w", "z"], N),
                         "x": RNG.lognormal(0.0, 1.0, N), "code": RNG.integers(0, 9, N),
                         "noise": RNG.standard_normal(N)})


X = table()
CITY_SCALE = X.a.map({"p": 1.0, "q": 4.0, "r": 16.0})
# The effect of a with b that no sum of their effects gives.
PAIR_EFFECT = np.where((X.a == "p") == (X.b.isin(["u", "v"])), 1.0, -1.0)


def rank_within(x, groups):
    return x.groupby(groups).rank(pct=True)


@pytest.mark.parametrize("planted, expected", [
    (lambda: PAIR_EFFECT, {"a&b[ots]", "b&a[ots]"}),
    (lambda: np.sin(X.code * 1.3), {"code[ots]"}),
    (lambda: rank_within(X.x * CITY_SCALE, X.a).to_numpy(), {"rank(x|a)"}),
])
def test_a_planted_group_column_is_found_first(planted, expected):
    y = planted() + 0.3 * X.noise.to_numpy() + 0.2 * RNG.standard_normal(N)
    miner = InteractionMiner(random_state=0).fit(X, y)
    assert miner.get_feature_names_out()[X.shape[1]] in expected
    assert miner.gains_[0] > 0.05


def test_held_out_rows_read_the_training_tables_and_training_rows_their_cross_fitted_means():
    y = PAIR_EFFECT + 0.5 * RNG.standard_normal(N)
    train, held_out = np.arange(2000), np.arange(2000, N)
    miner = InteractionMiner(n_interactions=1, random_state=0)
    trained = miner.fit_transform(X.iloc[train], y[train])
    assert miner.get_feature_names_out()[-1] in ("a&b[ots]", "b&a[ots]")
    # The training rows' column is cross-fitted: close to, but not, what new rows of the same categories get.
    again = miner.transform(X.iloc[train])
    assert not np.array_equal(trained[:, -1], again[:, -1])
    np.testing.assert_allclose(trained[:, -1], again[:, -1], atol=0.2)
    out = miner.transform(X.iloc[held_out])
    assert np.array_equal(miner.transform(X.iloc[held_out[::-1]]), out[::-1])
    assert np.array_equal(pickle.loads(pickle.dumps(miner)).transform(X.iloc[held_out]), out)
    # An unseen category gets the prior (the training target's mean), with a warning-free transform.
    unseen = X.iloc[held_out[:3]].assign(a="new")
    np.testing.assert_allclose(miner.transform(unseen)[:, -1], y[train].mean(), rtol=1e-12)


def test_a_class_target_names_its_group_columns_by_class_and_max_arity_one_keeps_single_columns():
    labels = np.array(["hi", "lo", "mid"])[(PAIR_EFFECT > 0).astype(int) + (X.noise.to_numpy() > 1.0)]
    miner = InteractionMiner(n_interactions=2, random_state=0).fit(X, labels)
    names = list(miner.get_feature_names_out()[-len(miner.new_columns_):])
    assert names and any(name.startswith(("a&b[ots:", "b&a[ots:")) for name in names)
    single = InteractionMiner(max_arity=1, random_state=0).fit(X, PAIR_EFFECT + 0.3 * RNG.standard_normal(N))
    assert all(len(members) == 1 for members in single.candidates_.members)
