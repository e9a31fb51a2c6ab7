"""Ordered target statistics as a scikit-learn transformer."""

from __future__ import annotations

import warnings
from numbers import Integral, Real
from typing import Any

import numpy as np
import pandas as pd
from sklearn.base import BaseEstimator, TransformerMixin, _fit_context
from sklearn.utils._param_validation import Interval, StrOptions
from sklearn.utils.validation import _check_feature_names_in, check_is_fitted

import korvan_cpu as kcpu
from korvan import _groups, _prepare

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

    With ``cv`` folds, ``fit_transform`` instead encodes the rows of each fold from
    the totals (and the prior) of the other folds, as ``transform`` encodes held-out
    rows: the training rows' encodings are then distributed as held-out rows' are
    (computed natively in double precision, in one pass over the rows).

    A classification target (see ``task``) is encoded by class frequencies: a binary
    target gives one column per input column, the frequency of the second of the
    sorted ``classes_``; a target of K > 2 classes gives K columns per input column,
    the frequency of each class, named ``NAME[CLASS]``.

    Parameters
    ----------
    prior : float or None, default=None
        The value blended into every encoding; None takes the training target's mean
        (a class's frequency). A given prior serves regression targets only.
    prior_weight : float, default=10.0
        Weight of the prior, in rows.
    n_permutations : int, default=4
        Random orders averaged by ordered ``fit_transform``.
    random_state : int, RandomState instance or None, default=None
        Seed of the orders and of the folds. None takes a fixed seed, so repeated fits agree.
    cv : int or None, default=None
        None: ``fit_transform`` gives the ordered encodings. An int of at least 2: the
        number of shuffled folds (stratified by class for classification) of the
        cross-fitted encodings.
    task : {"auto", "regression", "classification"}, default="auto"
        "auto" reads strings, booleans, categories and integers of at most 10 values (and
        at least two rows per value on average) as classes, and other numbers as a
        regression target. A classification target is refused (ValueError) when it has
        more than 100 classes or fewer than two rows per class on average, as a
        measurement or an identifier would be (each class costs an encoding per
        category column and a target to explain), or when a row has no class (None, NaN).

    Attributes
    ----------
    categories_ : list of ndarray
        The categories of each column, in order of first appearance.
    encodings_ : list of ndarray
        Per column, the encoding of each of its categories_ from the totals of the
        training rows, then the encoding of a category not seen in fit (the prior);
        for classification one column per output (categories + 1 x outputs).
    prior_ : float or ndarray
        The prior used; for classification the prior of each output.
    target_type_ : {"continuous", "binary", "multiclass"}
        The kind of target seen in fit.
    classes_ : ndarray or None
        The sorted classes of a classification target (None for regression).
    n_features_in_, feature_names_in_ : as in scikit-learn.
    """

    _parameter_constraints: dict = {
        "prior": [Interval(Real, -FLOAT32_MAX, FLOAT32_MAX, closed="both"), None],
        "prior_weight": [Interval(Real, FLOAT32_SMALLEST, FLOAT32_MAX, closed="both")],
        "n_permutations": [Interval(Integral, 1, None, closed="left")],
        "random_state": ["random_state"],
        "cv": [Interval(Integral, 2, None, closed="left"), None],
        "task": [StrOptions(set(_prepare.TASKS))],
    }

    def __init__(self, prior: float | None = None, prior_weight: float = 10.0, n_permutations: int = 4,
                 random_state: Any = None, cv: int | None = None, task: str = "auto") -> None:
        self.prior = prior
        self.prior_weight = prior_weight
        self.n_permutations = n_permutations
        self.random_state = random_state
        self.cv = cv
        self.task = task

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X: Any, y: Any) -> OrderedTargetEncoder:
        self.fit_transform(X, y)
        return self

    @_fit_context(prefer_skip_nested_validation=True)
    def fit_transform(self, X: Any, y: Any = None, **fit_params: Any) -> np.ndarray:
        """Learns the totals and returns the leak-free encodings of the training rows: ordered,
        or with ``cv`` cross-fitted."""
        frame = _prepare.table(self, X, reset=True)
        target = _prepare.read_target(y, len(frame), self.task)
        if target.kind == "multiclass" and self.prior is not None:
            raise ValueError(f"prior is one value, and a target of {target.n_classes} classes needs one per "
                             f"class: leave it None to take each class's frequency")
        outputs = target.values if target.is_classification else target.values[:, None]
        self.target_type_, self.classes_ = target.kind, target.classes
        priors = outputs.mean(axis=0) if self.prior is None else np.array([float(self.prior)])
        seed = _prepare.seed(self.random_state)
        # Built before the first column: settings they refuse are refused before any work.
        # Each fit replaces its learned totals wholly, so one per output serves every column.
        fold = None if self.cv is None else _prepare.folds(len(frame), int(self.cv), seed, target.codes)
        # Cross-fitting reads the totals alone, which one order gives as well as many.
        permutations = int(self.n_permutations) if fold is None else 1
        encoders = [self._backend(prior, seed, permutations) for prior in priors]
        width = outputs.shape[1]
        self.categories_, self.encodings_ = [], []
        encoded = np.empty((frame.shape[0], frame.shape[1] * width))
        for j in range(frame.shape[1]):
            codes, categories = pd.factorize(_prepare.category_values(frame.iloc[:, j]), use_na_sentinel=False)
            every = np.arange(len(categories) + 1)
            encodings = np.empty((len(every), width))
            if fold is not None:
                encoded[:, j * width:(j + 1) * width] = _groups.cross_fitted_means(
                    codes, len(categories), outputs, fold, float(self.prior_weight),
                    None if self.prior is None else float(self.prior))
            for k, encoder in enumerate(encoders):
                if fold is None:
                    encoded[:, j * width + k] = encoder.fit_transform(codes, outputs[:, k])
                else:
                    encoder.fit_transform(codes, outputs[:, k])
                # The learned totals are fixed from here on: each category's encoding, and
                # the prior for an id the fit never saw, looked up by transform.
                encodings[:, k] = encoder.transform(every)
            self.categories_.append(np.asarray(categories, dtype=object))
            self.encodings_.append(encodings if target.is_classification else encodings[:, 0])
        self.prior_ = priors if target.is_classification else float(priors[0])
        return encoded

    def _backend(self, prior: float, seed: int, permutations: int) -> kcpu.OTSEncoder:
        return kcpu.OTSEncoder(prior=float(prior), prior_weight=float(self.prior_weight), seed=seed,
                               n_permutations=permutations)

    def transform(self, X: Any) -> np.ndarray:
        """Encodes rows from the totals of the training rows."""
        check_is_fitted(self, "categories_")
        frame = _prepare.table(self, X, reset=False)
        width = self.encodings_[0].shape[1] if self.encodings_[0].ndim == 2 else 1
        encoded = np.empty((frame.shape[0], frame.shape[1] * width))
        codes = self._codes(frame, range(len(self.categories_)))
        for j, encodings in enumerate(self.encodings_):
            # An unseen category's code is that of the prior.
            encoded[:, j * width:(j + 1) * width] = encodings[codes[:, j]].reshape(len(codes), width)
        return encoded

    def _codes(self, frame: pd.DataFrame, columns: Any, warn: bool = True) -> np.ndarray:
        """Each row's category in each of the fitted columns (frame holding them in that order)
        as its position in ``categories_``, or the number of categories for one not seen in fit
        (rows x columns)."""
        codes = np.empty(frame.shape, dtype=np.int64)
        for j, column in enumerate(columns):
            categories = self.categories_[column]
            values = _prepare.category_values(frame.iloc[:, j])
            column = pd.Index(categories).get_indexer(values)
            if warn:
                warn_if_retyped(frame.columns[j], values, column, categories)
            column[column < 0] = len(categories)
            codes[:, j] = column
        return codes

    def get_feature_names_out(self, input_features: Any = None) -> np.ndarray:
        check_is_fitted(self, "categories_")
        names = _check_feature_names_in(self, input_features)
        if self.classes_ is None or self.target_type_ != "multiclass":
            return names
        return np.asarray([f"{name}[{c}]" for name in names for c in self.classes_], dtype=object)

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
                          f"gets the prior", UserWarning, stacklevel=4)
            return
