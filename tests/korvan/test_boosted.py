"""Mining for a gradient-boosted model (model="boosted"): planted terms that trees cannot build
cheaply are found first and alone, noise adds nothing, classes work, and the bits do not depend
on the number of threads."""

import numpy as np
import pandas as pd
import pytest

from korvan import InteractionMiner

N = 2000


def numbers(rng):
    return pd.DataFrame(rng.normal(size=(N, 4)), columns=list("abcd"))


def positives(rng):
    return pd.DataFrame({"a": rng.uniform(1, 10, N), "b": rng.uniform(1, 10, N), "c": rng.normal(size=N),
                         "d": rng.normal(size=N)})


def categories(rng):
    return pd.DataFrame({"g": rng.choice(list("pqrstu"), N), "h": rng.choice(list("vwxyz"), N),
                         "x": rng.normal(size=N), "z": rng.normal(size=N)})


def stores(rng):
    """150 stores of 20 rows each, whose latent level the target and a noisy x both follow."""
    store = rng.integers(0, 150, N)
    level = rng.normal(size=150)
    return pd.DataFrame({"store": [f"s{k}" for k in store], "x": level[store] + rng.normal(size=N),
                         "z": rng.normal(size=N), "level": level[store]})


def effects(rng, column, levels):
    return column.map(dict(zip(levels, rng.normal(size=len(levels))))).to_numpy()


# Each: the table, the target from it, the one column the search must add and the least share of
# the held-out loss it must save.
PLANTED = {
    "product": (numbers, lambda X, rng: X.a * X.b + 0.1 * rng.normal(size=N), ["(a-mean)*(b-mean)"], 0.3),
    "pair of categories": (categories, lambda X, rng: 2 * effects(rng, X.g, "pqrstu") * effects(rng, X.h, "vwxyz")
                           + 0.1 * rng.normal(size=N), ["g&h[ots]"], 0.3),
    # The stores' mean x says their level more precisely than their encoding's noisy targets do.
    "group mean": (stores, lambda X, rng: 2 * X.pop("level") + 3 * rng.normal(size=N), ["mean(x|store)"], 0.03),
}


@pytest.mark.parametrize("case", PLANTED)
def test_a_planted_term_is_found_first_and_alone(case):
    table, target, expected, least = PLANTED[case]
    rng = np.random.default_rng(0)
    X = table(rng)
    y = target(X, rng)
    miner = InteractionMiner(model="boosted", random_state=0).fit(X, y)
    assert miner.get_feature_names_out()[X.shape[1]:].tolist() == expected
    assert miner.candidates_["expression"].iloc[0] == expected[0]
    assert miner.gains_[0] > least


@pytest.mark.parametrize(("name", "target"), [
    ("binary", lambda X: (X.a > X.b).astype(int)),
    ("three classes", lambda X: np.array(["low", "mid", "high"])[np.digitize(np.log(X.a / X.b), [-0.3, 0.3])]),
])
def test_classes_get_the_ratio_of_an_oblique_boundary(name, target):
    rng = np.random.default_rng(0)
    X = positives(rng)
    miner = InteractionMiner(model="boosted", random_state=0).fit(X, target(X))
    assert [set(members) for members in miner.candidates_["members"][:len(miner.new_columns_)]] == [{"a", "b"}]
    assert miner.gains_[0] > 0.3
    assert miner.transform(X).shape == (N, 5)


@pytest.mark.parametrize("task", ["regression", "classification"])
def test_noise_adds_nothing(task):
    rng = np.random.default_rng(3)
    X = numbers(rng)
    y = rng.normal(size=N) if task == "regression" else rng.integers(0, 2, N)
    miner = InteractionMiner(model="boosted", random_state=0).fit(X, y)
    assert miner.new_columns_ == []
    assert miner.transform(X).shape == X.shape


def test_the_same_bits_on_every_thread_count():
    rng = np.random.default_rng(5)
    X = categories(rng)
    y = X.x * X.z + effects(rng, X.g, "pqrstu") * X.x + 0.3 * rng.normal(size=N)
    fits = [InteractionMiner(model="boosted", random_state=0, n_jobs=jobs).fit(X, y) for jobs in (1, 2, 3)]
    for other in fits[1:]:
        assert other.get_feature_names_out().tolist() == fits[0].get_feature_names_out().tolist()
        pd.testing.assert_frame_equal(other.candidates_, fits[0].candidates_)
        np.testing.assert_array_equal(other.transform(X), fits[0].transform(X))


def test_a_ceiling_caps_the_columns_and_zero_searches_nothing():
    rng = np.random.default_rng(0)
    X = numbers(rng)
    y = X.a * X.b + X.c * X.d + 0.1 * rng.normal(size=N)
    assert len(InteractionMiner(model="boosted", random_state=0).fit(X, y).new_columns_) == 2
    assert len(InteractionMiner(model="boosted", n_interactions=1, random_state=0).fit(X, y).new_columns_) == 1
    assert InteractionMiner(model="boosted", n_interactions=0).fit(X, y).transform(X).shape == X.shape


def test_an_unknown_model_is_refused():
    with pytest.raises(ValueError, match="model"):
        InteractionMiner(model="forest").fit(pd.DataFrame({"a": [1.0, 2.0, 3.0]}), [1.0, 2.0, 3.0])


def test_a_dask_cluster_gives_the_picks_of_one_process():
    distributed = pytest.importorskip("dask.distributed")
    rng = np.random.default_rng(12)
    X = numbers(rng)
    y = X.a * X.b + 0.1 * rng.normal(size=N)
    alone = InteractionMiner(model="boosted", n_jobs=2).fit(X, y)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=False,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        spread = InteractionMiner(model="boosted", client=client).fit(X, y)
    pd.testing.assert_frame_equal(spread.candidates_, alone.candidates_)
    np.testing.assert_array_equal(spread.transform(X), alone.transform(X))
