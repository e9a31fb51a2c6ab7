"""From a table (DataFrame or array) to the numeric matrix that the native layer reads."""

from __future__ import annotations

from collections.abc import Collection, Iterable, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import pandas as pd
from sklearn.utils import check_random_state
from sklearn.utils.validation import check_array

from korvan import _dates
from korvan._rules import DEFAULT_SEED, FLOAT32_LIMIT
from korvan._sklearn import validate_data

TASKS = ("auto", "regression", "classification")
# Rows of a table converted to float64 at a time.
FILL_ROWS = 65_536
# Integer targets with at most this many distinct values read as classes; more read as a
# measurement (a count, a price in whole units).
MAX_INTEGER_CLASSES = 10
# A classification target of more classes than this, or of fewer than two rows per class on
# average, is a measurement or an identifier: each class costs an encoded column per category
# column and an indicator to explain, so such a target would run for hours to learn nothing.
MAX_CLASSES = 100
# What a value of a column or target that holds several values reads as (Parquet lists, structs
# and maps, arrays): no number, string, date or category.
NESTED = (list, tuple, dict, set, frozenset, np.ndarray)
# The kinds pandas infers for object values that are never nested.
FLAT_KINDS = {"string", "bytes", "integer", "floating", "decimal", "complex", "boolean", "datetime64", "datetime",
              "date", "timedelta64", "timedelta", "time", "period", "interval", "categorical", "empty"}


def table(estimator: Any, X: Any, reset: bool) -> pd.DataFrame:
    """X as a DataFrame of its columns, checked for shape and for the features seen in fit."""
    if isinstance(X, pd.DataFrame):
        validate_data(estimator, X, reset=reset, skip_check_array=True)
        if X.shape[0] == 0 or X.shape[1] == 0:
            raise ValueError(f"Found array with shape {X.shape}: at least one sample and one feature are required")
        check_flat(X)
        return X
    array = check_array(X, dtype=None, ensure_all_finite=False, input_name="X")
    validate_data(estimator, array, reset=reset, skip_check_array=True)
    frame = pd.DataFrame(array, copy=False)
    check_flat(frame)
    return frame


def check_flat(frame: pd.DataFrame, what: Sequence[str] | None = None) -> None:
    """Refuses a column whose values hold several values each (lists, mappings, arrays): a
    feature is one number, string, date or category per row.

    `what` names each column (default: "column 'LABEL'")."""
    for j in range(frame.shape[1]):
        column = frame.iloc[:, j]
        value = nested_value(column)
        if value is not None:
            name = f"column '{frame.columns[j]}'" if what is None else what[j]
            raise ValueError(f"{name} holds {nested_kind(value)} such as {short_repr(value)}: a feature holds one "
                             f"number, string, date or category per row")


def nested_value(values: pd.Series | np.ndarray) -> Any:
    """The first value that holds several values, or None; for an Arrow column of nested
    type, its first value."""
    dtype = values.dtype
    if isinstance(dtype, pd.ArrowDtype):
        import pyarrow

        if pyarrow.types.is_nested(dtype.pyarrow_dtype):
            present = pd.Series(values).dropna()
            return present.iloc[0] if len(present) else []
        return None
    # A dtype equals `object` when it holds Python objects: an equality, not a type check.
    if dtype != object or pd.api.types.infer_dtype(values, skipna=True) in FLAT_KINDS:  # noqa: E721
        return None
    return next((value for value in values if isinstance(value, NESTED)), None)


def nested_kind(value: Any) -> str:
    return "mappings" if isinstance(value, dict) else "arrays" if isinstance(value, np.ndarray) else "lists"


def short_repr(value: Any) -> str:
    text = repr(value.tolist() if isinstance(value, np.ndarray) else value)
    return text if len(text) <= 40 else text[:37] + "..."


