"""Date and datetime columns as numeric parts, each a feature of its own.

A date is neither a number nor a category: as codes, a two-year daily table has 730 levels
that each appear once. Its parts carry what a model can use: the trend (days since the
earliest training date), the season (month, day of the year) and the week.
"""

from __future__ import annotations

import re
from collections.abc import Sequence

import numpy as np
import pandas as pd

PARTS = ("year", "month", "dayofweek", "dayofyear", "days")
# Text that reads as an ISO date, with or without a time.
ISO_DATE = re.compile(r"^\d{4}-\d{2}-\d{2}([ T]\d{2}:\d{2}(:\d{2}(\.\d+)?)?)?(Z|[+-]\d{2}:?\d{2})?$")
NANOSECONDS_PER_DAY = 86_400 * 10**9


def is_date(column: pd.Series) -> bool:
    """Datetime dtypes, columns of date or datetime objects, and text columns of ISO dates."""
    if isinstance(column.dtype, pd.DatetimeTZDtype) or pd.api.types.is_datetime64_any_dtype(column.dtype):
        return True
    if column.dtype != object and not pd.api.types.is_string_dtype(column.dtype):
        return False
    kind = pd.api.types.infer_dtype(column, skipna=True)
    if kind in {"date", "datetime", "datetime64"}:
        return True
    if kind != "string":
        return False
    present = column.dropna()
    return len(present) > 0 and all(ISO_DATE.match(value) is not None for value in present)


def date_positions(frame: pd.DataFrame) -> list[int]:
    return [j for j in range(frame.shape[1]) if is_date(frame.iloc[:, j])]


def timestamps(column: pd.Series) -> pd.Series:
    """The column as naive datetimes (times with a zone in UTC); unreadable values are missing."""
    if isinstance(column.dtype, pd.DatetimeTZDtype):
        return column.dt.tz_convert("UTC").dt.tz_localize(None)
    if pd.api.types.is_datetime64_any_dtype(column.dtype):
        return column
    values = pd.to_datetime(column, errors="coerce", utc=True, format="ISO8601")
    return values.dt.tz_localize(None)


def earliest(column: pd.Series) -> float:
    """The earliest date of the training rows, in days since 1970 (0 where none is known)."""
    stamps = timestamps(column)
    first = stamps.min()
    return 0.0 if pd.isna(first) else first.value / NANOSECONDS_PER_DAY


def parts(column: pd.Series, origin: float) -> np.ndarray:
    """(rows x 5): year, month, day of week (Monday 0), day of year and days since origin;
    NaN where the date is missing."""
    stamps = timestamps(column)
    missing = stamps.isna().to_numpy()
    out = np.empty((len(stamps), len(PARTS)))
    out[:, 0] = stamps.dt.year.to_numpy(np.float64, na_value=np.nan)
    out[:, 1] = stamps.dt.month.to_numpy(np.float64, na_value=np.nan)
    out[:, 2] = stamps.dt.day_of_week.to_numpy(np.float64, na_value=np.nan)
    out[:, 3] = stamps.dt.day_of_year.to_numpy(np.float64, na_value=np.nan)
    days = stamps.to_numpy(dtype="datetime64[ns]").astype(np.int64) / NANOSECONDS_PER_DAY
    out[:, 4] = days - origin
    out[missing] = np.nan
    return out


def part_names(name: str) -> list[str]:
    return [f"{name}.{part}" for part in PARTS]


def expand(frame: pd.DataFrame, positions: Sequence[int], origins: Sequence[float]) -> pd.DataFrame:
    """The frame with each date column at positions replaced, in place of it, by its parts."""
    if not positions:
        return frame
    pieces: list[pd.DataFrame | pd.Series] = []
    origin = dict(zip(positions, origins))
    for j in range(frame.shape[1]):
        column = frame.iloc[:, j]
        if j in origin:
            pieces.append(pd.DataFrame(parts(column, origin[j]), index=frame.index,
                                       columns=part_names(str(frame.columns[j]))))
        else:
            pieces.append(column.to_frame())
    out = pd.concat(pieces, axis=1)
    return out
