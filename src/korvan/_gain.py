"""Ranking candidate columns by what they add beyond the raw features.

A candidate's first score is its R² against the residual of a least-squares fit of the target
on the raw features (a ridge regression whose penalty vanishes on standardised columns). The
best of them are then picked greedily: each next pick is the candidate that best explains the
residual left by the raw features and the picks so far (by the leave-one-out error of the fit
with it), with the part that those already explain taken out of it, so that a copy of an
earlier pick adds nothing. A candidate can be picked while its gain passes a significance test
corrected for the number of candidates searched on its values, on their ranks and without the
rows where the candidate is most extreme. How many picks are kept is what minimises the
leave-one-out error of the whole fit (the raw features and the first picks), with an allowance
per pick for its being the best of many. Everything here sees the training rows alone.
"""

from __future__ import annotations

from collections.abc import Callable, Iterator
from dataclasses import dataclass
from typing import Any

import numpy as np

from korvan import _native
from korvan._interrupt import interruptible

# Relative size below which a direction of the raw features counts as already spanned.
RANK_TOLERANCE = 1e-9
# Chance, over the whole search, that one pick is noise that only fits the training rows (a
# stricter one turns away weak columns that still help a linear model of new rows).
FALSE_PICK_RATE = 0.01
# Leverage within this of 1: a row that the fit makes fit itself.
LEVERAGE_TOLERANCE = 1e-9
# Candidates whose leave-one-out errors are computed together.
LOO_BLOCK = 16
# Share of the rows, those where a column is most extreme, without which its gain must still be
# significant: a product of heavy-tailed columns can fit a few training rows and nothing else.
EXTREME_ROWS = 0.01


class ResidualFit:
    """An orthonormal basis of the intercept, the raw features and the picks so far, and the
    residual of the target on it."""

    def __init__(self, X: np.ndarray, y: np.ndarray) -> None:
        """y is one target (n,) or several (n, K), such as the indicators of a target's classes."""
        n = X.shape[0]
        columns = np.hstack([np.ones((n, 1)), X]) if X.size else np.ones((n, 1))
        scale = np.linalg.norm(columns, axis=0)
        scale[scale == 0] = 1.0
        # The decomposition of a wide table takes minutes: a signal must not wait for its end.
        u, s, _ = interruptible(np.linalg.svd, columns / scale, False)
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
        return float(self.leave_one_out_errors(np.zeros((len(self.leverage), 1)))[0])

    def leave_one_out_errors(self, directions: np.ndarray) -> np.ndarray:
        """Per unit direction orthogonal to the basis (rows x directions), the sum over the judged
        rows (and the targets) of squared leave-one-out residuals of the fit with it added (a
        judged row that a direction makes fit itself gives an infinite error)."""
        coefficients = directions.T @ self.residual
        rows = slice(None) if self.judged.all() else self.judged
        judged = directions[rows]
        with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
            room = 1.0 - self.leverage[rows, None] - judged**2
            scale = np.where(room > LEVERAGE_TOLERANCE, 1.0 / room, np.inf)
            errors = np.zeros(directions.shape[1])
            for target, coefficient in zip(self.residual[rows].T, coefficients.T):
                scaled = (target[:, None] - judged * coefficient) * scale
                errors += np.einsum("ij,ij->j", scaled, scaled)
        return errors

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
    from scipy.stats import chi2  # seconds to import: only when a search needs it

    return float(chi2.isf(FALSE_PICK_RATE / max(n_candidates, 1), 1))


def selection_allowance(n_candidates: int) -> float:
    """What a pick must lower the leave-one-out error of the fit by, in residual variances:
    twice what the best of n_candidates noise columns lowers it by, as the best of many
    candidates that each carry a little signal is flattered by more than the best of noise."""
    from scipy.stats import chi2

    return 2.0 * float(chi2.isf(1.0 / max(n_candidates, 2), 1))


@dataclass
class Pick:
    index: int  # into the shortlist
    gain: float  # share of the target's variance added on the training rows


def significant(share: np.ndarray, freedom: int, threshold: float) -> np.ndarray:
    with np.errstate(divide="ignore"):
        return (share < 1.0) & (share * freedom / np.maximum(1.0 - share, 1e-300) > threshold)


def pooled_share(column: np.ndarray, residual: np.ndarray,
                 correlation: Callable[[np.ndarray, np.ndarray], float]) -> float:
    """The share of the residuals (rows x targets) that one column explains by a correlation,
    the targets' squared correlations weighted by their residual sums."""
    weights = (residual**2).sum(axis=0)
    total = weights.sum()
    if total <= 0:
        return 0.0
    return float(sum(w * correlation(column, r) ** 2 for w, r in zip(weights / total, residual.T)))