def target(y: Any, n_samples: int) -> np.ndarray:
    """A finite target in single-precision range, one value per sample."""
    if y is None:
        raise ValueError("requires y to be passed, but the target y is None")
    values = check_array(y, ensure_2d=False, dtype=np.float64, input_name="y")
    if values.ndim == 2 and values.shape[1] == 1:
        values = values.ravel()
    if values.ndim != 1:
        raise ValueError(f"y must be one-dimensional, got shape {np.shape(y)}")
    if len(values) != n_samples:
        raise ValueError(f"X has {n_samples} samples but y has {len(values)}")
    check_range(values, "the target")
    return values


@dataclass
class Target:
    """A target as the estimators learn from it: a regression target's values, or a
    classification target's classes and the 0/1 indicator of each row's class."""

    values: np.ndarray  # regression: one float per row; classification: rows x outputs indicators
    classes: np.ndarray | None = None  # sorted; None for regression
    codes: np.ndarray | None = None  # each row's class, as a position in classes

    @property
    def is_classification(self) -> bool:
        return self.classes is not None

    @property
    def n_classes(self) -> int:
        return 0 if self.classes is None else len(self.classes)

    @property
    def kind(self) -> str:
        if self.classes is None:
            return "continuous"
        return "binary" if len(self.classes) == 2 else "multiclass"

    @property
    def search_values(self) -> np.ndarray:
        """What the search explains: the target, the positive class's indicator, or one
        indicator column per class."""
        return self.values[:, 0] if self.kind == "binary" else self.values


def read_target(y: Any, n_samples: int, task: str) -> Target:
    """y as a regression target or as classes, by task; "auto" takes labels that are not numbers
    (strings, booleans, categories) and integers of at most MAX_INTEGER_CLASSES values, at least
    two rows per value, as classes. Classes are refused beyond MAX_CLASSES or below two rows per
    class on average."""
    if y is None:
        raise ValueError("requires y to be passed, but the target y is None")
    labels = label_values(y)
    nested = None if labels is None else nested_value(labels)
    if nested is not None:
        raise ValueError(f"the target holds {nested_kind(nested)} such as {short_repr(nested)}: a target holds one "
                         f"number or label per row")
    if task == "regression" and labels is not None and not numeric_labels(labels):
        example = next(v for v in labels if not pd.isna(v))
        raise ValueError(f"task='regression' needs a numeric target, got labels such as {example!r}")
    if labels is None or task == "regression" or (task == "auto" and not reads_as_classes(labels)):
        return Target(target(y, n_samples))
    if len(labels) != n_samples:
        raise ValueError(f"X has {n_samples} samples but y has {len(labels)}")
    missing = pd.isna(labels)
    if missing.any():
        raise ValueError(f"the target has {int(missing.sum())} missing value(s): classification needs the class "
                         f"of every row")
    try:
        classes, codes = np.unique(labels, return_inverse=True)
    except TypeError:
        raise ValueError("the target mixes labels of different types (numbers and strings): "
                         "classes must be of one type") from None
    if len(classes) < 2:
        raise ValueError(f"the target has one class ({classes[0]!r}): classification needs at least two")
    if len(classes) > MAX_CLASSES:
        raise ValueError(f"the target has {len(classes):,} classes: classification takes at most {MAX_CLASSES} "
                         f"(a target of more values is a measurement, task='regression', or an identifier)")
    if 2 * len(classes) > n_samples:
        raise ValueError(f"the target has {len(classes):,} classes in {n_samples:,} rows: classification needs at "
                         f"least two rows per class on average")
    if len(classes) == 2:
        return Target((codes == 1).astype(np.float64)[:, None], classes, codes)
    indicators = np.zeros((len(codes), len(classes)))
    indicators[np.arange(len(codes)), codes] = 1.0
    return Target(indicators, classes, codes)


