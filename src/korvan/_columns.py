"""Columns that mislead a search: numeric identifiers, a feature that alone gives the target
away, and copies of another column.

Each check reads every column once (codes, a hash of them, ranks); the only check across pairs
of columns, near-copies of numbers, is bounded in rows and columns.
"""

from __future__ import annotations

import hashlib
import re
from collections.abc import Sequence

import numpy as np
import pandas as pd

from korvan import _dates, _prepare

# Fewer rows than this tell nothing of a column's being an identifier or a leak.
MIN_ROWS = 10
# Names of identifiers: id, ID, customer_id, CustomerId, rownames, index, "Unnamed: 0" (a written index).
IDENTIFIER_NAME = re.compile(r"(?:.*[\W_])?(?i:id|ids|rownames?|index|row|no|nr)|.*[a-z](?:Id|ID)|(?i:unnamed: ?\d+)")
# Names of a time that counts the rows of a series: a trend, not an identifier.
TIME_NAME = re.compile(r"(?i)t|.*(?:year|yr|time|period|date|day|week|month|quarter|season|step|epoch).*")
# A text column of which this share of the distinct values are numbers is numbers with a few words.
MOSTLY_NUMBERS = 0.8
# A feature whose |r| with the target (or its correlation ratio, for a category) reaches this
# explains almost all of it.
LEAK_CORRELATION = 0.98
# For classes: the share of a binary split's pairs a feature orders right (its AUC), or the share
# of the commonest class's errors that a category's own commonest class avoids.
LEAK_SEPARATION = 0.99
# A category gives the target away only where its levels hold this many rows each on average:
# one row a level gives each row its own target.
ROWS_PER_LEVEL = 20
# Two numeric columns this correlated are one column.
NEAR_COPY_CORRELATION = 0.999
# Leaks and near-copies are screened on this many evenly spread rows, and confirmed on every row
# where the screen comes within SCREEN_MARGIN of the threshold.
SCREEN_ROWS = 2_000
SCREEN_MARGIN = 0.02
# Near-copies are looked for among this many numeric columns: their correlations are a columns x
# columns matrix.
NEAR_COPY_COLUMNS = 2_000


def identifiers(frame: pd.DataFrame, named: Sequence[str]) -> list[str]:
    """Numeric columns of whole numbers, a different one in every row, that count the rows (in
    table order, most steps 1, as a row number does where no row was dropped) or are named like an
    identifier; columns in named, and counts named like a time (a year, a period), are not among them."""
    found = []
    for name in frame.columns:
        column = frame[name]
        if name in named or len(column) < MIN_ROWS or not _prepare.is_numeric(column) \
                or pd.api.types.is_bool_dtype(column.dtype):
            continue
        # Integers as they are: a 64-bit identifier is not whole in double precision.
        exact = column.dtype.kind == "i" and not column.isna().any()
        values = column.to_numpy(np.int64) if exact else column.to_numpy(np.float64, na_value=np.nan)
        if not np.isfinite(values).all() or not np.array_equal(values, np.round(values)):
            continue
        steps = np.diff(values)
        counts = bool(((steps > 0).all() or (steps < 0).all()) and np.median(np.abs(steps)) == 1)
        if IDENTIFIER_NAME.fullmatch(str(name)) is not None:
            if len(np.unique(values)) == len(values):
                found.append(name)
        elif counts and TIME_NAME.fullmatch(str(name)) is None:
            found.append(name)
    return found


def text_reason(column: pd.Series) -> str | None:
    """Why a text column, encoded as a category, is neither a date nor a plain category: values
    that look like dates of no one format, or numbers with a few words among them."""
    why = _dates.why_not_dates(column)
    if why is not None:
        return f"not read as dates: {why}"
    distinct = pd.Series(pd.unique(column.dropna().to_numpy(dtype=object)), dtype=object)[:_dates.EXAMINED]
    numbers = pd.to_numeric(distinct, errors="coerce").notna().to_numpy()
    if len(distinct) == 0 or numbers.mean() < MOSTLY_NUMBERS or numbers.all():
        return None
    words = distinct[~numbers]
    return (f"not read as numbers: {numbers.sum()} of {len(distinct)} distinct values are numbers, not "
            + ", ".join(f"'{word}'" for word in words[:2]) + (" ..." if len(words) > 2 else "")
            + " (a marker of missing values? read it as one before mining)")


