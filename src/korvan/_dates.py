"""Date and datetime columns as numeric parts, each a feature of its own.

A date is neither a number nor a category: as codes, a two-year daily table has 730 levels
that each appear once. Its parts carry what a model can use: the trend (days since the
earliest training date), the season (month, day of the year) and the week.
"""

from __future__ import annotations

import datetime as dt
import re
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Literal

import numpy as np
import pandas as pd

PARTS = ("year", "month", "dayofweek", "dayofyear", "days")
# Text that reads as an ISO date, with or without a time (a zone is cut off first): pandas'
# ISO 8601 reading takes a column that mixes dates with and without a time of day.
ISO_DATE = re.compile(r"^\d{4}-\d{2}-\d{2}([ T]\d{2}:\d{2}(:\d{2}(\.\d+)?)?)?$")
ISO_FORMAT = "ISO8601"
# A zone written after a time of day. The date and time are read as written, in their own calendar.
ZONE = re.compile(r"(\d:\d\d(?::\d\d(?:\.\d+)?)?(?:\s*[AaPp][Mm])?)\s*(?:Z|UTC|GMT|[+-]\d\d(?::?\d\d)?)$")
# The dates people write, month first before day first: a column that both read is read month
# first, with a note. A format of year and month reads as the first day of the month.
DAY_FORMATS = ("%Y/%m/%d", "%Y.%m.%d",
               "%m/%d/%Y", "%m-%d-%Y", "%m.%d.%Y", "%m/%d/%y", "%m-%d-%y", "%m.%d.%y",
               "%d/%m/%Y", "%d-%m-%Y", "%d.%m.%Y", "%d/%m/%y", "%d-%m-%y", "%d.%m.%y",
               "%d %b %Y", "%d %B %Y", "%d-%b-%Y", "%d-%b-%y", "%b %d, %Y", "%B %d, %Y", "%b %d %Y", "%B %d %Y")
TIME_FORMATS = ("", " %H:%M", " %H:%M:%S", " %H:%M:%S.%f", " %I:%M %p", " %I:%M:%S %p")
MONTH_FORMATS = ("%Y-%m", "%Y/%m", "%m/%Y", "%b %Y", "%B %Y")
FORMATS = tuple(day + time for day in DAY_FORMATS for time in TIME_FORMATS) + MONTH_FORMATS
# Every format writes two numbers, or a number and a month's name: a text with neither is no date.
DATE_LIKE = re.compile(r"\d\D+\d|(?i:jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)")
# Distinct values a format is first tried on; only a format that reads them all is tried on the rest.
PROBE = 32
# Distinct values on which a text column that is not read as dates is looked at more closely.
EXAMINED = 1_000
SECONDS_PER_DAY = 86_400
# 1970-01-01, day 0, was a Thursday (3 with Monday 0).
EPOCH_DAY_OF_WEEK = 3


@dataclass(frozen=True)
class Reading:
    """How a text column's dates are read: learned on the training rows, used on every row."""

    format: str  # pandas' to_datetime format of every value, its zone cut off
    note: str | None = None  # what the values left open, for the report


def date_kind(column: pd.Series) -> Reading | None | Literal[False]:
    """None for a column of datetimes or of date objects; its Reading for a text column of dates;
    False for anything else."""
    if isinstance(column.dtype, pd.DatetimeTZDtype) or pd.api.types.is_datetime64_any_dtype(column.dtype):
        return None
    if column.dtype != object and not pd.api.types.is_string_dtype(column.dtype):
        return False
    kind = pd.api.types.infer_dtype(column, skipna=True)
    if kind in {"date", "datetime", "datetime64"}:
        return None
    if kind != "string":
        return False
    return text_reading(distinct_texts(column)) or False


def find(frame: pd.DataFrame) -> list[tuple[int, Reading | None]]:
    """The date columns: each position with the Reading of its text (None: not text)."""
    found = []
    for j in range(frame.shape[1]):
        kind = date_kind(frame.iloc[:, j])
        if kind is not False:
            found.append((j, kind))
    return found


def date_positions(frame: pd.DataFrame) -> list[int]:
    return [j for j, _reading in find(frame)]


def distinct_texts(column: pd.Series) -> np.ndarray:
    """The column's distinct present values as read (stripped, zone cut off), in order of first
    appearance; a blank text is a missing value."""
    present = pd.Series(pd.unique(column.dropna().to_numpy(dtype=object)), dtype=object)
    texts = pd.unique(cleaned(present).to_numpy(dtype=object))
    return texts[texts != ""]


def cleaned(texts: pd.Series) -> pd.Series:
    return texts.str.strip().str.replace(ZONE, r"\1", regex=True)


def parsed(texts: np.ndarray, format: str) -> np.ndarray:
    """The texts as naive stamps under format; NaT where a text does not read. pandas' ISO 8601
    reading also takes a year alone or digits without dashes: only the shape ISO_DATE is a date."""
    stamps = pd.to_datetime(pd.Index(texts, dtype=object), format=format, errors="coerce").to_numpy(copy=True)
    if format == ISO_FORMAT:
        stamps[[ISO_DATE.match(text) is None for text in texts]] = np.datetime64("NaT")
    return stamps


def reads_all(texts: np.ndarray, format: str) -> bool:
    return not np.isnat(parsed(texts, format)).any()


