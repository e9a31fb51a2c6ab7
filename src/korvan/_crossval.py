"""Does a model get better? A linear model and a boosted one cross-validated without and with
the new columns: a ridge regression or a logistic regression, and scikit-learn's histogram
gradient boosting, on the same folds.

The folds run side by side on the threads given, each single-threaded (its miner, its linear
algebra), so that every fold computes the same bits whatever the thread count."""

from __future__ import annotations

import functools
import math
import queue
import threading
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from korvan._load import DataSet

# Rows cross-validated at most: a larger table's figures come from a seeded sample of its rows (as
# many as the search judges its picks on), precise to about 0.005 of R² and each fold's search a
# fraction of the whole run's on a large table.
MOST_ROWS = 20_000
# Seed of the boosted models: their figures are the same on every run.
BOOSTED_SEED = 0
# Steps of one fold on the progress bar: the miner's fit, its output for the held-out rows, and
# each model fitted on the raw and on the raw + new columns.
STEPS_PER_FOLD = 6
# Seconds between checks of the main thread for Ctrl-C while the folds run.
POLL = 0.1


@dataclass
class Plan:
    """What can be cross-validated: the folds (0: none, for the reason in notes) and the rows."""

    folds: int
    rows: np.ndarray
    notes: list[str] = field(default_factory=list)


@dataclass
class ModelScore:
    model: str
    raw: float
    added: float
    higher_is_better: bool

    @property
    def gain(self) -> float:
        return self.added - self.raw if self.higher_is_better else self.raw - self.added


@dataclass
class Result:
    measure: str  # what is scored on the held-out rows
    folds: int
    scores: list[ModelScore]  # the linear model's, then the boosted model's
    new_columns: list[int]  # the number each fold's miner added


def plan(data: DataSet, n_folds: int, seed: int) -> Plan:
    """The folds that every class allows and the rows to cross-validate (every row, or a seeded
    sample of MOST_ROWS that keeps every class's share and enough rows of a rare one)."""
    n = len(data.y)
    everything = np.arange(n)
    rate = min(1.0, MOST_ROWS / n)
    if data.classes is None:
        if rate == 1.0:
            return Plan(n_folds, everything)
        rows = np.sort(np.random.default_rng(seed).choice(n, MOST_ROWS, replace=False))
        return Plan(n_folds, rows, [sampled(len(rows), n)])
    labels, codes, counts = np.unique(data.y.astype(str), return_inverse=True, return_counts=True)
    labels = np.array([str(label) for label in labels], dtype=object)
    if len(labels) < 2:
        return Plan(0, everything, [f"Cross-validation skipped: the target has one class ({labels[0]!r})."])
    single = labels[counts < 2]
    if len(single):
        which = f"class {single[0]!r} has" if len(single) == 1 else \
            f"{len(single)} classes (such as {single[0]!r}) have"
        return Plan(0, everything, [f"Cross-validation skipped: {which} a single row, and every class needs at least "
                                    f"2 (one to learn from, one to test on)."])
    rarest = int(counts.argmin())
    folds = min(n_folds, int(counts[rarest]))
    notes = [] if folds == n_folds else [f"Cross-validated on {folds} folds, not {n_folds}: the rarest class, "
                                         f"{labels[rarest]!r}, has {counts[rarest]} rows, one at least in each fold."]
    if rate == 1.0:
        return Plan(folds, everything, notes)
    rng = np.random.default_rng(seed)
    rows = np.sort(np.concatenate([
        rng.choice(members, max(math.ceil(len(members) * rate), min(len(members), folds)), replace=False)
        for members in (np.flatnonzero(codes == c) for c in range(len(labels)))]))
    return Plan(folds, rows, notes + [sampled(len(rows), n)])


def sampled(count: int, n: int) -> str:
    return f"Cross-validated on a seeded sample of {count:,} of the {n:,} rows."


def linear_model(classification: bool) -> Any:
    """A linear model on standardised columns."""
    from sklearn.linear_model import LogisticRegression, Ridge
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler

    model = LogisticRegression(max_iter=1000) if classification else Ridge(alpha=1.0)
    return make_pipeline(StandardScaler(), model)


def boosted_model(classification: bool) -> Any:
    from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor

    # Early stopping on a tenth of the training rows at every size (scikit-learn's default turns it on
    # beyond 10,000 rows only): a small fold costs no more than a large one.
    return (HistGradientBoostingClassifier if classification else HistGradientBoostingRegressor)(
        early_stopping=True, random_state=BOOSTED_SEED)


def linear_pipeline(miner: Any, classification: bool) -> Any:
    """The miner, then the linear model: what each fold's linear figures equal."""
    from sklearn.pipeline import make_pipeline

    return make_pipeline(miner, *[step for _, step in linear_model(classification).steps])


