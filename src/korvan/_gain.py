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

from dataclasses import dataclass
from typing import Any

import numpy as np
from scipy.stats import chi2

from korvan import _native

# Relative size below which a direction of the raw features counts as already spanned.
RANK_TOLERANCE = 1e-9
# Chance, over the whole search, that one pick is noise that only fits the training rows.
FALSE_PICK_RATE = 0.0001
# Leverage within this of 1: a row that the fit makes fit itself.
LEVERAGE_TOLERANCE = 1e-9
# Least share of the target's variance that a pick adds: below it, a column is more likely to
# give a tree model one more split to overfit than to help any model.
MIN_GAIN = 0.002


class ResidualFit:
    """An orthonormal basis of the intercept, the raw features and the picks so far, and the
    residual of the target on it."""

    def __init__(self, X: np.ndarray, y: np.ndarray) -> None:
        """y is one target (n,) or several (n, K), such as the indicators of a target's classes."""
        n = X.shape[0]
        columns = np.hstack([np.ones((n, 1)), X]) if X.size else np.ones((n, 1))
        scale = np.linalg.norm(columns, axis=0)
        scale[scale == 0] = 1.0
        u, s, _ = np.linalg.svd(columns / scale, full_matrices=False)
        self.basis = u[:, s > RANK_TOLERANCE * s[0]]
        targets = y.astype(np.float64).reshape(n, -1)
        # The residuals, one column per target.
        self.residual = self.orthogonal(targets)
        self.leverage = (self.basis**2).sum(axis=1)
        # A row that the raw features fit exactly (leverage 1) has no leave-one-out residual in
        # any model, and every model fits it: it is left out of every leave-one-out error and of
        # the variance that gains are shares of.
        self.judged = self.leverage < 1.0 - LEVERAGE_TOLERANCE
        judged = targets[self.judged]
        self.total = float(((judged - judged.mean(axis=0)) ** 2).sum()) if judged.size else 0.0

    def project_out(self, columns: np.ndarray) -> np.ndarray:
        """The columns less their projection on the basis, in one pass: close enough for columns
        that a pick must leave at least 1e-6 of."""
        return columns - self.basis @ (self.basis.T @ columns)

    def orthogonal(self, columns: np.ndarray) -> np.ndarray:
        """The columns less their projection on the basis (twice, to keep them orthogonal in floating point)."""
        return self.project_out(self.project_out(columns))

    @property
    def rank(self) -> int:
        return self.basis.shape[1]

    @property
    def residual_sum(self) -> float:
        return float((self.residual**2).sum())

    def leave_one_out_error(self) -> float:
        return float(self.leave_one_out_errors(self.residual[:, None, :], self.leverage[:, None])[0])

    def leave_one_out_errors(self, residuals: np.ndarray, leverage: np.ndarray) -> np.ndarray:
        """Per column, the sum over the judged rows (and the targets) of squared leave-one-out
        residuals of a least-squares fit, from its residuals (rows x columns x targets) and the
        leverage of each row (rows x columns; a judged row that a column makes fit itself gives an
        infinite error)."""
        residuals, leverage = residuals[self.judged], leverage[self.judged]
        with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
            scale = 1.0 / (1.0 - leverage)
            scale[(1.0 - leverage) <= LEVERAGE_TOLERANCE] = np.inf
            return ((residuals * scale[:, :, None]) ** 2).sum(axis=(0, 2))

    def add(self, direction: np.ndarray) -> float:
        """Adds a unit direction orthogonal to the basis; returns the share of the targets'
        variance that it explains."""
        before = self.residual_sum
        self.residual = self.residual - np.outer(direction, direction @ self.residual)
        self.basis = np.hstack([self.basis, direction[:, None]])
        self.leverage = self.leverage + direction**2
        return (before - self.residual_sum) / self.total if self.total > 0 else 0.0


def significance_threshold(n_candidates: int) -> float:
    """The F statistic (one added column) that noise passes with probability
    FALSE_PICK_RATE over n_candidates tries."""
    return float(chi2.isf(FALSE_PICK_RATE / max(n_candidates, 1), 1))


