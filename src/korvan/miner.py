"""The interaction search as a scikit-learn transformer."""

from __future__ import annotations

import os
import sys
from typing import Any

import numpy as np
import pandas as pd
from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.utils.validation import _check_feature_names_in, check_is_fitted

import korvan_core as kc
from korvan import _prepare, _search
from korvan.encoder import OrderedTargetEncoder


def expression(combo: tuple[int, ...], names: list[str]) -> str:
    if len(combo) == 1:
        return names[combo[0]]
    return "*".join(f"({names[k]}-mean)" for k in combo)


class InteractionMiner(TransformerMixin, BaseEstimator):
    """Adds the products of centred features that best explain the target.

    ``fit`` prepares X (numbers as they are, booleans as 0/1, missing and
    non-finite values filled with the training column's mean, strings,
    categories and the columns named in ``categorical`` target-encoded by
    :class:`OrderedTargetEncoder` as ``NAME[ots]``), scores every single feature
    and every combination of two up to ``max_arity`` features against y with
    Pearson, Spearman, mutual information and R² on the native core, and ranks
    them by R², then mutual information. ``transform`` returns the prepared
    columns followed by the ``n_interactions`` best combinations of two or more
    features, each the product of its features centred by the *training* means.
    ``fit_transform`` gives the training rows' ordered (leak-free) encodings;
    ``transform`` the encodings learned from all training rows.

    Parameters
    ----------
    n_interactions : int, default=5
        Interaction columns added; 0 returns the prepared features alone (no search).
    max_arity : int, default=2
        Largest number of features in a combination (1 to 3).
    categorical : list of column labels or positions, default=None
        Numeric columns to target-encode too.
    mi_bins : int, default=96
        Requested mutual information bins (at least 2).
    score_all : bool, default=True
        Compute all four scores of every combination. False computes what the
        choice of the interactions needs (R² of every combination of two or
        more features, mutual information where R² ties) and leaves the other
        scores NaN in ``candidates_``; the chosen columns are the same.
    n_jobs : int or None, default=None
        Scoring threads; None is 1, -1 every processor.
    random_state : int, RandomState instance or None, default=None
        Seed of the target encoding's orders; None takes a fixed seed.
    chunk_size : int or None, default=None
        Combinations per scoring call (default: up to 256, at least 8 chunks per thread).
    verbose : bool, default=False
        Show a progress bar of the scoring on the standard error stream.

    Attributes
    ----------
    candidates_ : DataFrame
        Every scored combination, best first: ``expression``, ``members`` (tuple of
        prepared column names), ``pearson``, ``spearman``, ``mutual_info``, ``r2``.
    interactions_ : list of tuple of int
        The combinations added by ``transform``, as positions of prepared columns.
    means_ : ndarray
        The training means of the prepared columns that centre the interactions
        (zeros when ``n_interactions`` is 0: nothing is centred).
    fill_values_ : ndarray
        Per input column, the training mean that replaces missing values (NaN for encoded columns).
    encoder_ : OrderedTargetEncoder or None
        The encoder of the categorical columns.
    categorical_columns_ : list of int
        Positions of the encoded columns.
    n_features_in_, feature_names_in_ : as in scikit-learn.
    """

    def __init__(self, n_interactions: int = 5, max_arity: int = 2, categorical: Any = None, mi_bins: int = 96,
                 score_all: bool = True, n_jobs: int | None = None, random_state: Any = None,
                 chunk_size: int | None = None, verbose: bool = False) -> None:
        self.n_interactions = n_interactions
        self.max_arity = max_arity
        self.categorical = categorical
        self.mi_bins = mi_bins
        self.score_all = score_all
        self.n_jobs = n_jobs
        self.random_state = random_state
        self.chunk_size = chunk_size
        self.verbose = verbose

    # ---- fitting ----

    def fit(self, X: Any, y: Any) -> InteractionMiner:
        self._fit(X, y)
        return self

    def fit_transform(self, X: Any, y: Any = None, **fit_params: Any) -> np.ndarray:
        """Fits, then returns the training rows with their ordered encodings and the interactions."""
        return self._with_interactions(self._fit(X, y))

    def _fit(self, X: Any, y: Any) -> np.ndarray:
        self._check_params()
        frame = _prepare.table(self, X, reset=True)
        values = _prepare.target(y, len(frame))
        if self.n_interactions > 0:
            _search.check_search_size(frame.shape[1], self.max_arity)
        prepared = self._fit_prepare(frame, values)
        self.means_ = np.zeros(prepared.shape[1])
        self.interactions_: list[tuple[int, ...]] = []
        self.candidates_ = pd.DataFrame({"expression": [], "members": [],
                                         **{metric: [] for metric in _search.METRICS}})
        if self.n_interactions > 0:
            X_buffer = kc.NativeMatrixBuffer(prepared)
            self.means_ = np.asarray(X_buffer.column_means(), dtype=np.float64)
            self._search(X_buffer, kc.NativeVectorBuffer(values))
        return prepared

    def _check_params(self) -> None:
        def whole(name: str, lowest: int, highest: int | None = None) -> None:
            value = getattr(self, name)
            if (not isinstance(value, (int, np.integer)) or isinstance(value, bool) or value < lowest
                    or (highest is not None and value > highest)):
                bound = f"in [{lowest}, {highest}]" if highest is not None else f"at least {lowest}"
                raise ValueError(f"{name} must be an int {bound}, got {value!r}")

        whole("n_interactions", 0)
        whole("max_arity", 1, 3)
        whole("mi_bins", 2)
        if self.chunk_size is not None:
            whole("chunk_size", 1)
        if self.n_jobs is not None and self.n_jobs != -1:
            whole("n_jobs", 1)

    def _threads(self) -> int:
        if self.n_jobs == -1:
            return os.cpu_count() or 1
        return self.n_jobs or 1

    def _fit_prepare(self, frame: pd.DataFrame, y: np.ndarray) -> np.ndarray:
        names = self._input_names()
        self.categorical_columns_ = _prepare.categorical_positions(frame, self.categorical)
        numeric = [j for j in range(frame.shape[1]) if j not in self.categorical_columns_]
        prepared = np.empty(frame.shape)
        self.fill_values_ = np.full(frame.shape[1], np.nan)
        self.fill_values_[numeric] = _prepare.fill_numeric(prepared, frame, numeric, names)
        self.encoder_ = None
        if self.categorical_columns_:
            self.encoder_ = OrderedTargetEncoder(random_state=self.random_state).set_output(transform="default")
            prepared[:, self.categorical_columns_] = self.encoder_.fit_transform(
                frame.iloc[:, self.categorical_columns_], y)
        return prepared

    def _search(self, X: kc.NativeMatrixBuffer, y: kc.NativeVectorBuffer) -> None:
        combos = _search.enumerate_combos(X.n_features, self.max_arity)
        scores = np.full((len(combos), len(_search.METRICS)), np.nan)
        bar = self._progress_bar(len(combos) if self.score_all else len(combos) - X.n_features)
        try:
            if self.score_all:
                scores[:] = self._score(X, y, combos, range(4), bar)
            else:
                # R² decides; mutual information only where R² ties within reach of the chosen.
                first = X.n_features
                r2 = self._score(X, y, combos[first:], [_search.R2], bar)[:, 0]
                scores[first:, _search.R2] = r2
                tied = _search.tied_at_head(r2, self.n_interactions)
                mutual_info = self._score(X, y, [combos[first + k] for k in tied], [_search.MUTUAL_INFO], None)
                scores[first + tied, _search.MUTUAL_INFO] = mutual_info[:, 0]
        finally:
            if bar is not None:
                bar.close()
        ranked = _search.ranking(np.nan_to_num(scores[:, _search.R2], nan=-np.inf),
                                 np.nan_to_num(scores[:, _search.MUTUAL_INFO], nan=-np.inf))
        names = self._prepared_names()
        ranked_combos = [tuple(combos[k]) for k in ranked]
        self.candidates_ = pd.DataFrame({
            "expression": [expression(combo, names) for combo in ranked_combos],
            "members": [tuple(names[j] for j in combo) for combo in ranked_combos],
            **{metric: scores[ranked, m] for m, metric in enumerate(_search.METRICS)},
        })
        self.interactions_ = [combo for combo in ranked_combos if len(combo) >= 2][:self.n_interactions]

    def _score(self, X: kc.NativeMatrixBuffer, y: kc.NativeVectorBuffer, combos: list[list[int]],
               metric_ids: Any, bar: Any) -> np.ndarray:
        return _search.score(X, y, combos, list(metric_ids), self.mi_bins, self._threads(), self.chunk_size,
                             None if bar is None else bar.update)

    def _progress_bar(self, total: int) -> Any:
        if not self.verbose:
            return None
        from tqdm import tqdm

        return tqdm(total=total, unit="combo", file=sys.stderr)

    # ---- transforming ----

    def transform(self, X: Any) -> np.ndarray:
        """X's prepared columns, then the interaction columns centred by the training means."""
        check_is_fitted(self, "means_")
        frame = _prepare.table(self, X, reset=False)
        names = self._input_names()
        numeric = [j for j in range(frame.shape[1]) if j not in self.categorical_columns_]
        prepared = np.empty(frame.shape)
        _prepare.fill_numeric(prepared, frame, numeric, names, self.fill_values_[numeric])
        if self.encoder_ is not None:
            prepared[:, self.categorical_columns_] = self.encoder_.transform(frame.iloc[:, self.categorical_columns_])
        return self._with_interactions(prepared)

    def _with_interactions(self, prepared: np.ndarray) -> np.ndarray:
        if not self.interactions_:
            return prepared
        # Only the columns that the interactions read go to the core.
        used = sorted({j for combo in self.interactions_ for j in combo})
        position = {j: k for k, j in enumerate(used)}
        combos = [[position[j] for j in combo] for combo in self.interactions_]
        columns = kc.interaction_matrix(prepared[:, used], combos, self.means_[used])
        out = np.empty((prepared.shape[0], prepared.shape[1] + len(combos)))
        out[:, :prepared.shape[1]] = prepared
        out[:, prepared.shape[1]:] = np.array(columns, dtype=np.float64).T
        return out

    # ---- names ----

    def _input_names(self) -> list[str]:
        return [str(name) for name in _check_feature_names_in(self, None)]

    def _prepared_names(self, input_features: Any = None) -> list[str]:
        encoded = set(self.categorical_columns_)
        names = _check_feature_names_in(self, input_features)
        return [f"{name}[ots]" if j in encoded else str(name) for j, name in enumerate(names)]

    def get_feature_names_out(self, input_features: Any = None) -> np.ndarray:
        check_is_fitted(self, "means_")
        names = self._prepared_names(input_features)
        return np.asarray(names + [expression(combo, names) for combo in self.interactions_], dtype=object)

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.input_tags.allow_nan = True
        tags.input_tags.string = True
        tags.input_tags.categorical = True
        tags.target_tags.required = True
        return tags
