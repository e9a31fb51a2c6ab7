"""The command's tables: a CSV or Parquet file, the diabetes data or a synthetic set, split into
features and a finite target."""

from __future__ import annotations

import csv
import importlib.util
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd

from korvan import _columns, _dates, _prepare
from korvan._errors import UsageError

DIABETES_FEATURES = ["age", "sex", "bmi", "bp", "tc", "ldl", "hdl", "tch", "ltg", "glu"]
SEPARATORS = ",;\t|"
SNIFF_BYTES = 1 << 16
PARQUET_SUFFIXES = (".parquet", ".pq")
TICKS_PER_SECOND = {"s": 1, "ms": 10**3, "us": 10**6, "ns": 10**9}
# The synthetic table is float64, and the search holds a float32 copy and its columns besides.
SYNTHETIC_BYTES_PER_VALUE = 8 * 3


@dataclass
class DataSet:
    features: pd.DataFrame  # one column per feature, in table order; NaN where missing
    y: np.ndarray  # finite values, or the class labels of a classification target
    categorical: list[str]  # numeric columns to encode besides the non-numeric ones
    description: str
    notices: list[str] = field(default_factory=list)  # what loading decided, said before the report
    planted: tuple[str, str] | None = None
    classes: np.ndarray | None = None  # the target's classes, sorted; None for regression
    warnings: list[str] = field(default_factory=list)  # columns that may mislead the search, for the report


@dataclass
class Request:
    target: str | None
    exclude: list[str]
    categorical: list[str]
    keep: list[str]
    task: str = "auto"


def from_frame(frame: pd.DataFrame, request: Request, source: str, header: list[str] | None = None) -> DataSet:
    """Split a table into features and a finite target; values beyond float32 are refused."""
    header = [str(c) for c in frame.columns] if header is None else header
    columns = [str(c) for c in frame.columns]
    frame.columns = columns
    notices = []
    target = request.target
    if target is None:
        target = columns[-1]
        notices.append(f"Target: '{target}', the last column (choose another with --target).")
    for option, names in (("--target", [target]), ("--exclude", request.exclude),
                          ("--categorical", request.categorical), ("--keep", request.keep)):
        for name in names:
            positions = [j + 1 for j, label in enumerate(header) if label == name]
            if len(positions) > 1:
                what = "target" if option == "--target" else option
                raise UsageError(f"{what} '{name}' names columns {', '.join(map(str, positions[:-1]))} and "
                                 f"{positions[-1]} of {source}: rename them apart")
            if name not in columns:
                raise UsageError(f"{option}: {source} has no column '{name}' (columns: {', '.join(columns)})")
    if target in request.exclude or target in request.categorical:
        raise UsageError(f"the target column '{target}' cannot also be excluded or categorical")
    features = [c for c in columns if c != target and c not in request.exclude]
    if not features:
        raise UsageError(f"{source} has no feature column besides the target '{target}'")
    try:
        _prepare.check_flat(frame[features], [f"column '{name}' of {source}" for name in features])
    except ValueError as exc:
        raise UsageError(str(exc)) from None
    column = frame[target]
    numbers = pd.api.types.is_numeric_dtype(column) and not pd.api.types.is_bool_dtype(column)
    has_target = (np.isfinite(column.to_numpy(np.float64, na_value=np.nan)) if numbers
                  else column.notna().to_numpy())
    if not has_target.any():
        raise UsageError(f"{source} has no row with a target value")
    read = read_target(column[has_target].to_numpy(), request.task, f"the target column '{target}' of {source}")
    kept = column[has_target]
    # Labels as an array of their own type: booleans with nulls arrive as objects, which the
    # cross-validation's metrics would not read as labels.
    y = kept.infer_objects().to_numpy() if read.is_classification else kept.to_numpy(np.float64, na_value=np.nan)
    dropped = int((~has_target).sum())
    table = frame.loc[has_target, features] if dropped else frame[features]
    identifiers = unique_strings(table, request.categorical + request.keep)
    if identifiers:
        notices.append(f"Left out: {', '.join(identifiers)} (a different string in every row, like a name or an "
                       f"identifier; search it anyway with --keep).")
        notices.extend(f"  {name} is {why}" for name in identifiers if (why := _columns.text_reason(table[name])))
    numbers = _columns.identifiers(table, request.categorical + request.keep)
    if numbers:
        notices.append(f"Left out: {', '.join(numbers)} (whole numbers, a different one in every row, like a row "
                       f"number or an identifier; search it anyway with --keep).")
    identifiers += numbers
    if identifiers:
        features = [c for c in features if c not in identifiers]
        if not features:
            raise UsageError(f"{source} has no feature column besides the target '{target}' and the identifiers "
                             f"{', '.join(identifiers)} (search them anyway with --keep)")
        table = table[features]
    numeric = [name for name in features if name not in request.categorical and _prepare.is_numeric(table[name])]
    # The names the miner will give the prepared columns, as it gives them (a named date column
    # is encoded, not expanded), so that a repeated one is refused before any work.
    dates = [j for j in _dates.date_positions(table) if features[j] not in request.categorical]
    encoded = [j for j in _prepare.categorical_positions(table, request.categorical) if j not in dates]
    try:
        _prepare.prepared_names(features, dates, encoded, _prepare.output_labels(read.classes, read.kind))
    except ValueError as exc:
        raise UsageError(f"{source}: {exc}") from None
    try:
        if not read.is_classification:
            _prepare.check_range(y, f"the target column '{target}' of {source}")
        _prepare.check_range(table[numeric].to_numpy(np.float64, na_value=np.nan),
                             [f"column '{name}' of {source}" for name in numeric])
    except ValueError as exc:
        raise UsageError(str(exc)) from None
    description = f"{source}: {len(table)} samples x {len(features)} features, target '{target}'"
    if dropped:
        description += f" ({dropped} rows without a target dropped)"
    if read.classes is not None:
        description += f", {len(read.classes)} classes: {', '.join(map(str, read.classes))}"
    warnings = _columns.warnings(table, y, read.classes, request.categorical)
    return DataSet(table, y, request.categorical, description, notices, classes=read.classes,
                   warnings=warnings)