def label_values(y: Any) -> np.ndarray | None:
    """A one-column target's values as they are (objects for anything but plain numbers and
    booleans), or None for what is not one column (the numeric reading refuses it)."""
    if isinstance(y, pd.DataFrame):
        if y.shape[1] != 1:
            return None
        y = y.iloc[:, 0]
    if isinstance(y, pd.Series):
        if isinstance(y.dtype, pd.CategoricalDtype) or not isinstance(y.dtype, np.dtype):
            return y.to_numpy(dtype=object)
        return y.to_numpy()
    try:
        values = np.asarray(y)
    except ValueError:  # ragged: rows of several values each, which read_target refuses by name
        values = np.asarray(y, dtype=object)
    if values.ndim == 2 and values.shape[1] == 1:
        values = values.ravel()
    return values if values.ndim == 1 else None


def numeric_labels(labels: np.ndarray) -> bool:
    """Labels that a regression reads as numbers (booleans as 0/1)."""
    if labels.dtype.kind in "biuf":
        return True
    return labels.dtype == object and pd.api.types.infer_dtype(labels, skipna=True) in {
        "integer", "floating", "mixed-integer-float", "decimal", "boolean", "empty"}


def reads_as_classes(labels: np.ndarray) -> bool:
    if labels.dtype.kind == "f" or (labels.dtype == object and pd.api.types.infer_dtype(labels, skipna=True) in {
            "floating", "mixed-integer-float", "decimal", "empty"}):
        return False
    if labels.dtype.kind in "iu" or (labels.dtype == object and pd.api.types.infer_dtype(labels, skipna=True)
                                     == "integer"):
        n_values = len(pd.unique(labels))
        return n_values <= MAX_INTEGER_CLASSES and 2 * n_values <= len(labels)
    return labels.dtype.kind not in "cmM"


def folds(n: int, k: int, seed_value: int, codes: np.ndarray | None = None) -> np.ndarray:
    """The fold (0 to k - 1) of each of n rows: shuffled by the seed, and dealt out class by class
    where codes are given, so that every fold holds each class in its share."""
    order = np.random.default_rng(seed_value).permutation(n)
    if codes is not None:
        order = order[np.argsort(codes[order], kind="stable")]
    assigned = np.empty(n, dtype=np.int64)
    assigned[order] = np.arange(n) % k
    return assigned


def check_range(values: np.ndarray, what: str | Sequence[str]) -> None:
    """Refuses finite values that single precision would turn into infinities.

    `what` names the vector, or each column of a matrix."""
    # fmax/fmin skip NaN: only a column whose extremes reach the limit needs a closer look.
    high, low = np.fmax.reduce(values, axis=0), np.fmin.reduce(values, axis=0)
    suspects = np.flatnonzero(np.atleast_1d((high >= FLOAT32_LIMIT) | (low <= -FLOAT32_LIMIT)))
    for k in suspects:
        column = values if values.ndim == 1 else values[:, k]
        magnitude = np.abs(column)
        beyond = np.flatnonzero((magnitude >= FLOAT32_LIMIT) & (magnitude != np.inf))
        if len(beyond):
            name = what if isinstance(what, str) else what[int(k)]
            raise ValueError(f"{name} holds {column[beyond[0]]:g}, beyond the single-precision range (±3.4e38)")


def seed(random_state: Any) -> int:
    if random_state is None:
        return DEFAULT_SEED
    if isinstance(random_state, (int, np.integer)) and random_state >= 0:
        return int(random_state)
    return int(check_random_state(random_state).randint(np.iinfo(np.int32).max))


def is_numeric(column: pd.Series) -> bool:
    """Numbers (decimals too) and booleans are numeric; strings, categories and anything else are encoded."""
    if isinstance(column.dtype, pd.CategoricalDtype):
        return False
    if pd.api.types.is_numeric_dtype(column.dtype):
        return not pd.api.types.is_complex_dtype(column.dtype)
    if column.dtype == object:
        return pd.api.types.infer_dtype(column, skipna=True) in {"integer", "floating", "mixed-integer-float",
                                                                   "decimal", "boolean", "empty"}
    return False