def text_reading(texts: np.ndarray) -> Reading | None:
    """The first format that reads every distinct text. A format that writes the month first is
    tried before the one that writes the day first: when both read every text, the data did
    not tell the order, and the reading says so."""
    if len(texts) == 0 or DATE_LIKE.search(texts[0]) is None:
        return None
    for format in (ISO_FORMAT, *FORMATS):
        if reads_all(texts[:PROBE], format) and reads_all(texts, format):
            swapped = day_first(format)
            if swapped != format and reads_all(texts, swapped):
                return Reading(format, f"every value reads month first ({format}) and day first ({swapped}): "
                                       f"read month first")
            return Reading(format)
    return None


def day_first(format: str) -> str:
    """A month-first format of numbers as day first (any other format as it is: after a year
    first, the month comes first)."""
    if "%m" not in format or "%d" not in format or format.startswith("%Y") \
            or format.index("%m") > format.index("%d"):
        return format
    return re.sub("%[md]", lambda field: "%d" if field.group() == "%m" else "%m", format)


def why_not_dates(column: pd.Series) -> str | None:
    """Why a text column whose values look like dates is not read as dates (None: they do not
    look like dates, or they are read as dates)."""
    if pd.api.types.infer_dtype(column, skipna=True) != "string":
        return None
    texts = distinct_texts(column)[:EXAMINED]
    if not any(DATE_LIKE.search(text) for text in texts[:PROBE]) or text_reading(texts) is not None:
        return None
    read = np.array([~np.isnat(parsed(texts, format)) for format in (ISO_FORMAT, *FORMATS)])
    anywhere = read.any(axis=0)
    if anywhere.mean() < 0.5:
        return None
    if anywhere.all():
        best = read[int(np.argmax(read.sum(axis=1)))]
        return (f"its values mix date formats ('{texts[np.argmax(best)]}', '{texts[np.argmin(best)]}'): "
                f"no one format reads them all")
    unread = texts[~anywhere]
    return (f"{int(anywhere.sum())} of {len(texts)} distinct values read as dates, not "
            + ", ".join(f"'{text}'" for text in unread[:2]) + (" ..." if len(unread) > 2 else ""))


def day_numbers(column: pd.Series, reading: Reading | None = None) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The column's dates as whole days since 1970-01-01, the time of day as a fraction of a
    day, and which are missing (values that the reading of a text column cannot read are missing).

    Dates are taken in the calendar they are written in: a time with a zone keeps its local
    date and time, not those of UTC. Days, not nanoseconds, so that any year a date can
    name is counted exactly."""
    if isinstance(column.dtype, pd.DatetimeTZDtype):
        return stamp_days(column.dt.tz_localize(None).to_numpy())
    if pd.api.types.is_datetime64_any_dtype(column.dtype):
        return stamp_days(column.to_numpy())
    values = column.to_numpy(dtype=object)
    missing = pd.isna(values)
    if reading is not None:
        return stamp_days(text_stamps(values, missing, reading.format))
    return stamp_days(np.array([np.datetime64("NaT") if absent else local_stamp(value)
                                for value, absent in zip(values, missing)], dtype="datetime64[us]"))


def text_stamps(values: np.ndarray, missing: np.ndarray, format: str) -> np.ndarray:
    """Each text as a naive stamp under format, each distinct text parsed once; NaT where
    missing, not text or unreadable."""
    codes, distinct = pd.factorize(pd.Series(values, dtype=object).where(~missing, None))
    texts = pd.Series(distinct, dtype=object)
    readable = texts.map(lambda value: isinstance(value, str)).to_numpy(dtype=bool)
    stamps = np.full(len(distinct) + 1, np.datetime64("NaT"), dtype="datetime64[us]")
    stamps[:-1][readable] = parsed(cleaned(texts[readable]).to_numpy(dtype=object), format)
    return stamps[codes]  # code -1, a missing value, takes the last: NaT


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


def earliest(column: pd.Series, reading: Reading | None = None) -> float:
    """The earliest date of the training rows, in days since 1970 (0 where none is known)."""
    whole, fraction, missing = day_numbers(column, reading)
    if missing.all():
        return 0.0
    return float(np.min((whole + fraction)[~missing]))


def parts(column: pd.Series, origin: float, reading: Reading | None = None) -> np.ndarray:
    """(rows x 5): year, month, day of week (Monday 0), day of year and days since origin;
    NaN where the date is missing."""
    whole, fraction, missing = day_numbers(column, reading)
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


def expand(frame: pd.DataFrame, positions: Sequence[int], origins: Sequence[float],
           readings: Sequence[Reading | None]) -> pd.DataFrame:
    """The frame with each date column at positions replaced, in place of it, by its parts."""
    if not positions:
        return frame
    pieces: list[pd.DataFrame | pd.Series] = []
    learned = dict(zip(positions, zip(origins, readings)))
    for j in range(frame.shape[1]):
        column = frame.iloc[:, j]
        if j in learned:
            origin, reading = learned[j]
            pieces.append(pd.DataFrame(parts(column, origin, reading), index=frame.index,
                                       columns=part_names(str(frame.columns[j]))))
        else:
            pieces.append(column.to_frame())
    out = pd.concat(pieces, axis=1)
    return out