@dataclass
class Pick:
    index: int  # into the shortlist
    gain: float  # share of the target's variance added on the training rows


def significant(share: np.ndarray, freedom: int, threshold: float) -> np.ndarray:
    with np.errstate(divide="ignore"):
        return (share < 1.0) & (share * freedom / np.maximum(1.0 - share, 1e-300) > threshold)


def greedy(fit: ResidualFit, shortlist: np.ndarray, k: int, n_searched: int, progress: Any = None) -> list[Pick]:
    """Up to k shortlist columns. Each step takes, among the columns whose share of the residual
    is significant (in values and in ranks) and adds at least MIN_GAIN of the target's variance,
    the one that lowers the leave-one-out error of the fit most (a column whose gain rests on a
    few training rows of high leverage lowers it little or raises it), and stops when none lowers
    it by MIN_GAIN and by more than the best of as many noise columns would."""
    threshold = significance_threshold(n_searched)
    n = shortlist.shape[0]
    picks: list[Pick] = []
    if progress is not None:
        progress.start("picking", min(k, shortlist.shape[1]), "pick")
    # The part of each column that the basis does not explain; kept up to date pick by pick.
    remainder = fit.project_out(shortlist)
    sizes = np.linalg.norm(shortlist, axis=0)
    spent = np.zeros(shortlist.shape[1], dtype=bool)
    try:
        for _ in range(min(k, shortlist.shape[1])):
            freedom = n - fit.rank - 1
            if freedom <= 0 or fit.total <= 0:
                break
            norms = np.linalg.norm(remainder, axis=0)
            residual_sum = fit.residual_sum
            # The squared correlation of the part not yet explained with the residuals is the
            # exact share of them that each adds (both are orthogonal to the intercept).
            with np.errstate(divide="ignore", invalid="ignore"):
                shares = np.nan_to_num(((remainder.T @ fit.residual) ** 2).sum(axis=1) / (norms**2 * residual_sum))
            eligible = (~spent & (norms > RANK_TOLERANCE * 1e3 * sizes) & significant(shares, freedom, threshold)
                        & (shares * residual_sum / fit.total >= MIN_GAIN))
            if not eligible.any():
                break
            candidates = np.flatnonzero(eligible)
            directions = remainder[:, candidates] / norms[candidates]
            residuals = fit.residual[:, None, :] - directions[:, :, None] * (directions.T @ fit.residual)[None]
            loo_gain = (fit.leave_one_out_error() - fit.leave_one_out_errors(
                residuals, fit.leverage[:, None] + directions**2)) / fit.total
            loo_gain = np.nan_to_num(loo_gain, nan=-np.inf)
            # The best of m noise columns lowers the error by about 2 ln(m) / n of the residual,
            # and the pick is the best of every candidate searched: its leave-one-out gain must clear that.
            least = max(MIN_GAIN, residual_sum / fit.total * 2.0 * np.log(max(n_searched, 2)) / n)
            chosen = None
            # The same test on ranks, for the best first: a gain that a few extreme rows make is
            # not significant there (several targets: their squared rank correlations weighted by
            # the targets' residual sums).
            weights = (fit.residual**2).sum(axis=0) / residual_sum
            for position in np.argsort(-loo_gain, kind="stable"):
                if not loo_gain[position] >= least:
                    break
                column = remainder[:, candidates[position]]
                rank_share = sum(w * _native.rank_correlations(column[:, None], r)[0] ** 2
                                 for w, r in zip(weights, fit.residual.T))
                if significant(np.array([rank_share]), freedom, threshold)[0]:
                    chosen = position
                    break
                spent[candidates[position]] = True
            if chosen is None:
                break
            index = int(candidates[chosen])
            direction = directions[:, chosen]
            picks.append(Pick(index, fit.add(direction)))
            spent[index] = True
            remainder -= np.outer(direction, direction @ remainder)
            if progress is not None:
                progress.update(1)
    finally:
        if progress is not None:
            progress.close()
    return picks