def categorical_positions(frame: pd.DataFrame, named: Iterable[Any] | None) -> list[int]:
    """Columns to target-encode: the non-numeric ones and those named (by label or position)."""
    chosen = set()
    labels = list(frame.columns)
    for item in named or ():
        if item in labels:
            chosen.add(labels.index(item))
        elif isinstance(item, (int, np.integer)) and not isinstance(item, bool) and 0 <= item < len(labels):
            chosen.add(int(item))
        else:
            raise ValueError(f"categorical: X has no column {item!r}")
    chosen.update(j for j in range(len(labels)) if not is_numeric(frame.iloc[:, j]))
    return sorted(chosen)


def fill_numeric(out: np.ndarray, frame: pd.DataFrame, positions: Sequence[int], names: Sequence[str],
                 fill: np.ndarray | None = None, at: Sequence[int] | None = None) -> np.ndarray:
    """Writes the numeric columns into out's columns at the same positions (or at those of
    `at`), as float64 (booleans 0/1), with missing and non-finite values replaced by the fill
    values: given ones, or else the means of each column's finite values (0.0 where none is).
    Returns the fill values."""
    positions = list(positions)
    targets = positions if at is None else list(at)
    every = targets == list(range(out.shape[1]))
    # A block of rows at a time: the frame's values are never held whole beside out.
    for start in range(0, len(frame), FILL_ROWS):
        rows = slice(start, start + FILL_ROWS)
        values = frame.iloc[rows, positions].to_numpy(dtype=np.float64, na_value=np.nan)
        check_range(values, [f"column '{names[j]}'" for j in positions])
        if every:
            out[rows] = values
        else:
            out[rows, targets] = values
    given = fill is not None
    fill = np.asarray(fill, dtype=np.float64).copy() if given else np.zeros(len(targets))
    for k, target in enumerate(targets):
        column = np.ascontiguousarray(out[:, target])
        finite = np.isfinite(column)
        complete = bool(finite.all())
        if not given:
            kept = column if complete else column[finite]
            fill[k] = kept.mean() if len(kept) else 0.0
        if not complete:
            np.copyto(out[:, target], fill[k], where=~finite)
    return fill


def output_labels(classes: np.ndarray | None, kind: str) -> list[str]:
    """The suffix of each output of an encoding: "ots", or "ots:CLASS" per class explained (every
    class of a multi-class target, the second of two)."""
    if classes is None:
        return ["ots"]
    return [f"ots:{c}" for c in (classes if kind == "multiclass" else classes[1:])]


def prepared_names(inputs: Sequence[str], dates: Collection[int], encoded: Collection[int],
                   labels: Sequence[str]) -> list[str]:
    """The names of the prepared columns: each date column's parts (NAME.year, ...), each
    encoded column's outputs (NAME[LABEL] per label), each other column's own name; dates and
    encoded are positions among the inputs.

    Refuses two that are the same, naming the columns they come from: a column named
    city[ots] beside an encoded city, or t.year beside a date column t, would leave the
    outputs, and the expressions of the new columns, ambiguous."""
    dates, encoded = set(dates), set(encoded)
    names: list[str] = []
    seen: dict[str, int] = {}
    for j, name in enumerate(inputs):
        outputs = (_dates.part_names(name) if j in dates else [f"{name}[{label}]" for label in labels]
                   if j in encoded else [name])
        for output in outputs:
            first = seen.setdefault(output, j)
            if first != j:
                raise ValueError(f"columns {inputs[first]!r} and {name!r} both give an output named {output!r} "
                                 f"(a column's own name, its encoding or its date part): rename one of them")
        names.extend(outputs)
    return names


def category_values(column: pd.Series) -> np.ndarray:
    """A column's values as objects, every kind of missing value (None, NaN, NA, NaT) as NaN."""
    values = column.to_numpy(dtype=object, copy=True)
    values[pd.isna(values)] = np.nan
    return values
