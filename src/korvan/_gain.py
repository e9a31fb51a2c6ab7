"""Ranking candidate columns by what they add beyond the raw features.

A candidate's first score is its R² against the residual of a least-squares fit of the target
on the raw features (a ridge regression whose penalty vanishes on standardised columns). The
best of them are then picked greedily: each next pick is the candidate that explains most of
the residual left by the raw features and the picks so far, with the part that those already
explain taken out of it, so that a copy of an earlier pick adds nothing. A pick is kept only
while its gain passes a significance test corrected for the number of candidates searched, on
the values and on their ranks, and
lowers the leave-one-out error of the fit by a clear margin. Everything here sees the training
rows alone.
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
FALSE_PICK_RATE = 0.0001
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

    @property
    def leverage(self) -> np.ndarray:
        return (self.basis**2).sum(axis=1)

    def leave_one_out_error(self) -> float:
        return float(leave_one_out_error(self.residual[:, None], self.leverage[:, None])[0])

    def add(self, column: np.ndarray) -> float:
        """Adds a column; returns the share of the target's variance that it explains beyond the basis."""
        direction = self.orthogonal(column[:, None])[:, 0]
        norm = np.linalg.norm(direction)
        if norm <= RANK_TOLERANCE * max(float(np.linalg.norm(column)), 1.0):
            return 0.0
        direction /= norm
        before = float(self.residual @ self.residual)
        self.residual = self.residual - direction * (direction @ self.residual)
        self.basis = np.hstack([self.basis, direction[:, None]])
        return (before - float(self.residual @ self.residual)) / self.total if self.total > 0 else 0.0


def leave_one_out_error(residuals: np.ndarray, leverage: np.ndarray) -> np.ndarray:
    """Per column, the sum of squared leave-one-out residuals of a least-squares fit, from its
    residuals and the leverage of each row (a row of leverage 1 fits itself: an infinite error)."""
    with np.errstate(divide="ignore", invalid="ignore"):
        loo = residuals / (1.0 - leverage)
    loo[~np.isfinite(loo)] = np.inf
    loo[(1.0 - leverage) <= 1e-9 * np.ones_like(loo)] = np.inf
    return (loo**2).sum(axis=0)


def r2_against(X: kc.NativeMatrixBuffer, target: np.ndarray, combos: Sequence[Sequence[int]], threads: int,
               chunk: int | None = None, metric: int = _search.R2) -> np.ndarray:
    """R² (or another metric) of each combination's column of X against the target, on the native core."""
    if not combos:
        return np.empty(0)
    y = kc.NativeVectorBuffer(target.astype(np.float32))
    return _search.score(X, y, combos, [metric], 2, threads, chunk)[:, 0]


def columns_r2(columns: np.ndarray, target: np.ndarray, threads: int, metric: int = _search.R2) -> np.ndarray:
    """R² (or another metric) of each column of (rows x columns) against the target."""
    if columns.shape[1] == 0:
        return np.empty(0)
    buffer = kc.NativeMatrixBuffer(np.ascontiguousarray(columns, dtype=np.float32))
    return r2_against(buffer, target, [[k] for k in range(columns.shape[1])], threads, metric=metric)


def significance_threshold(n_candidates: int) -> float:
    """The F statistic (one added column) that noise passes with probability
    FALSE_PICK_RATE over n_candidates tries."""
    return float(chi2.isf(FALSE_PICK_RATE / max(n_candidates, 1), 1))


@dataclass
class Pick:
    index: int  # into the shortlist
    gain: float  # share of the target's variance added on the training rows


def greedy(fit: ResidualFit, shortlist: np.ndarray, k: int, n_searched: int, threads: int) -> list[Pick]:
    """Up to k shortlist columns. Each step takes, among the columns whose share of the residual
    is significant (in values and in ranks) and adds at least MIN_GAIN of the target's variance, the one that lowers the
    leave-one-out error of the fit most (a column whose gain rests on a few training rows of
    high leverage lowers it little or raises it), and stops when none lowers it by MIN_GAIN and
    by more than the best of as many noise columns would."""
    threshold = significance_threshold(n_searched)
    n = shortlist.shape[0]
    picks: list[Pick] = []
    for _ in range(min(k, shortlist.shape[1])):
        freedom = n - fit.rank - 1
        if freedom <= 0 or fit.total <= 0:
            break
        # R² of the part not yet explained against the residual is the exact share each adds.
        remainder = fit.orthogonal(shortlist)
        norms = np.linalg.norm(remainder, axis=0)
        shares = columns_r2(remainder, fit.residual, threads)
        # The same test on ranks: a gain that a few extreme rows make is not significant there.
        rank_shares = columns_r2(remainder, fit.residual, threads, _search.SPEARMAN) ** 2
        residual_sum = float(fit.residual @ fit.residual)
        eligible = ((norms > 1e-6 * np.linalg.norm(shortlist, axis=0)) & (shares < 1.0) & (rank_shares < 1.0)
                    & (shares * freedom / np.maximum(1.0 - shares, 1e-300) > threshold)
                    & (rank_shares * freedom / np.maximum(1.0 - rank_shares, 1e-300) > threshold)
                    & (shares * residual_sum / fit.total >= MIN_GAIN))
        eligible[[p.index for p in picks]] = False
        if not eligible.any():
            break
        candidates = np.flatnonzero(eligible)
        directions = remainder[:, candidates] / norms[candidates]
        residuals = fit.residual[:, None] - directions * (directions.T @ fit.residual)
        loo_gain = (fit.leave_one_out_error() - leave_one_out_error(residuals, fit.leverage[:, None]
                                                                      + directions**2)) / fit.total
        best = int(np.argmax(loo_gain))
        # The best of m noise columns lowers the error by about 2 ln(m) / n of the residual, and
        # the pick is the best of every candidate searched: its leave-one-out gain must clear that.
        chance = residual_sum / fit.total * 2.0 * np.log(max(n_searched, 2)) / n
        if not loo_gain[best] >= max(MIN_GAIN, chance):
            break
        index = int(candidates[best])
        picks.append(Pick(index, fit.add(shortlist[:, index])))
    return picks
