"""Does a model get better? A linear model cross-validated without and with the new columns:
a ridge regression for a regression target, a logistic regression for classes."""

from __future__ import annotations

import sys
from dataclasses import dataclass
from typing import Any

import numpy as np

from korvan._load import DataSet


@dataclass
class Score:
    model: str
    name: str  # what is measured on the held-out rows
    raw: float
    added: float
    higher_is_better: bool


def linear_pipeline(miner: Any, classification: bool) -> Any:
    """The miner, then a linear model on standardised columns (the miner's output is fresh: scaled in place)."""
    from sklearn.linear_model import LogisticRegression, Ridge
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler

    model = LogisticRegression(max_iter=1000) if classification else Ridge(alpha=1.0, copy_X=False)
    return make_pipeline(miner, StandardScaler(copy=False), model)


def cross_validate(data: DataSet, raw_miner: Any, added_miner: Any, n_folds: int, seed: int,
                   progress: bool) -> Score:
    """Mean held-out score of a linear model after each miner: R² of a ridge regression, or of a
    logistic regression ROC AUC for two classes and log-loss for more (stratified folds).

    Equal to cross_val_score of the two pipelines with the same folds: the miner
    learns the fill values, encodings, interactions and centring means from the
    training part of each fold alone; the held-out part only receives them."""
    from sklearn.metrics import log_loss, r2_score, roc_auc_score
    from sklearn.model_selection import KFold, StratifiedKFold
    from tqdm import tqdm

    classification = data.classes is not None
    binary = classification and len(data.classes) == 2
    if classification:
        folds = StratifiedKFold(n_splits=n_folds, shuffle=True, random_state=seed).split(data.y, data.y.astype(str))
    else:
        folds = KFold(n_splits=n_folds, shuffle=True, random_state=seed).split(data.y)
    pipelines = {"raw": linear_pipeline(raw_miner, classification), "added": linear_pipeline(added_miner, classification)}
    scores: dict[str, list[float]] = {"raw": [], "added": []}
    for train, test in tqdm(list(folds), desc="cross-validation", unit="fold", disable=not progress, file=sys.stderr):
        X_train, X_test = data.features.iloc[train], data.features.iloc[test]
        for name, pipeline in pipelines.items():
            pipeline.fit(X_train, data.y[train])
            if not classification:
                scores[name].append(float(r2_score(data.y[test], pipeline.predict(X_test))))
                continue
            probabilities = pipeline.predict_proba(X_test)
            classes = pipeline.classes_
            if binary:
                scores[name].append(float(roc_auc_score(data.y[test] == classes[1], probabilities[:, 1])))
            else:
                scores[name].append(float(log_loss(data.y[test], probabilities, labels=classes)))
        del X_train, X_test
    if not classification:
        return Score("Ridge regression", "R²", float(np.mean(scores["raw"])), float(np.mean(scores["added"])), True)
    name = "ROC AUC" if binary else "log-loss"
    return Score("Logistic regression", name, float(np.mean(scores["raw"])), float(np.mean(scores["added"])), binary)
