"""The search for new columns that help a gradient-boosted model of the prepared features.

A boosted model of the prepared features (scikit-learn's HistGradientBoosting) gives out-of-fold
predictions on the search's rows, and the gradients and hessians of its loss there say what it
still gets wrong. Each candidate (the derived and the group ones of the linear search) is scored
natively by what one boosted step on it adds: a piecewise-constant Newton step on its quantile
bins fitted on one half of the rows and judged on the other, less what the same step on its best
member alone adds (a tree already splits on a raw feature; a monotone transform of one adds
nothing). The best candidate of each set of members is then tried in turn, and kept while a
boosted model with it, cross-validated on the search's rows, has a significantly lower held-out
loss than one without: a column a boosted model cannot use is not added, and none may be.
"""

from __future__ import annotations

import math
import time
from typing import Any

import numpy as np
from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor
from threadpoolctl import threadpool_limits

from korvan import _derive, _groups, _native
from korvan._operators import IDENTITY

# Folds of the out-of-fold predictions the gradients are taken at.
PREDICTION_FOLDS = 3
# Fewer rows leave a fold of the out-of-fold predictions with too little to fit on.
MIN_ROWS = 2 * PREDICTION_FOLDS
# Boosting rounds of every model fitted here: fixed (no early stopping), so that a fit is
# deterministic and its cost known; scikit-learn's default.
ROUNDS = 100
# Rows on which the number of columns is decided (evenly spaced through the search's rows), in
# two folds: enough to tell a useful column from noise, few enough that each try costs two fits.
SELECTION_ROWS = 10_000
# Candidates tried, at most, and consecutive failures that end the tries.
MOST_TRIES = 6
FAILURES_TO_STOP = 2
# Standard errors by which a column must lower the mean held-out loss per row (over the rows of
# both folds, and 1/sqrt(2) of that in each fold) to be added: with MOST_TRIES tries, noise passes about once in 300 searches.
SIGNIFICANCE = 2.5
# A variant of a set of members within this share of the set's best score is as good: the one of
# fewest operators is tried (bins of a·b and of sqrt(a)·b differ by noise of the halves).
VARIANT_MARGIN = 0.05
# Probabilities are kept this far from 0 and 1 (a class that a fold's training part lacks).
PROBABILITY_FLOOR = 1e-6
HESSIAN_FLOOR = 1e-6
# Bins of the predictions' recalibration, and its shrinkage in rows' worth of the mean hessian.
CALIBRATION_BINS = 32
CALIBRATION_PRIOR = 4.0
CALIBRATION_STEPS = 8
# A class margin's move per step at most: one Newton step on a confident, wrong prediction's tiny
# hessian goes far past the optimum.
MAX_MARGIN_STEP = 1.0


def model(kind: str, seed: int) -> Any:
    if kind == "continuous":
        return HistGradientBoostingRegressor(max_iter=ROUNDS, early_stopping=False, random_state=seed)
    return HistGradientBoostingClassifier(max_iter=ROUNDS, early_stopping=False, random_state=seed)


def labels(y: np.ndarray, kind: str) -> np.ndarray:
    """The target as the boosted model learns it: values, or class codes (0/1 for binary)."""
    if kind == "multiclass":
        return y.argmax(axis=1)
    return y.astype(np.int64) if kind == "binary" else y


def fit_predict(X_train: np.ndarray, y_train: np.ndarray, X_test: np.ndarray, kind: str, n_outputs: int,
                seed: int) -> np.ndarray:
    """Predictions for the test rows: values, or each class's probability (rows x classes)."""
    if kind == "continuous":
        return model(kind, seed).fit(X_train, y_train).predict(X_test)
    classes = np.unique(y_train)
    probabilities = np.zeros((len(X_test), max(n_outputs, 2)))
    if len(classes) < 2:
        probabilities[:, classes] = 1.0
    else:
        fitted = model(kind, seed).fit(X_train, y_train)
        probabilities[:, fitted.classes_] = fitted.predict_proba(X_test)
    probabilities = np.clip(probabilities, PROBABILITY_FLOOR, 1.0 - PROBABILITY_FLOOR)
    return probabilities / probabilities.sum(axis=1, keepdims=True)


def parity_folds(n: int, folds: int) -> list[np.ndarray]:
    """Each fold's rows: every folds-th row (the rows are evenly spaced through the table)."""
    return [np.arange(f, n, folds) for f in range(folds)]


def cross_predictions(X: np.ndarray, target: np.ndarray, kind: str, n_outputs: int, folds: int,
                      seed: int) -> np.ndarray:
    out = None
    for held in parity_folds(len(X), folds):
        train = np.setdiff1d(np.arange(len(X)), held)
        predicted = fit_predict(X[train], target[train], X[held], kind, n_outputs, seed)
        if out is None:
            out = np.empty((len(X),) + predicted.shape[1:])
        out[held] = predicted
    assert out is not None  # there is always a fold
    return out


