"""The search for new columns that add to the raw features: products of centred columns on the
native path, and operators and interaction types drawn from the resumable pair enumerator.

Every candidate is scored against the residual of the raw features (first round, on the native
core); the best form a shortlist whose columns are bounded and picked greedily (see _gain).
"""

from __future__ import annotations

import time
from collections.abc import Collection, Iterator, Sequence
from dataclasses import dataclass

import numpy as np

import korvan_core as kc
import korvan_cpu as kcpu
from korvan import _bounds, _gain, _search
from korvan._operators import (INTERACTION_TYPES, OPERATORS, PRODUCT, IDENTITY, Recipe, adds_information,
                               column_facts, defined_on)

# Candidates of the first round that reach the greedy picking: enough that near-copies of one
# strong candidate do not crowd out the next best idea.
SHORTLIST = 128
# Interactions drawn from the pair enumerator, and columns built in numpy, per step.
BATCH = 256
# Derived values are clipped to this before they are rounded to single precision.
FLOAT32_SAFE = 1e30
# Rows on which the operator candidates are screened: evenly spaced through a larger table, so
# that the first round costs the same on a million rows; the shortlist is judged on every row.
SCREEN_ROWS = 20_000


@dataclass(frozen=True)
class NewColumn:
    """A new column as fitted on the training rows: a product of centred prepared columns
    (a combination, native path) or a recipe of operators, with its bounds."""

    key: tuple[int, ...] | Recipe
    centres: tuple[float, float]
    lower: float
    upper: float
    fill: float

    @property
    def members(self) -> tuple[int, ...]:
        return self.key.members if isinstance(self.key, Recipe) else self.key

    def name(self, names: list[str]) -> str:
        if isinstance(self.key, Recipe):
            return self.key.name(names)
        return "*".join(f"({names[k]}-mean)" for k in self.key)


def unbounded(X: np.ndarray, means: np.ndarray, keys: Sequence[tuple[int, ...] | Recipe],
              centres: Sequence[tuple[float, float]]) -> np.ndarray:
    """The columns of the keys over X's rows, before bounds (rows x keys)."""
    out = np.empty((X.shape[0], len(keys)))
    combos = [(k, key) for k, key in enumerate(keys) if not isinstance(key, Recipe)]
    if combos:
        used = sorted({j for _, combo in combos for j in combo})
        position = {j: i for i, j in enumerate(used)}
        native = kc.interaction_matrix(np.ascontiguousarray(X[:, used]),
                                       [[position[j] for j in combo] for _, combo in combos], means[used])
        for (k, _), column in zip(combos, native):
            out[:, k] = column
    for k, key in enumerate(keys):
        if isinstance(key, Recipe):
            out[:, k] = key.column(X, centres[k])
    return out


def build(X: np.ndarray, means: np.ndarray, columns: Sequence[NewColumn]) -> np.ndarray:
    """The new columns over X's rows, each within its training bounds."""
    out = unbounded(X, means, [c.key for c in columns], [c.centres for c in columns])
    return _bounds.apply(out, np.array([c.lower for c in columns]), np.array([c.upper for c in columns]),
                         np.array([c.fill for c in columns]))


def float32_ready(columns: np.ndarray) -> np.ndarray:
    return np.clip(np.nan_to_num(columns, nan=0.0, posinf=FLOAT32_SAFE, neginf=-FLOAT32_SAFE),
                   -FLOAT32_SAFE, FLOAT32_SAFE).astype(np.float32)