def read_target(values: np.ndarray, task: str, named: str) -> _prepare.Target:
    """The target as the estimators read it, or a UsageError that names it as `named` says."""
    try:
        return _prepare.read_target(values, len(values), task)
    except ValueError as exc:
        said = str(exc)
        raise UsageError(named + said[len("the target"):] if said.startswith("the target ")
                         else f"{named}: {said}") from None


def unique_strings(table: pd.DataFrame, named: list[str]) -> list[str]:
    """Text columns with a different value in every row: their target encoding is each row's
    own target, nothing a model can use on new rows. Dates and named columns are not among them."""
    dates = {table.columns[j] for j in _dates.date_positions(table)}
    return [name for name in table.columns
            if name not in named and name not in dates and len(table) > 1 and not _prepare.is_numeric(table[name])
            and table[name].nunique(dropna=False) == len(table)]


def sniff_separator(path: Path) -> str:
    """The separator of the header and first rows; a comma when nothing else fits."""
    with open(path, newline="", encoding="utf-8", errors="replace") as handle:
        sample = handle.read(SNIFF_BYTES)
    try:
        return csv.Sniffer().sniff(sample, delimiters=SEPARATORS).delimiter
    except csv.Error:
        return ","


def read_header(path: Path, separator: str) -> tuple[list[str], bool]:
    """The header row as written (pandas renames a repeated name, which would hide it), and
    whether a row follows it; blank lines are skipped, as pandas skips them."""
    with open(path, newline="", encoding="utf-8", errors="replace") as handle:
        rows = (row for row in csv.reader(handle, delimiter=separator) if row)
        return next(rows, []), next(rows, None) is not None


def load_csv(path: Path, request: Request, sep: str | None, decimal: str) -> DataSet:
    try:
        separator = sep or sniff_separator(path)
        if separator == decimal:
            raise UsageError(f"the separator and the decimal mark are both '{decimal}': give --sep or --decimal")
        # Before pandas, which takes minutes to make a frame of no rows from a header of a million names.
        header, has_rows = read_header(path, separator)
        if not header:
            raise UsageError(f"{path} is empty")
        if not has_rows:
            raise UsageError(f"{path} has a header but no rows")
        frame = pd.read_csv(path, sep=separator, decimal=decimal)
    except pd.errors.EmptyDataError:
        raise UsageError(f"{path} is empty") from None
    except (OSError, UnicodeDecodeError, pd.errors.ParserError) as exc:
        raise UsageError(f"cannot read {path}: {reason(exc)}") from None
    if len(frame) == 0:
        raise UsageError(f"{path} has a header but no rows")
    return from_frame(frame, request, path.name, header if len(header) == frame.shape[1] else None)


def load_parquet(path: Path, request: Request) -> DataSet:
    if importlib.util.find_spec("pyarrow") is None:
        raise UsageError('reading Parquet needs pyarrow: pip install "korvan[mine]"')
    import pyarrow
    import pyarrow.parquet

    try:
        parquet = pyarrow.parquet.ParquetFile(path)
        if parquet.metadata.num_rows == 0:  # known from the footer, before reading any column
            raise UsageError(f"{path} has columns but no rows")
        table = parquet.read()  # as written: repeated names too
    except (OSError, pyarrow.ArrowException) as exc:
        raise UsageError(f"cannot read {path}: {reason(exc)}") from None
    header = list(table.column_names)
    names = deduplicated(header)
    table, in_seconds = with_seconds(table)
    # Repeated names are kept apart by position until the options have been checked against them.
    frame = table.rename_columns([str(j) for j in range(len(header))]).to_pandas()
    frame.columns = names
    data = from_frame(frame, request, path.name, header)
    if in_seconds:
        data.notices.append(f"Read as seconds: {', '.join(f'{names[j]} ({kind})' for j, kind in in_seconds)}.")
    return data