def warnings(frame: pd.DataFrame, y: np.ndarray, classes: np.ndarray | None, categorical: Sequence[str]) -> list[str]:
    """The report's warnings on the features: possible leaks, then copies."""
    dates = {frame.columns[j]: reading for j, reading in _dates.find(frame) if frame.columns[j] not in categorical}
    rows = spread(len(frame), SCREEN_ROWS)
    # The codes of every column that can group rows: the encoded ones, and numbers with repeated
    # values (a continuous column groups nothing; its copies are near-copies).
    levels = {}
    for name in frame.columns:
        column = frame[name]
        if name in dates:
            continue
        if encoded(column, name, categorical) or len(pd.unique(column.iloc[rows])) < len(rows):
            levels[name] = codes(column)
    return leaks(frame, y, classes, categorical, dates, levels) + copies(frame, categorical, dates, levels)


def spread(n: int, most: int) -> np.ndarray:
    """Up to most evenly spread positions of n rows."""
    return np.unique(np.linspace(0, n - 1, min(most, n)).astype(np.int64))


def encoded(column: pd.Series, name: str, categorical: Sequence[str]) -> bool:
    return name in categorical or not _prepare.is_numeric(column)


def codes(column: pd.Series) -> np.ndarray:
    """The column's values as codes in order of first appearance, a missing value as a level of its own."""
    values = (column.to_numpy(np.float64, na_value=np.nan) if _prepare.is_numeric(column)
              else _prepare.category_values(column))
    found = pd.factorize(values, use_na_sentinel=True)[0]
    found[found < 0] = found.max() + 1
    return found


def leaks(frame: pd.DataFrame, y: np.ndarray, classes: np.ndarray | None, categorical: Sequence[str],
          dates: dict, levels: dict[str, np.ndarray]) -> list[str]:
    """Features that alone explain almost all of the target: |r| >= LEAK_CORRELATION (a
    category: its correlation ratio), for classes a numeric feature whose values order a
    class apart from the rest (AUC >= LEAK_SEPARATION) or a category whose levels give the class."""
    if len(y) < MIN_ROWS:
        return []
    target_codes = None if classes is None else np.searchsorted(classes, y)
    rows = spread(len(y), SCREEN_ROWS)
    found = []
    for name in frame.columns:
        column = frame[name]
        if name in dates:
            continue
        if encoded(column, name, categorical):
            how = category_leak(levels[name], y, target_codes)
        else:
            how = number_leak(column.to_numpy(np.float64, na_value=np.nan), y, target_codes, classes, rows)
        if how is not None:
            found.append(f"possible leak: {name} alone explains the target ({how}); if it is known only with "
                         f"the target, leave it out with --exclude")
    return found


def number_leak(values: np.ndarray, y: np.ndarray, target_codes: np.ndarray | None,
                classes: np.ndarray | None, rows: np.ndarray) -> str | None:
    """The leak of a numeric feature, measured on every row where the rows of the screen come close."""
    threshold = LEAK_CORRELATION if classes is None else LEAK_SEPARATION
    codes_of = None if target_codes is None else target_codes[rows]
    if separation(values[rows], y[rows], codes_of, classes)[0] < threshold - SCREEN_MARGIN:
        return None
    measure, c = separation(values, y, target_codes, classes)
    if measure < threshold:
        return None
    if classes is None:
        return f"|r| = {measure:.3f}"
    return f"its values set class '{classes[c]}' apart: AUC {measure:.3f}"


def separation(values: np.ndarray, y: np.ndarray, target_codes: np.ndarray | None,
               classes: np.ndarray | None) -> tuple[float, int]:
    """|r| with the target; for classes the best AUC of a class against the rest, and that class."""
    present = np.isfinite(values)
    if present.sum() < MIN_ROWS or np.ptp(values[present]) == 0:
        return 0.0, 0
    values = values[present]
    if target_codes is None:
        target = y[present]
        return (0.0, 0) if np.ptp(target) == 0 else (abs(float(np.corrcoef(values, target)[0, 1])), 0)
    assert classes is not None  # with the target's codes
    target_codes = target_codes[present]
    ranks = pd.Series(values).rank().to_numpy()
    # Each class against the rest, all at once from the classes' rank sums.
    n_in = np.bincount(target_codes, minlength=len(classes)).astype(np.float64)
    n_out = len(values) - n_in
    with np.errstate(invalid="ignore", divide="ignore"):
        auc = (np.bincount(target_codes, weights=ranks, minlength=len(classes)) - n_in * (n_in + 1) / 2) \
            / (n_in * n_out)
    measure = np.where((n_in >= MIN_ROWS) & (n_out >= MIN_ROWS), np.maximum(auc, 1 - auc), 0.0)
    c = len(classes) - 1 - int(np.argmax(measure[::-1]))  # of a binary target's two, the second
    return float(measure[c]), c