def recipes(X: np.ndarray, encoded: Collection[int], max_candidates: int, deadline: float) -> Iterator[list[Recipe]]:
    """Batches of operator recipes: every column under each operator alone, then the pairs of
    the resumable enumerator; those that are linear in the raw columns, undefined on the
    training values or the plain product (which the native path scores) are skipped."""
    facts = column_facts(X, encoded)
    singles = [Recipe(j, op) for j in range(X.shape[1]) for op in range(len(OPERATORS))]
    drawn = 0
    batch = [r for r in singles if adds_information(r) and defined_on(r, facts)][:max_candidates]
    drawn += len(batch)
    if batch:
        yield batch
    scheduler = kcpu.SmartScheduler(X.shape[1], len(OPERATORS), len(INTERACTION_TYPES))
    while drawn < max_candidates and time.perf_counter() < deadline:
        feature_a, feature_b, op_a, op_b, kinds = scheduler.generate_batch(BATCH)
        if not feature_a:
            return
        batch = []
        for a, b, oa, ob, kind in zip(feature_a, feature_b, op_a, op_b, kinds):
            recipe = Recipe(a, oa, b, ob, kind)
            if (kind == PRODUCT and oa == IDENTITY and ob == IDENTITY) or not adds_information(recipe):
                continue
            if defined_on(recipe, facts):
                batch.append(recipe)
        batch = batch[:max_candidates - drawn]
        drawn += len(batch)
        if batch:
            yield batch


@dataclass
class Found:
    columns: list[NewColumn]  # the picks, in pick order
    gains: list[float]  # share of the target's variance each pick adds on the training rows
    keys: list[tuple[int, ...] | Recipe]  # every candidate scored, picks first, then by first score
    scores: np.ndarray  # R² of each against the residual of the raw features
    shortlist_columns: np.ndarray  # bounded columns of the first len(shortlist) keys
    n_searched: int


def search(X: np.ndarray, y: np.ndarray, X_buffer: kc.NativeMatrixBuffer, means: np.ndarray, max_arity: int,
           k: int, threads: int, encoded: Collection[int] = (), max_candidates: int | None = None,
           budget: float | None = None, chunk: int | None = None) -> Found:
    """Scores every candidate against the residual of the raw features and picks up to k greedily."""
    deadline = time.perf_counter() + budget if budget is not None else np.inf
    limit = max_candidates if max_candidates is not None else np.iinfo(np.int64).max
    fit = _gain.ResidualFit(X, y)
    keys: list[tuple[int, ...] | Recipe] = []
    scores: list[np.ndarray] = []

    combos = [c for c in _search.enumerate_combos(X.shape[1], max_arity) if len(c) >= 2][:limit]
    keys.extend(tuple(c) for c in combos)
    scores.append(_gain.r2_against(X_buffer, fit.residual, combos, threads, chunk))
    screen = np.linspace(0, len(X) - 1, SCREEN_ROWS).astype(np.int64) if len(X) > SCREEN_ROWS else slice(None)
    X_screen, residual_screen = X[screen], fit.residual[screen]
    for batch in recipes(X, set(encoded), limit - len(keys), deadline):
        centres = [r.centres(X_screen) for r in batch]
        columns = unbounded(X_screen, means, batch, centres)
        lower, upper, fill = _bounds.learn(columns)
        columns = _bounds.apply(columns, lower, upper, fill)
        keys.extend(batch)
        scores.append(_gain.columns_r2(float32_ready(columns), residual_screen, threads))
    first = np.concatenate(scores) if scores else np.empty(0)
    first = np.nan_to_num(first, nan=-np.inf)
    order = np.lexsort((np.arange(len(first)), -first))
    shortlisted = [keys[i] for i in order[:SHORTLIST]]

    centres = [key.centres(X) if isinstance(key, Recipe) else (0.0, 0.0) for key in shortlisted]
    columns = unbounded(X, means, shortlisted, centres)
    lower, upper, fill = _bounds.learn(columns)
    columns = _bounds.apply(columns, lower, upper, fill)
    picks = _gain.greedy(fit, columns, k, len(keys), threads)

    new = [NewColumn(shortlisted[i], centres[i], float(lower[i]), float(upper[i]), float(fill[i]))
           for i in (p.index for p in picks)]
    picked = [p.index for p in picks]
    unpicked = set(range(len(shortlisted))).difference(picked)
    ranked = picked + sorted(unpicked)
    rest = order[SHORTLIST:]
    return Found(new, [p.gain for p in picks],
                 [shortlisted[i] for i in ranked] + [keys[i] for i in rest],
                 np.concatenate([first[order[:SHORTLIST]][ranked], first[rest]]),
                 columns[:, ranked], len(keys))
