"""Ordered target statistics as a scikit-learn transformer."""

from __future__ import annotations

import warnings
from numbers import Integral, Real
from typing import Any

import numpy as np
import pandas as pd
from sklearn.base import BaseEstimator, TransformerMixin, _fit_context
from sklearn.utils._param_validation import Interval
from sklearn.utils.validation import _check_feature_names_in, check_is_fitted

import korvan_cpu as kcpu
from korvan import _prepare

# The encoder computes in single precision: the prior and its weight must be
# finite there, and a weight must not round to zero.
FLOAT32_MAX = float(np.finfo(np.float32).max)
FLOAT32_SMALLEST = float(np.finfo(np.float32).smallest_subnormal)

class OrderedTargetEncoder(TransformerMixin, BaseEstimator):
    """Encodes each categorical column by ordered target statistics.

    A category is any hashable value (strings, numbers, booleans); every kind of
    missing value (None, NaN, NA) is one category of its own. Each training row is
    encoded from the targets of the rows of its category that precede it in random
    orders, blended with a prior, so that no row sees its own target:
    ``fit_transform`` returns those leak-free encodings. ``transform`` encodes rows
    from the totals of all training rows; a category not seen in fit gets the prior.

    Parameters
    ----------
    prior : float or None, default=None
        The value blended into every encoding; None takes the training target's mean.
    prior_weight : float, default=10.0
        Weight of the prior, in rows.
    n_permutations : int, default=4
        Random orders averaged by ``fit_transform``.
    random_state : int, RandomState instance or None, default=None
        Seed of the orders. None takes a fixed seed, so repeated fits agree.

    Attributes
    ----------
    categories_ : list of ndarray
        The categories of each column, in order of first appearance.
    encodings_ : list of ndarray
        Per column, the encoding of each of its categories_ from the totals of the
        training rows, then the encoding of a category not seen in fit (the prior).
    prior_ : float
        The prior used.
    n_features_in_, feature_names_in_ : as in scikit-learn.
    """

    _parameter_constraints: dict = {
        "prior": [Interval(Real, -FLOAT32_MAX, FLOAT32_MAX, closed="both"), None],
        "prior_weight": [Interval(Real, FLOAT32_SMALLEST, FLOAT32_MAX, closed="both")],
        "n_permutations": [Interval(Integral, 1, None, closed="left")],
        "random_state": ["random_state"],
    }

    def __init__(self, prior: float | None = None, prior_weight: float = 10.0, n_permutations: int = 4,
                 random_state: Any = None) -> None:
        self.prior = prior
        self.prior_weight = prior_weight
        self.n_permutations = n_permutations
        self.random_state = random_state

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X: Any, y: Any) -> OrderedTargetEncoder:
        self.fit_transform(X, y)
        return self

    @_fit_context(prefer_skip_nested_validation=True)
    def fit_transform(self, X: Any, y: Any = None, **fit_params: Any) -> np.ndarray:
        """Learns the totals and returns the ordered encodings of the training rows."""
        frame = _prepare.table(self, X, reset=True)
        y = _prepare.target(y, len(frame))
        self.prior_ = float(np.mean(y)) if self.prior is None else float(self.prior)
        seed = _prepare.seed(self.random_state)
        # Built before the first column: settings it refuses are refused before any work.
        # Each fit replaces its learned totals wholly, so one serves every column.
        encoder = kcpu.OTSEncoder(prior=self.prior_, prior_weight=float(self.prior_weight), seed=seed,
                                  n_permutations=int(self.n_permutations))
        self.categories_, self.encodings_ = [], []
        encoded = np.empty(frame.shape)
        for j in range(frame.shape[1]):
            codes, categories = pd.factorize(_prepare.category_values(frame.iloc[:, j]), use_na_sentinel=False)
            encoded[:, j] = encoder.fit_transform(codes, y)
            self.categories_.append(np.asarray(categories, dtype=object))
            # The learned totals are fixed from here on: each category's encoding, and
            # the prior for an id the fit never saw, looked up by transform.
            self.encodings_.append(np.asarray(encoder.transform(np.arange(len(categories) + 1)), dtype=np.float64))
        return encoded

    def transform(self, X: Any) -> np.ndarray:
        """Encodes rows from the totals of the training rows."""
        check_is_fitted(self, "categories_")
        frame = _prepare.table(self, X, reset=False)
        encoded = np.empty(frame.shape)
        for j, (categories, encodings) in enumerate(zip(self.categories_, self.encodings_)):
            values = _prepare.category_values(frame.iloc[:, j])
            codes = pd.Index(categories).get_indexer(values)
            warn_if_retyped(frame.columns[j], values, codes, categories)
            codes[codes < 0] = len(categories)  # unseen: the prior
            encoded[:, j] = encodings[codes]
        return encoded

    def get_feature_names_out(self, input_features: Any = None) -> np.ndarray:
        check_is_fitted(self, "categories_")
        return _check_feature_names_in(self, input_features)

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.input_tags.allow_nan = True
        tags.input_tags.string = True
        tags.input_tags.categorical = True
        tags.target_tags.required = True
        return tags


def warn_if_retyped(name: Any, values: np.ndarray, codes: np.ndarray, categories: np.ndarray) -> None:
    """Warns when no value of a column was seen in fit but some read as a fitted category:
    1 where fit saw "1" is another category, so every such row gets the prior."""
    present = ~pd.isna(values)
    if not present.any() or (codes[present] >= 0).any():
        return
    fitted = {str(c): c for c in categories if not pd.isna(c)}
    for value in pd.unique(values[present]):
        if str(value) in fitted:
            warnings.warn(f"column {name!r}: no value was seen in fit, but {value!r} reads as the fitted category "
                          f"{fitted[str(value)]!r}; a value of another type is another category, and every row "
                          f"gets the prior", UserWarning, stacklevel=3)
            return