def boosted_pipeline(miner: Any, classification: bool) -> Any:
    """The miner, then the boosted model: what each fold's boosted figures equal."""
    from sklearn.pipeline import make_pipeline

    return make_pipeline(miner, boosted_model(classification))


def cross_validate(data: DataSet, miner: Any, folds: Plan, seed: int, threads: int = 1,
                   progress: Any = None) -> Result:
    """Mean held-out score of each model on the rows of the plan, on the prepared columns and on
    them with the new columns: R², or for classes ROC AUC (two) or log-loss (more), on stratified
    folds. The miner is fitted once per fold, on its training rows alone; the raw model reads its
    prepared columns, which are those of a miner that adds nothing."""
    from sklearn.base import clone
    from sklearn.metrics import log_loss, r2_score, roc_auc_score
    from sklearn.model_selection import KFold, StratifiedKFold
    from threadpoolctl import threadpool_limits

    classification = data.classes is not None
    binary = data.classes is not None and len(data.classes) == 2
    features, y = data.features.iloc[folds.rows], data.y[folds.rows]
    if classification:
        splits = list(StratifiedKFold(n_splits=folds.folds, shuffle=True, random_state=seed).split(y, y.astype(str)))
    else:
        splits = list(KFold(n_splits=folds.folds, shuffle=True, random_state=seed).split(y))
    models = {"linear": linear_model, "boosted": boosted_model}
    done = threading.Lock()

    def step() -> None:
        if progress is not None:
            with done:
                progress.update(1)

    def score(model: Any, X: np.ndarray, target: np.ndarray) -> float:
        if not classification:
            return float(r2_score(target, model.predict(X)))
        probabilities = model.predict_proba(X)
        if binary:
            return float(roc_auc_score(target == model.classes_[1], probabilities[:, 1]))
        return float(log_loss(target, probabilities, labels=model.classes_))

    def fold(train: np.ndarray, test: np.ndarray) -> tuple[dict[tuple[str, str], float], int]:
        # An OpenMP thread count is the calling thread's own: the boosted model's is set here.
        with threadpool_limits(1, user_api="openmp"):
            return fold_scores(train, test)

    def fold_scores(train: np.ndarray, test: np.ndarray) -> tuple[dict[tuple[str, str], float], int]:
        fitted = clone(miner).set_params(n_jobs=1, verbose=False)
        X_train = fitted.fit_transform(features.iloc[train], y[train])
        step()
        X_test = fitted.transform(features.iloc[test])
        step()
        raw = X_train.shape[1] - len(fitted.new_columns_)
        scores = {}
        for name, make in models.items():
            for part, columns in (("raw", slice(0, raw)), ("added", slice(None))):
                model = make(classification).fit(X_train[:, columns], y[train])
                scores[name, part] = score(model, X_test[:, columns], y[test])
                step()
        return scores, len(fitted.new_columns_)

    if progress is not None:
        progress.start("cross-validation", len(splits) * STEPS_PER_FOLD, "step")
    # The linear algebra's thread count is the process's: one per fold while the folds run.
    with threadpool_limits(1, user_api="blas"):
        results = in_parallel([functools.partial(fold, train, test) for train, test in splits],
                              max(1, min(threads, len(splits))))
    # Closed once done only: a run stopped here leaves its bar where it stopped, not at its end.
    if progress is not None:
        progress.close()
    measure = "R²" if not classification else "ROC AUC" if binary else "log-loss"
    titles = {"linear": "Logistic regression" if classification else "Ridge regression",
              "boosted": "Gradient boosting"}
    return Result(measure, folds.folds,
                  [ModelScore(titles[name], float(np.mean([r[name, "raw"] for r, _ in results])),
                              float(np.mean([r[name, "added"] for r, _ in results])), measure != "log-loss")
                   for name in models],
                  [count for _, count in results])


def in_parallel(tasks: list[Callable[[], Any]], workers: int) -> list[Any]:
    """Each task's result, in order, the tasks run on `workers` threads. The threads are daemons
    and the main thread only waits on them, so Ctrl-C stops the run at once; the first error of
    a task stops the others from starting and is raised here."""
    results: list[Any] = [None] * len(tasks)
    pending: queue.SimpleQueue[int] = queue.SimpleQueue()
    for k in range(len(tasks)):
        pending.put(k)
    failures: list[BaseException] = []
    finished = threading.Semaphore(0)

    def work() -> None:
        while not failures:
            try:
                k = pending.get_nowait()
            except queue.Empty:
                break
            try:
                results[k] = tasks[k]()
            except BaseException as exc:  # handed to the main thread
                failures.append(exc)
            finished.release()

    for _ in range(min(workers, len(tasks))):
        threading.Thread(target=work, daemon=True).start()
    for _ in range(len(tasks)):
        while not finished.acquire(timeout=POLL):
            pass
        if failures:
            raise failures[0]
    return results