def derivatives(predictions: np.ndarray, target: np.ndarray, kind: str) -> tuple[np.ndarray, np.ndarray]:
    """Gradients and hessians of the loss at the predictions (rows x outputs): squared error;
    log-loss of the positive class; per class, the softmax log-loss's diagonal."""
    if kind == "continuous":
        gradients = (predictions - target)[:, None]
        return gradients, np.ones_like(gradients)
    if kind == "binary":
        p = predictions[:, 1:2]
        return p - target[:, None], np.maximum(p * (1.0 - p), HESSIAN_FLOOR)
    indicators = np.zeros_like(predictions)
    indicators[np.arange(len(target)), target] = 1.0
    return predictions - indicators, np.maximum(predictions * (1.0 - predictions), HESSIAN_FLOOR)


def calibrated(predictions: np.ndarray, target: np.ndarray, kind: str) -> np.ndarray:
    """The predictions recalibrated on the quantile bins of each output's own prediction (in the
    margin for classes): CALIBRATION_STEPS Newton steps per bin, bounded for classes, as one step
    overshoots where an overfitted model is confidently wrong."""
    margins = predictions[:, None].copy() if kind == "continuous" else np.log(predictions)
    outputs = [1] if kind == "binary" else list(range(margins.shape[1]))
    bins = []
    for r in outputs:
        edges = np.unique(np.quantile(margins[:, r], np.linspace(0, 1, CALIBRATION_BINS + 1)[1:-1]))
        bins.append((np.searchsorted(edges, margins[:, r]), len(edges) + 1))
    # The classes' margins move together: their joint step is (K - 1) / K of the diagonal one.
    damping = 1.0 if kind != "multiclass" else (len(outputs) - 1) / len(outputs)
    current = predictions
    for _ in range(CALIBRATION_STEPS):
        gradients, hessians = derivatives(current, target, kind)
        for k, (r, (at, count)) in enumerate(zip(outputs, bins)):
            g = np.bincount(at, gradients[:, k], count)
            h = np.bincount(at, hessians[:, k], count)
            step = -damping * g / (h + CALIBRATION_PRIOR * hessians[:, k].mean())
            if kind != "continuous":
                step = np.clip(step, -MAX_MARGIN_STEP, MAX_MARGIN_STEP)
            margins[:, r] += step[at]
        current = predictions_of(margins, kind)
    return current


def predictions_of(margins: np.ndarray, kind: str) -> np.ndarray:
    """Values, or the probabilities of the classes' margins."""
    if kind == "continuous":
        return margins[:, 0].copy()
    probabilities = np.exp(margins - margins.max(axis=1, keepdims=True))
    probabilities = np.clip(probabilities / probabilities.sum(axis=1, keepdims=True), PROBABILITY_FLOOR,
                            1.0 - PROBABILITY_FLOOR)
    return probabilities / probabilities.sum(axis=1, keepdims=True)


def row_losses(predictions: np.ndarray, target: np.ndarray, kind: str) -> np.ndarray:
    """Each row's loss: squared error, or log-loss."""
    if kind == "continuous":
        return (predictions - target) ** 2
    return -np.log(predictions[np.arange(len(target)), target])


def held_out_losses(X: np.ndarray, target: np.ndarray, kind: str, n_outputs: int, seed: int) -> np.ndarray:
    return row_losses(cross_predictions(X, target, kind, n_outputs, 2, seed), target, kind)


def significant_fall(fall: np.ndarray, z: float) -> bool:
    if len(fall) < 2:
        return False
    return bool(fall.mean() > z * float(fall.std(ddof=1)) / math.sqrt(len(fall)))


def lowers_the_loss(fall: np.ndarray) -> bool:
    """Whether the fall of the rows' held-out losses is significant over both folds and in each
    (a few confidently wrong rows of one fold can make a log-loss's mean fall look significant)."""
    return significant_fall(fall, SIGNIFICANCE) and all(
        significant_fall(fall[rows], SIGNIFICANCE / math.sqrt(2.0)) for rows in parity_folds(len(fall), 2))


def select(X: np.ndarray, columns: np.ndarray, target: np.ndarray, kind: str, n_outputs: int, k: int, seed: int,
           progress: _derive.Progress) -> tuple[list[int], list[float]]:
    """The candidate columns (tried in order) that each lower the held-out loss of a boosted model
    of X and the columns kept before them significantly; with each, its share of the loss."""
    progress.start("picking", min(k, columns.shape[1]), "try")
    try:
        losses = held_out_losses(X, target, kind, n_outputs, seed)
        base = float(losses.mean())
        kept: list[int] = []
        gains: list[float] = []
        failures = 0
        for index in range(columns.shape[1]):
            if len(kept) >= k or failures >= FAILURES_TO_STOP or base <= 0:
                break
            trial = held_out_losses(np.hstack([X, columns[:, kept + [index]]]), target, kind, n_outputs, seed)
            fall = losses - trial
            progress.update(1)
            if lowers_the_loss(fall):
                kept.append(index)
                gains.append(float(fall.mean()) / base)
                losses = trial
                failures = 0
            else:
                failures += 1
    finally:
        progress.close()
    return kept, gains


