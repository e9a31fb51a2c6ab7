"""Does a model get better? A ridge regression cross-validated without and with the new columns."""

from __future__ import annotations

import sys
from typing import Any

import numpy as np

from korvan._load import DataSet


def ridge_pipeline(miner: Any) -> Any:
    """The miner, then a ridge regression on standardised columns (the miner's output is fresh: scaled in place)."""
    from sklearn.linear_model import Ridge
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler

    return make_pipeline(miner, StandardScaler(copy=False), Ridge(alpha=1.0, copy_X=False))


def cross_validate(data: DataSet, raw_miner: Any, added_miner: Any, n_folds: int, seed: int,
                   progress: bool) -> tuple[float, float]:
    """Mean held-out R² of a ridge regression after each miner.

    Equal to cross_val_score of the two pipelines with the same folds: the miner
    learns the fill values, encodings, interactions and centring means from the
    training part of each fold alone; the held-out part only receives them."""
    from sklearn.metrics import r2_score
    from sklearn.model_selection import KFold
    from tqdm import tqdm

    folds = KFold(n_splits=n_folds, shuffle=True, random_state=seed)
    pipelines = {"raw": ridge_pipeline(raw_miner), "added": ridge_pipeline(added_miner)}
    scores: dict[str, list[float]] = {"raw": [], "added": []}
    for train, test in tqdm(list(folds.split(data.y)), desc="cross-validation", unit="fold",
                            disable=not progress, file=sys.stderr):
        X_train, X_test = data.features.iloc[train], data.features.iloc[test]
        for name, pipeline in pipelines.items():
            pipeline.fit(X_train, data.y[train])
            scores[name].append(float(r2_score(data.y[test], pipeline.predict(X_test))))
        del X_train, X_test
    return float(np.mean(scores["raw"])), float(np.mean(scores["added"]))
