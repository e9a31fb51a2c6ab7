"""Date and datetime columns as numeric parts, each a feature of its own.

A date is neither a number nor a category: as codes, a two-year daily table has 730 levels
that each appear once. Its parts carry what a model can use: the trend (days since the
earliest training date), the season (month, day of the year) and the week.
"""

from __future__ import annotations

import datetime as dt
import re
from collections.abc import Sequence

import numpy as np
import pandas as pd

PARTS = ("year", "month", "dayofweek", "dayofyear", "days")
# Text that reads as an ISO date, with or without a time.
ISO_DATE = re.compile(r"^\d{4}-\d{2}-\d{2}([ T]\d{2}:\d{2}(:\d{2}(\.\d+)?)?)?(Z|[+-]\d{2}:?\d{2})?$")
# The fields of such a text; a zone is read past, as the date and time are those written.
ISO_FIELDS = (r"^(?P<year>\d{4})-(?P<month>\d{2})-(?P<day>\d{2})"
              r"(?:[ T](?P<hour>\d{2}):(?P<minute>\d{2})(?::(?P<second>\d{2}(?:\.\d+)?))?)?")
SECONDS_PER_DAY = 86_400
# 1970-01-01, day 0, was a Thursday (3 with Monday 0).
EPOCH_DAY_OF_WEEK = 3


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


def day_numbers(column: pd.Series) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The column's dates as whole days since 1970-01-01, the time of day as a fraction of a
    day, and which are missing (unreadable values are missing).

    Dates are taken in the calendar they are written in: a time with a zone keeps its local
    date and time, not those of UTC. Days, not nanoseconds, so that any year a date can
    name is counted exactly."""
    if isinstance(column.dtype, pd.DatetimeTZDtype):
        return stamp_days(column.dt.tz_localize(None).to_numpy())
    if pd.api.types.is_datetime64_any_dtype(column.dtype):
        return stamp_days(column.to_numpy())
    values = column.to_numpy(dtype=object)
    missing = pd.isna(values)
    if pd.api.types.infer_dtype(values, skipna=True) == "string":
        return text_days(values, missing)
    return stamp_days(np.array([np.datetime64("NaT") if absent else local_stamp(value)
                                for value, absent in zip(values, missing)], dtype="datetime64[us]"))


def local_stamp(value: object) -> np.datetime64:
    """A date or datetime object (naive or with a zone) or datetime64 as a naive stamp."""
    if isinstance(value, pd.Timestamp):
        return value.tz_localize(None).to_datetime64() if value.tzinfo is not None else value.to_datetime64()
    if isinstance(value, dt.datetime):
        return np.datetime64(value.replace(tzinfo=None), "us")
    if isinstance(value, (dt.date, np.datetime64)):
        return np.datetime64(value)
    return np.datetime64("NaT")


def stamp_days(stamps: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    missing = np.isnat(stamps)
    dates = stamps.astype("datetime64[D]")
    fraction = (stamps - dates) / np.timedelta64(1, "D")
    whole = dates.astype(np.int64)
    whole[missing] = 0
    fraction[missing] = 0.0
    return whole, fraction, missing


def text_days(values: np.ndarray, missing: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    fields = pd.Series(values, dtype=object).where(~missing, "").str.extract(ISO_FIELDS)
    number = {name: pd.to_numeric(fields[name]).to_numpy(np.float64, na_value=np.nan) for name in fields.columns}
    missing = missing | np.isnan(number["year"])
    time = {name: np.nan_to_num(number[name]) for name in ("hour", "minute", "second")}
    year, month, day = (np.nan_to_num(number[name]).astype(np.int64) for name in ("year", "month", "day"))
    month_index = (year - 1970) * 12 + np.clip(month, 1, 12) - 1
    first = month_index.astype("datetime64[M]").astype("datetime64[D]").astype(np.int64)
    length = (month_index + 1).astype("datetime64[M]").astype("datetime64[D]").astype(np.int64) - first
    missing |= (month < 1) | (month > 12) | (day < 1) | (day > length)
    missing |= (time["hour"] >= 24) | (time["minute"] >= 60) | (time["second"] >= 60)
    whole = np.where(missing, 0, first + day - 1)
    seconds = time["hour"] * 3600 + time["minute"] * 60 + time["second"]
    fraction = np.where(missing, 0.0, seconds / SECONDS_PER_DAY)
    return whole, fraction, missing


def earliest(column: pd.Series) -> float:
    """The earliest date of the training rows, in days since 1970 (0 where none is known)."""
    whole, fraction, missing = day_numbers(column)
    if missing.all():
        return 0.0
    return float(np.min((whole + fraction)[~missing]))


def parts(column: pd.Series, origin: float) -> np.ndarray:
    """(rows x 5): year, month, day of week (Monday 0), day of year and days since origin;
    NaN where the date is missing."""
    whole, fraction, missing = day_numbers(column)
    dates = whole.astype("datetime64[D]")
    years = dates.astype("datetime64[Y]")
    out = np.empty((len(whole), len(PARTS)))
    out[:, 0] = years.astype(np.int64) + 1970
    out[:, 1] = dates.astype("datetime64[M]").astype(np.int64) % 12 + 1
    out[:, 2] = (whole + EPOCH_DAY_OF_WEEK) % 7
    out[:, 3] = (dates - years.astype("datetime64[D]")).astype(np.int64) + 1
    out[:, 4] = (whole - origin) + fraction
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