def category_leak(levels: np.ndarray, y: np.ndarray, target_codes: np.ndarray | None) -> str | None:
    n_levels = int(levels.max()) + 1
    if n_levels < 2 or n_levels * ROWS_PER_LEVEL > len(levels):
        return None
    if target_codes is None:
        counts = np.bincount(levels, minlength=n_levels)
        means = np.bincount(levels, weights=y, minlength=n_levels) / counts
        total = float(((y - y.mean()) ** 2).sum())
        ratio = np.sqrt(float((counts * (means - y.mean()) ** 2).sum()) / total) if total > 0 else 0.0
        return f"correlation ratio {ratio:.3f}" if ratio >= LEAK_CORRELATION else None
    n_classes = int(target_codes.max()) + 1
    table = np.bincount(levels * n_classes + target_codes, minlength=n_levels * n_classes).reshape(n_levels, -1)
    baseline = len(levels) - int(table.sum(axis=0).max())
    errors = len(levels) - int(table.max(axis=1).sum())
    if baseline == 0 or 1 - errors / baseline < LEAK_SEPARATION:
        return None
    return f"its categories give the class of {1 - errors / len(levels):.1%} of the rows"


def copies(frame: pd.DataFrame, categorical: Sequence[str], dates: dict, levels: dict[str, np.ndarray]) -> list[str]:
    """Columns that say the same: the same grouping of the rows under other values (a category
    and its description, a number and a date part), or numbers correlated beyond NEAR_COPY_CORRELATION."""
    keyed: dict[bytes, list[tuple[str, str, np.ndarray]]] = {}

    def add(label: str, source: str, values: np.ndarray) -> None:
        # One level is a constant, reported as such; a level a row is no grouping at all.
        if 0 < values.max() < len(values) - 1:
            key = hashlib.blake2b(values.astype(np.int64).tobytes(), digest_size=16).digest()
            keyed.setdefault(key, []).append((label, source, values))

    for name, values in levels.items():
        add(name, name, values)
    for name, reading in dates.items():
        add(name, name, codes(frame[name]))
        parts = _dates.parts(frame[name], 0.0, reading)
        for k, part in enumerate(_dates.part_names(str(name))[:-1]):  # days since: a number of its own
            add(part, name, codes(pd.Series(parts[:, k])))
    found = []
    same = set()
    for group in keyed.values():
        alike = [(label, source) for label, source, values in group if np.array_equal(values, group[0][2])]
        labels = [label for label, _source in alike]
        # A date's parts are not copies of the date, nor parts of two dates copies of each other.
        if len({source for _label, source in alike}) < 2 or not any(label in frame.columns for label in labels):
            continue
        same.update(labels)
        found.append(f"copies: {', '.join(labels)} group the rows alike (one value of each for one of the "
                     f"others); search one of them (--exclude the others)")
    numeric = [name for name in frame.columns if name not in same and name not in dates
               and not encoded(frame[name], name, categorical)]
    for a, b, r in near_copies(frame, numeric[:NEAR_COPY_COLUMNS]):
        found.append(f"near-copies: {a}, {b} (r = {r:+.4f}); search one of them (--exclude the other)")
    return found


def near_copies(frame: pd.DataFrame, names: list[str]) -> list[tuple[str, str, float]]:
    """Pairs of the numeric columns names with |r| >= NEAR_COPY_CORRELATION: screened on evenly
    spread rows, confirmed on every row where both are known."""
    if len(names) < 2 or len(frame) < MIN_ROWS:
        return []
    sample = frame[names].iloc[spread(len(frame), SCREEN_ROWS)].to_numpy(np.float64, na_value=np.nan, copy=True)
    sample[~np.isfinite(sample)] = np.nan
    with np.errstate(invalid="ignore", divide="ignore"):
        centred = sample - np.nanmean(sample, axis=0)
        centred = np.nan_to_num(centred / np.sqrt(np.nansum(centred**2, axis=0)))
    screen = centred.T @ centred
    found = []
    for a, b in zip(*np.nonzero(np.triu(np.abs(screen) >= NEAR_COPY_CORRELATION - SCREEN_MARGIN, k=1))):
        first, second = (frame[names[k]].to_numpy(np.float64, na_value=np.nan) for k in (a, b))
        both = np.isfinite(first) & np.isfinite(second)
        if both.sum() < MIN_ROWS or np.ptp(first[both]) == 0 or np.ptp(second[both]) == 0:
            continue
        r = float(np.corrcoef(first[both], second[both])[0, 1])
        if abs(r) >= NEAR_COPY_CORRELATION:
            found.append((names[a], names[b], r))
    return found