def pearson(column: np.ndarray, target: np.ndarray) -> float:
    x, y = column - column.mean(), target - target.mean()
    scale = np.sqrt((x @ x) * (y @ y))
    return float(x @ y / scale) if scale > 0 else 0.0


def rank_pearson(column: np.ndarray, target: np.ndarray) -> float:
    return float(_native.rank_correlations(column[:, None], target)[0])


def robust(column: np.ndarray, residual: np.ndarray, freedom: int, threshold: float) -> bool:
    """Whether a column's share of the residuals is significant on their ranks and without the
    rows where the column is most extreme: a gain that a few rows of a heavy tail make is not."""
    if not significant(np.array([pooled_share(column, residual, rank_pearson)]), freedom, threshold)[0]:
        return False
    n = len(column)
    extreme = int(np.ceil(EXTREME_ROWS * n))
    kept = np.sort(np.argsort(-np.abs(column - np.median(column)), kind="stable")[extreme:])
    share = pooled_share(column[kept], residual[kept], pearson)
    return bool(significant(np.array([share]), freedom - extreme, threshold)[0])


def by_leave_one_out(fit: ResidualFit, remainder: np.ndarray, norms: np.ndarray, shares: np.ndarray,
                     candidates: np.ndarray) -> Iterator[tuple[int, np.ndarray]]:
    """The candidates with a finite leave-one-out error, least error first (ties by position),
    each with its unit direction. A candidate's error is at least its residual sum, so the errors
    are computed in blocks in the order of that bound, only as far as the order needs them."""
    # Less a margin for rounding: the bound must not pass the error it bounds.
    lower = fit.residual_sum * (1.0 - shares[candidates]) * (1.0 - 1e-9)
    order = candidates[np.argsort(lower, kind="stable")]
    bounds = np.sort(lower, kind="stable")
    errors = np.empty(0)
    positions = np.empty(0, dtype=np.int64)
    directions = np.empty((remainder.shape[0], 0))
    done = 0
    while True:
        # Every candidate not yet computed has an error of at least this.
        floor = bounds[done] if done < len(order) else np.inf
        settled = errors < floor
        if settled.any() or done == len(order):
            ranked = np.lexsort((positions, errors))
            for at in ranked:
                if not errors[at] < floor or not np.isfinite(errors[at]):
                    break
                yield int(positions[at]), directions[:, at]
                errors[at] = np.inf
            if done == len(order) or not np.isfinite(floor):
                return
        block = order[done:done + LOO_BLOCK]
        done += len(block)
        new = remainder[:, block] / norms[block]
        # An error that is not a number (a leverage-one row with a zero residual) counts as infinite.
        found = np.nan_to_num(fit.leave_one_out_errors(new), nan=np.inf)
        keep = np.isfinite(errors)
        errors = np.concatenate([errors[keep], found])
        positions = np.concatenate([positions[keep], block])
        directions = np.hstack([directions[:, keep], new])


def greedy(fit: ResidualFit, shortlist: np.ndarray, k: int, n_searched: int, progress: Any = None) -> list[Pick]:
    """Up to k shortlist columns. Each step of a greedy path takes, among the columns whose share
    of the residual is significant (in values, in ranks and without the column's most extreme
    rows), the one that lowers the leave-one-out error of the fit most (a column whose gain rests
    on a few training rows of high leverage lowers it little or raises it). The picks are the
    first m of the path, m minimising the leave-one-out error of the whole fit plus a selection
    allowance per pick (a path chosen on the training rows flatters them), so that each kept
    pick is expected to lower the error of new rows; the path ends at k picks or when no
    candidate is left that may be picked."""
    threshold = significance_threshold(n_searched)
    allowance = selection_allowance(n_searched)
    n = shortlist.shape[0]
    path: list[Pick] = []
    # The leave-one-out error of the fit after each pick of the path, allowances included.
    criteria = [fit.leave_one_out_error()]
    allowed = 0.0
    if progress is not None:
        # The path ends where no candidate may be picked, which only its last step knows.
        progress.start("picking", None, "pick")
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
            eligible = ~spent & (norms > RANK_TOLERANCE * 1e3 * sizes) & significant(shares, freedom, threshold)
            if not eligible.any():
                break
            candidates = np.flatnonzero(eligible)
            chosen = None
            for index, direction in by_leave_one_out(fit, remainder, norms, shares, candidates):
                if robust(remainder[:, index], fit.residual, freedom, threshold):
                    chosen = index, direction
                    break
                spent[index] = True
            if chosen is None:
                break
            index, direction = chosen
            path.append(Pick(index, fit.add(direction)))
            allowed += allowance * residual_sum / freedom
            criteria.append(fit.leave_one_out_error() + allowed)
            spent[index] = True
            remainder -= np.outer(direction, direction @ remainder)
            if progress is not None:
                progress.update(1)
    finally:
        if progress is not None:
            progress.close()
    return path[:int(np.argmin(criteria))]