def search(X: np.ndarray, y: np.ndarray, kind: str, flags: np.ndarray, max_arity: int, k: int, threads: int,
           max_candidates: int | None = None, budget: float | None = None, progress: _derive.Progress | None = None,
           client: Any = None, groups: tuple[_groups.GroupRows, list[_groups.GroupKey]] | None = None,
           seed: int = 0) -> _derive.Found:
    """As _derive.search, for a boosted model: y is the target's values, the positive class's
    indicator or one indicator per class (kind: "continuous", "binary" or "multiclass")."""
    if len(X) < MIN_ROWS:
        raise ValueError(f"model='boosted' judges columns by a boosted model's out-of-fold predictions, which "
                         f"need at least {MIN_ROWS} rows: got n_samples={len(X)}")
    deadline = time.perf_counter() + budget if budget is not None else math.inf
    limit = max_candidates if max_candidates is not None else np.iinfo(np.int64).max
    progress = progress or _derive.Silent()
    rows = _derive.evenly(len(X), _derive.PICK_ROWS)
    X_rows = X[rows]
    target = labels(y[rows], kind)
    n_outputs = y.shape[1] if y.ndim == 2 else 1
    screen_rows = _derive.evenly(len(rows), _derive.screened_row_count(len(rows), X.shape[1]))
    # The fits' threads are OpenMP's: n_jobs bounds them as it bounds the screening.
    with threadpool_limits(threads, user_api="openmp"):
        progress.start("boosting", None, "model")
        try:
            predictions = cross_predictions(X_rows, target, kind, n_outputs, PREDICTION_FOLDS, seed)
        finally:
            progress.close()
        gradients, hessians = derivatives(calibrated(predictions, target, kind), target, kind)
        gradients, hessians = gradients[screen_rows], hessians[screen_rows]
        screened = _derive.screen_candidates(X_rows[screen_rows], gradients, flags, max_arity, limit, deadline,
                                             threads, progress, client, hessians)
        keys: list[Any] = list(screened.keys)
        _, columns = _derive.fitted(X_rows, keys)
        scores, n_searched = screened.scores, screened.n_searched
        remaining = 0 if time.perf_counter() > deadline else limit - n_searched
        if groups is not None and groups[1] and remaining > 0:
            codes, group_keys = groups
            group_keys = [group_keys[i] for i in _derive.evenly(len(group_keys), remaining)]
            # What a step on a member alone adds, as the native screen takes it off its candidates.
            members = np.maximum(_native.boosted_gains(X_rows[screen_rows], gradients, hessians), 0.0)

            def boosted(chunk_columns: np.ndarray, chunk: list[_groups.GroupKey]) -> np.ndarray:
                bar = np.array([members[list(depends_on(key))].sum() for key in chunk])
                return _native.boosted_gains(chunk_columns[screen_rows], gradients, hessians) - bar

            found = _groups.screen(codes.take(rows), X_rows, None, group_keys, threads, boosted)
            keys += found.keys
            columns = np.hstack([columns, found.columns])
            scores = np.concatenate([scores, found.scores])
            n_searched += len(group_keys)
        tries = best_of_each_member_set(keys, scores)
        chosen = _derive.evenly(len(rows), SELECTION_ROWS)
        kept, gains = select(X_rows[chosen], columns[chosen][:, tries], target[chosen], kind, n_outputs, k, seed,
                             progress)
    return _derive.finished(X, keys, scores, columns, [tries[i] for i in kept], gains, rows, screen_rows, groups,
                         n_searched, progress)


def depends_on(key: _groups.GroupKey) -> tuple[int, ...]:
    """The prepared columns a group candidate's values are a function of: a share, an encoding or
    a mean are one value per category, a deviation and a rank vary with their feature too."""
    if key.statistic in (_groups.DEVIATION, _groups.RANK):
        return key.members
    return tuple(j for j in (key.group_at, key.second_at) if j is not None)


def operator_count(key: Any) -> int:
    """Operators a candidate applies to its members (a group candidate applies none)."""
    return sum(op != IDENTITY for op in (getattr(key, "op_a", IDENTITY), getattr(key, "op_b", IDENTITY)))


def best_of_each_member_set(keys: list[Any], scores: np.ndarray) -> list[int]:
    """The positions of the candidates worth trying, best first, MOST_TRIES at most: of each set
    of members that adds to what its members do alone, one variant (the others restate it to a
    tree), the one of fewest operators among those within VARIANT_MARGIN of the set's best score."""
    sets: dict[frozenset[int], list[int]] = {}
    for index in np.lexsort((np.arange(len(keys)), -scores)):
        if scores[index] > 0:
            sets.setdefault(frozenset(keys[index].members), []).append(int(index))
    chosen = []
    for variants in sets.values():
        best = scores[variants[0]]
        close = [v for v in variants if scores[v] >= best * (1.0 - VARIANT_MARGIN)]
        chosen.append((best, min(close, key=lambda v: (operator_count(keys[v]), -scores[v], v))))
    # Sets in the order of their best scores (ties: by the first variant's position).
    return [index for _, index in sorted(chosen, key=lambda c: -c[0])][:MOST_TRIES]