def with_seconds(table: Any) -> tuple[Any, list[tuple[int, str]]]:
    """The Arrow table with its durations and times of day as seconds (floats, nulls kept), and
    the position and kind of each column so read: as timedelta or time objects they would be
    categories, nearly one per row."""
    import pyarrow
    import pyarrow.compute

    read = []
    for j, column in enumerate(table.schema):
        kind = column.type
        if not (pyarrow.types.is_duration(kind) or pyarrow.types.is_time(kind)):
            continue
        storage = pyarrow.int32() if kind.bit_width == 32 else pyarrow.int64()
        ticks = table.column(j).cast(storage).cast(pyarrow.float64())
        seconds = pyarrow.compute.divide(ticks, float(TICKS_PER_SECOND[kind.unit]))
        table = table.set_column(j, column.with_type(pyarrow.float64()), seconds)
        read.append((j, "a duration" if pyarrow.types.is_duration(kind) else "a time of day"))
    return table, read


def deduplicated(names: list[str]) -> list[str]:
    """Names as pandas reads a CSV header: a repeated name gets .1, .2, ..."""
    seen: dict[str, int] = {}
    out = []
    for name in names:
        count = seen.get(name, 0)
        seen[name] = count + 1
        out.append(name if count == 0 else f"{name}.{count}")
    return out


def reason(exc: BaseException) -> str:
    return getattr(exc, "strerror", None) or str(exc).strip().splitlines()[-1]


def load_table(path: Path, request: Request, sep: str | None, decimal: str) -> DataSet:
    if path.suffix.lower() in PARQUET_SUFFIXES:
        return load_parquet(path, request)
    return load_csv(path, request, sep, decimal)


def sklearn_data_dir() -> Path | None:
    spec = importlib.util.find_spec("sklearn")
    return None if spec is None or spec.origin is None else Path(spec.origin).parent / "datasets" / "data"


def load_diabetes(request: Request, categorical_given: bool) -> DataSet:
    """The diabetes data files that scikit-learn ships (nothing is downloaded)."""
    directory = sklearn_data_dir()
    if directory is None:
        raise UsageError("scikit-learn is not installed: give a table with --data")
    frame = pd.DataFrame(np.loadtxt(directory / "diabetes_data_raw.csv.gz"), columns=DIABETES_FEATURES)
    frame["progression"] = np.loadtxt(directory / "diabetes_target.csv.gz")
    categorical = request.categorical if categorical_given else ["sex"]
    return from_frame(frame, Request(None, request.exclude, categorical, request.keep, request.task), "diabetes")


def check_synthetic_size(n_samples: int, n_features: int, available: int) -> None:
    needed = n_samples * n_features * SYNTHETIC_BYTES_PER_VALUE
    if needed > available:
        raise UsageError(f"--synthetic: {n_samples:,} samples x {n_features:,} features need about "
                         f"{needed / 1e9:,.1f} GB, but {available / 1e9:,.1f} GB are available")


def make_synthetic(n_samples: int, n_features: int, seed: int, task: str = "auto") -> DataSet:
    """Features with assorted offsets and scales; y follows the product of two of them."""
    rng = np.random.default_rng(seed)
    offsets = rng.uniform(-5.0, 5.0, n_features)
    scales = rng.uniform(0.5, 3.0, n_features)
    X = rng.standard_normal((n_samples, n_features))
    X *= scales  # in place: the data set is the only large array
    X += offsets
    a, b = 1, n_features - 2
    centred = (X[:, a] - X[:, a].mean()) * (X[:, b] - X[:, b].mean())
    y = centred / centred.std() + 0.3 * rng.standard_normal(n_samples)
    names = [f"f{j}" for j in range(n_features)]
    # Read as any table's target is: a task the values cannot be is refused here, in one line.
    classes = read_target(y, task, "the synthetic target").classes
    return DataSet(pd.DataFrame(X, columns=names, copy=False), y, [],
                   f"synthetic: {n_samples} samples x {n_features} features, seed {seed}", planted=(names[a], names[b]),
                   classes=classes)


def sample_rows(data: DataSet, n_rows: int, seed: int) -> None:
    """Keeps a seeded sample of n_rows rows, in table order."""
    if n_rows >= len(data.y):
        return
    chosen = np.sort(np.random.default_rng(seed).choice(len(data.y), size=n_rows, replace=False))
    data.notices.append(f"Searching a sample of {n_rows} of the {len(data.y)} rows (--sample).")
    data.features = data.features.iloc[chosen]
    data.y = data.y[chosen]
