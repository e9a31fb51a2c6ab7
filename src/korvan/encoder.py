"""Ordered target statistics as a scikit-learn transformer."""

from __future__ import annotations

import warnings
from numbers import Integral, Real
from typing import Any

import numpy as np
import pandas as pd
from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.utils.validation import check_is_fitted

import korvan_cpu as kcpu
from korvan import _groups, _prepare
from korvan._rules import FLOAT32_MAX, FLOAT32_SMALLEST
from korvan._sklearn import Interval, StrOptions, check_feature_names_in, fit_context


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
    rows: the training rows' encodings are then distributed as held-out rows' are.
    The folds' means and the table that ``transform`` reads are computed natively in
    double precision by one kernel, so that a fold of every row would read the table.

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

    # The ordered encodings are computed in single precision: the prior and its weight must be
    # finite there, and a weight must not round to zero.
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

    @fit_context(prefer_skip_nested_validation=True)
    def fit(self, X: Any, y: Any) -> OrderedTargetEncoder:
        self.fit_transform(X, y)
        return self

    @fit_context(prefer_skip_nested_validation=True)
    def fit_transform(self, X: Any, y: Any = None, **fit_params: Any) -> np.ndarray:
        """Learns the totals and returns the leak-free encodings of the training rows: ordered,
        or with ``cv`` cross-fitted."""
        frame = _prepare.table(self, X, reset=True)
        target = _prepare.read_target(y, len(frame), self.task)
        fold = None if self.cv is None else _prepare.folds(len(frame), int(self.cv), _prepare.seed(self.random_state),
                                                           target.codes)
        return self._fit_rows(frame, target, fold)[0]

    def _fit_rows(self, frame: pd.DataFrame, target: _prepare.Target,
                  fold: np.ndarray | None) -> tuple[np.ndarray, np.ndarray]:
        """Learns from the training rows of a checked frame; returns their encodings (cross-fitted
        by the given folds, else ordered) and their category codes (rows x columns)."""
        if target.kind == "multiclass" and self.prior is not None:
            raise ValueError(f"prior is one value, and a target of {target.n_classes} classes needs one per "
                             f"class: leave it None to take each class's frequency")
        outputs = target.values if target.is_classification else target.values[:, None]
        self.target_type_, self.classes_ = target.kind, target.classes
        priors = outputs.mean(axis=0) if self.prior is None else np.array([float(self.prior)])
        # Built before the first column: settings they refuse are refused before any work.
        # Each fit replaces its learned totals wholly, so one per output serves every column.
        seed = None if fold is not None else _prepare.seed(self.random_state)
        encoders = [] if seed is None else [
            kcpu.OTSEncoder(prior=float(prior), prior_weight=float(self.prior_weight), seed=seed,
                            n_permutations=int(self.n_permutations)) for prior in priors]
        width = outputs.shape[1]
        self.categories_, self.encodings_ = [], []
        encoded = np.empty((frame.shape[0], frame.shape[1] * width))
        codes = np.empty(frame.shape, dtype=np.int64)
        for j in range(frame.shape[1]):
            column, categories = factorized(frame.iloc[:, j])
            codes[:, j] = column
            self.categories_.append(np.asarray(categories, dtype=object))
            if fold is not None:
                encoded[:, j * width:(j + 1) * width] = self._fold_encodings(column, j, target, fold)
            for k, encoder in enumerate(encoders):
                encoded[:, j * width + k] = encoder.fit_transform(column, outputs[:, k])
            # New rows read the same smoothed means as the folds, in double precision: each
            # category's, then the prior for a category the fit never saw.
            encodings = _groups.smoothed_means(column, len(categories), outputs, float(self.prior_weight), priors)
            self.encodings_.append(encodings if target.is_classification else encodings[:, 0])
        self.prior_ = priors if target.is_classification else float(priors[0])
        return encoded, codes

    def _fold_encodings(self, codes: np.ndarray, column: int, target: _prepare.Target,
                        fold: np.ndarray) -> np.ndarray:
        """The cross-fitted encodings (rows x outputs) of the training rows' codes of a fitted column."""
        outputs = target.values if target.is_classification else target.values[:, None]
        return _groups.cross_fitted_means(codes, len(self.categories_[column]), outputs, fold,
                                          float(self.prior_weight), None if self.prior is None else float(self.prior))

    def transform(self, X: Any) -> np.ndarray:
        """Encodes rows from the totals of the training rows."""
        check_is_fitted(self, "categories_")
        frame = _prepare.table(self, X, reset=False)
        return self._encode(self._codes(frame, range(len(self.categories_))))

    def _encode(self, codes: np.ndarray, out: np.ndarray | None = None) -> np.ndarray:
        """The encodings of rows of category codes (rows x columns), written into out if given."""
        width = self.encodings_[0].shape[1] if self.encodings_[0].ndim == 2 else 1
        if out is None:
            out = np.empty((codes.shape[0], codes.shape[1] * width))
        for j, encodings in enumerate(self.encodings_):
            # An unseen category's code is that of the prior.
            out[:, j * width:(j + 1) * width] = encodings[codes[:, j]].reshape(len(codes), width)
        return out

    def _codes(self, frame: pd.DataFrame, columns: Any) -> np.ndarray:
        """Each row's category in each of the fitted columns (frame holding them in that order)
        as its position in ``categories_``, or the number of categories for one not seen in fit
        (rows x columns); warns of a column that comes back as values of another type."""
        codes, settled = self._code_rows(frame, columns)
        for j in np.flatnonzero(~settled):
            categories = self.categories_[list(columns)[j]]
            values = _prepare.category_values(frame.iloc[:, j])
            warn_if_retyped(frame.columns[j], values, categories)
        return codes

    def _code_rows(self, frame: pd.DataFrame, columns: Any) -> tuple[np.ndarray, np.ndarray]:
        """The codes of ``_codes``, and per column whether it leaves nothing to warn of: some value
        was seen in fit, or no value is present."""
        codes = np.empty(frame.shape, dtype=np.int64)
        settled = np.empty(frame.shape[1], dtype=bool)
        for j, column in enumerate(columns):
            categories = self.categories_[column]
            values = _prepare.category_values(frame.iloc[:, j])
            found = pd.Index(categories).get_indexer(values)
            present = ~pd.isna(values)
            settled[j] = not present.any() or bool((found[present] >= 0).any())
            found[found < 0] = len(categories)
            codes[:, j] = found
        return codes, settled

    def get_feature_names_out(self, input_features: Any = None) -> np.ndarray:
        check_is_fitted(self, "categories_")
        names = check_feature_names_in(self, input_features)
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


def factorized(column: pd.Series) -> tuple[np.ndarray, np.ndarray]:
    """A column's codes and its categories in order of first appearance, every kind of missing
    value one category (NaN). A categorical column is coded from its own codes, without a copy
    of its values as objects."""
    values = column if isinstance(column.dtype, pd.CategoricalDtype) else _prepare.category_values(column)
    codes, categories = pd.factorize(values, use_na_sentinel=False)
    return codes, np.asarray(categories, dtype=object)


def warn_if_retyped(name: Any, values: np.ndarray, categories: np.ndarray) -> None:
    """For a column none of whose present values was seen in fit: warns if some read as a fitted
    category (1 where fit saw "1" is another category, so every such row gets the prior)."""
    present = ~pd.isna(values)
    fitted = {str(c): c for c in categories if not pd.isna(c)}
    for value in pd.unique(values[present]):
        if str(value) in fitted:
            warnings.warn(f"column {name!r}: no value was seen in fit, but {value!r} reads as the fitted category "
                          f"{fitted[str(value)]!r}; a value of another type is another category, and every row "
                          f"gets the prior", UserWarning, stacklevel=4)
            return
