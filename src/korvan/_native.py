"""Every conversion between the package's arrays and the native modules.

The core scores single-precision buffers and builds derived columns from double-precision
arrays; this module turns the package's NumPy arrays and keys into what each call takes and
its results back into NumPy arrays.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Sequence
from concurrent.futures import ThreadPoolExecutor
from typing import Any

import numpy as np

import korvan_core as kc
import korvan_cpu as kcpu
from korvan._operators import Recipe
from korvan._rules import FLOAT32_SAFE

# Columns of a key row: a, op_a, b, op_b, interaction type, c (-1: none).
KEY_FIELDS = 6


def doubles(values: np.ndarray) -> np.ndarray:
    return np.ascontiguousarray(values, dtype=np.float64)


def matrix(values: np.ndarray) -> kc.NativeMatrixBuffer:
    """A (rows x columns) array as the core's buffer, each value rounded to single precision
    (a value beyond its range is refused)."""
    return kc.NativeMatrixBuffer(values)


def vector(values: np.ndarray) -> kc.NativeVectorBuffer:
    return kc.NativeVectorBuffer(values)


def enumerate_combos(n_features: int, max_arity: int) -> list[list[int]]:
    """Singles, then the pairs and triples of the window scheduler in its order."""
    combos = [[j] for j in range(n_features)]
    for arity in range(2, min(max_arity, n_features) + 1):
        scheduler = kcpu.CacheAwareScheduler(n_features, window_size=8, ops=[0], interaction_types=[0], arity=arity)
        for _window, interactions in scheduler.generate_batches():
            combos.extend(features for features, _ops, _types in interactions)
    return combos


def float32_matrix(columns: np.ndarray) -> kc.NativeMatrixBuffer:
    """A (rows x columns) array as the core's buffer; non-finite and huge values clipped."""
    clipped = np.clip(np.nan_to_num(columns, nan=0.0, posinf=FLOAT32_SAFE, neginf=-FLOAT32_SAFE),
                      -FLOAT32_SAFE, FLOAT32_SAFE)
    return kc.NativeMatrixBuffer(np.ascontiguousarray(clipped, dtype=np.float32))


def float32_vector(values: np.ndarray) -> kc.NativeVectorBuffer:
    return kc.NativeVectorBuffer(np.clip(values, -FLOAT32_SAFE, FLOAT32_SAFE).astype(np.float32))


def score_combos(X: kc.NativeMatrixBuffer, y: kc.NativeVectorBuffer, combos: Sequence[Sequence[int]],
                 metric_ids: Sequence[int], mi_bins: int, threads: int, chunk: int | None = None,
                 progress: Callable[[int], object] | None = None) -> np.ndarray:
    """Scores (combinations x metrics) in chunks that run side by side on threads.

    The scoring releases the interpreter lock, and the chunks are gathered in
    order, so the result has the bits of one call over every combination."""
    if not combos:
        return np.empty((0, len(metric_ids)))
    size = chunk or max(1, min(256, math.ceil(len(combos) / (8 * threads))))
    parts = [combos[i:i + size] for i in range(0, len(combos), size)]

    def run(part: Sequence[Sequence[int]]) -> list[list[float]]:
        return kc.score_combos_buffer(X, y, part, list(metric_ids), mi_bins)

    scores = np.empty((len(combos), len(metric_ids)))
    start = 0
    with ThreadPoolExecutor(max_workers=threads) as pool:
        for part, rows in zip(parts, pool.map(run, parts)):
            scores[start:start + len(part)] = rows
            start += len(part)
            if progress is not None:
                progress(len(part))
    return scores


def key_rows(keys: Sequence[Recipe]) -> np.ndarray:
    rows = np.full((len(keys), KEY_FIELDS), -1, dtype=np.int64)
    for k, key in enumerate(keys):
        rows[k] = (key.a, key.op_a, -1 if key.b is None else key.b, key.op_b, key.interaction,
                   -1 if key.c is None else key.c)
    return rows


def recipes(rows: np.ndarray) -> list[Recipe]:
    return [Recipe(int(a), int(op_a), None if b < 0 else int(b), int(op_b), int(kind), None if c < 0 else int(c))
            for a, op_a, b, op_b, kind, c in rows.tolist()]


def operand_facts(X: np.ndarray, encoded: Sequence[int]) -> tuple[np.ndarray, np.ndarray]:
    """The sound column means of X and the flags of each (column, operator)."""
    return kc.operand_facts(doubles(X), np.asarray(sorted(encoded), dtype=np.int64))


