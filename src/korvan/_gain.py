"""Ranking candidate columns by what they add beyond the raw features.

A candidate's first score is its R² against the residual of a least-squares fit of the target
on the raw features (a ridge regression whose penalty vanishes on standardised columns). The
best of them are then picked greedily: each next pick is the candidate that explains most of
the residual left by the raw features and the picks so far, with the part that those already
explain taken out of it, so that a copy of an earlier pick adds nothing. A pick is kept only
while its gain passes a significance test corrected for the number of candidates searched.
Everything here sees the training rows alone.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np
from scipy.stats import chi2

import korvan_core as kc
from korvan import _search

# Relative size below which a direction of the raw features counts as already spanned.
RANK_TOLERANCE = 1e-9
# Chance, over the whole search, that one pick is noise that only fits the training rows.
FALSE_PICK_RATE = 0.01
# Least share of the target's variance that a pick adds: below it, a column is more likely to
# give a tree model one more split to overfit than to help any model.
MIN_GAIN = 0.002


class ResidualFit:
    """An orthonormal basis of the intercept, the raw features and the picks so far, and the
    residual of the target on it."""

    def __init__(self, X: np.ndarray, y: np.ndarray) -> None:
        n = X.shape[0]
        columns = np.hstack([np.ones((n, 1)), X]) if X.size else np.ones((n, 1))
        scale = np.linalg.norm(columns, axis=0)
        scale[scale == 0] = 1.0
        u, s, _ = np.linalg.svd(columns / scale, full_matrices=False)
        self.basis = u[:, s > RANK_TOLERANCE * s[0]]
        self.residual = self.orthogonal(y.astype(np.float64)[:, None])[:, 0]
        self.total = float(((y - y.mean()) ** 2).sum())

    def orthogonal(self, columns: np.ndarray) -> np.ndarray:
        """The columns less their projection on the basis (twice, to keep them orthogonal in floating point)."""
        out = columns - self.basis @ (self.basis.T @ columns)
        return out - self.basis @ (self.basis.T @ out)

    @property
    def rank(self) -> int:
        return self.basis.shape[1]

    def add(self, column: np.ndarray) -> float:
        """Adds a column; returns the share of the target's variance that it explains beyond the basis."""
        direction = self.orthogonal(column[:, None])[:, 0]
        norm = np.linalg.norm(direction)
        if norm <= RANK_TOLERANCE * max(np.linalg.norm(column), 1.0):
            return 0.0
        direction /= norm
        before = float(self.residual @ self.residual)
        self.residual = self.residual - direction * (direction @ self.residual)
        self.basis = np.hstack([self.basis, direction[:, None]])
        return (before - float(self.residual @ self.residual)) / self.total if self.total > 0 else 0.0


def r2_against(X: kc.NativeMatrixBuffer, target: np.ndarray, combos: Sequence[Sequence[int]], threads: int,
               chunk: int | None = None) -> np.ndarray:
    """R² of each combination's column of X against the target, on the native core."""
    if not combos:
        return np.empty(0)
    y = kc.NativeVectorBuffer(target.astype(np.float32))
    return _search.score(X, y, combos, [_search.R2], 2, threads, chunk)[:, 0]


def columns_r2(columns: np.ndarray, target: np.ndarray, threads: int) -> np.ndarray:
    """R² of each column of (rows x columns) against the target."""
    if columns.shape[1] == 0:
        return np.empty(0)
    buffer = kc.NativeMatrixBuffer(np.ascontiguousarray(columns, dtype=np.float32))
    return r2_against(buffer, target, [[k] for k in range(columns.shape[1])], threads)


def significance_threshold(n_candidates: int) -> float:
    """The F statistic (one added column) that noise passes with probability
    FALSE_PICK_RATE over n_candidates tries."""
    return float(chi2.isf(FALSE_PICK_RATE / max(n_candidates, 1), 1))


@dataclass
class Pick:
    index: int  # into the shortlist
    gain: float  # share of the target's variance added on the training rows


def greedy(fit: ResidualFit, shortlist: np.ndarray, k: int, n_searched: int, threads: int) -> list[Pick]:
    """Up to k shortlist columns, each the one that explains most of the residual left by
    the basis and the picks before it, while its gain is significant."""
    threshold = significance_threshold(n_searched)
    n = shortlist.shape[0]
    picks: list[Pick] = []
    chosen: set[int] = set()
    for _ in range(min(k, shortlist.shape[1])):
        # R² of the part not yet explained against the residual is the exact share each adds.
        remainder = fit.orthogonal(shortlist)
        shares = columns_r2(remainder, fit.residual, threads)
        spanned = np.linalg.norm(remainder, axis=0) <= 1e-6 * np.maximum(np.linalg.norm(shortlist, axis=0), 1e-300)
        shares[spanned] = -np.inf
        shares[list(chosen)] = -np.inf
        best = int(np.argmax(shares))
        share = float(shares[best])
        freedom = n - fit.rank - 1
        if not np.isfinite(share) or freedom <= 0 or share >= 1.0 or share * freedom / (1.0 - share) <= threshold:
            break
        if share * float(fit.residual @ fit.residual) / fit.total < MIN_GAIN:
            break
        gain = fit.add(shortlist[:, best])
        picks.append(Pick(best, gain))
        chosen.add(best)
    return picks