def learn_centres(X: np.ndarray, keys: Sequence[Recipe]) -> np.ndarray:
    return kc.learn_centres(doubles(X), key_rows(keys))


def derived_columns(X: np.ndarray, keys: Sequence[Recipe], centres: np.ndarray,
                    bounds: np.ndarray | None = None) -> np.ndarray:
    """The keys' columns over X's rows as a (rows x keys) array."""
    return kc.derived_columns(doubles(X), key_rows(keys), doubles(centres),
                              None if bounds is None else doubles(bounds)).T


def learn_bounds(columns: np.ndarray) -> np.ndarray:
    """Per column of (rows x columns): lower, upper and fill."""
    return kc.learn_bounds(doubles(columns.T))


def rank_correlations(columns: np.ndarray, target: np.ndarray) -> np.ndarray:
    return kc.rank_correlations(doubles(columns.T), doubles(target))


def boosted_gains(columns: np.ndarray, gradients: np.ndarray, hessians: np.ndarray) -> np.ndarray:
    return kc.boosted_gains(doubles(columns), doubles(gradients), doubles(hessians))


class Screen:
    """The first round's candidates scored on a sample of rows against a residual; given hessians,
    the residual holds the gradients of a boosted model's loss and the scores are boosted gains."""

    def __init__(self, X: np.ndarray, residual: np.ndarray, flags: np.ndarray,
                 hessians: np.ndarray | None = None) -> None:
        flags = np.ascontiguousarray(flags, dtype=np.uint8)
        if hessians is None:
            self.native = kc.DerivedScreen(doubles(X), doubles(residual), flags)
        else:
            self.native = kc.boosted_screen(doubles(X), doubles(residual), doubles(hessians), flags)

    def candidate_counts(self, units: np.ndarray) -> np.ndarray:
        return self.native.candidate_counts(units)

    def score(self, units: np.ndarray, first_ordinal: int, max_scored: int,
              keep: int) -> tuple[np.ndarray, np.ndarray, np.ndarray, int]:
        """The best `keep` candidates of the units: key rows, R², ordinals, and how many were scored."""
        return self.native.score(units, first_ordinal, max_scored, keep)


GROUP_FIELDS = 5


def group_rows(keys: Sequence[Any]) -> np.ndarray:
    """Group keys as the core's candidate rows: statistic, group, second, feature, output (-1: none)."""
    rows = [(k.statistic, k.group, -1 if k.second is None else k.second, -1 if k.feature is None else k.feature,
             -1 if k.output is None else k.output) for k in keys]
    return np.asarray(rows, dtype=np.int64).reshape(len(rows), GROUP_FIELDS)


def group_columns(codes: np.ndarray, levels: np.ndarray, keys: Sequence[Any], X: np.ndarray,
                  targets: np.ndarray | None, folds: np.ndarray | None, prior_weight: float = 10.0,
                  prior: float | None = None) -> np.ndarray:
    """The keys' columns over training rows (rows x keys): target means cross-fitted by the folds."""
    return kc.group_columns(codes, levels, group_rows(keys), doubles(X),
                            None if targets is None else doubles(targets),
                            None if folds is None else np.ascontiguousarray(folds, dtype=np.int32), prior_weight,
                            prior).T


def learn_group_tables(codes: np.ndarray, levels: np.ndarray, keys: Sequence[Any], X: np.ndarray,
                       targets: np.ndarray | None, prior_weight: float = 10.0,
                       priors: Sequence[float] | None = None) -> list[tuple]:
    """Per key, its table over the rows; a target mean of output k blended with priors[k] (else
    with the mean of the rows), each key learned by its own call when priors differ."""
    if priors is None:
        return kc.learn_group_tables(codes, levels, group_rows(keys), doubles(X),
                                     None if targets is None else doubles(targets), prior_weight)
    return [table for key, prior in zip(keys, priors)
            for table in kc.learn_group_tables(codes, levels, group_rows([key]), doubles(X),
                                               None if targets is None else doubles(targets), prior_weight, prior)]


def apply_group_tables(codes: np.ndarray, levels: np.ndarray, keys: Sequence[Any], X: np.ndarray,
                       tables: Sequence[tuple]) -> np.ndarray:
    """The keys' columns over new rows from their tables (rows x keys)."""
    return kc.apply_group_tables(codes, levels, group_rows(keys), doubles(X), list(tables)).T
