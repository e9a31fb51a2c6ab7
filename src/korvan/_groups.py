"""Candidates of category groups: what a category, or two combined, says beyond its encoding.

The grouping columns are the target-encoded categories and the numeric columns of few values
(a code, a year, a count). Their candidates are a category's share of the rows, the target
encoded within a numeric category or within two categories combined (as the categories
themselves are encoded: cross-fitted on the training rows), and a number's mean, deviation from
that mean and rank within a category. The native core builds them from per-category tables, so
that the training rows and new rows read one table; here they are enumerated and screened
against the residual of the prepared features, the best joining the greedy picks.
"""

from __future__ import annotations

from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, replace

import numpy as np

from korvan import _native

# The codes of the statistics, as the core numbers them, and the kind of column each gives.
FREQUENCY, TARGET_MEAN, MEAN, DEVIATION, RANK = range(5)
KINDS = ("frequency", "target mean", "group mean", "deviation from group mean", "rank in group")
# Numeric columns of at most this many distinct training values are grouping columns too, if
# their values hold MIN_GROUP_ROWS training rows on average: the statistics of a number within
# smaller groups (an age, a count of a few rows each) are mostly noise that a tree model splits on.
MAX_NUMERIC_LEVELS = 64
MIN_GROUP_ROWS = 30
# Candidates of the groups that reach the greedy picks beside the derived columns.
GROUP_SHORTLIST = 32
# Values built per native call of the screening: about 30 MB of columns.
CHUNK_VALUES = 2**22


@dataclass(frozen=True)
class GroupingColumn:
    """A column whose values are categories: a target-encoded input column (its categories
    those of the encoder) or a numeric prepared column of few values."""

    at: int  # prepared position (an encoded column's first output)
    encoded: int | None  # position among the encoder's columns, or None for a numeric column
    values: np.ndarray | None  # a numeric column's sorted training values
    levels: int  # codes, the last one for a category not seen in fit


@dataclass(frozen=True)
class GroupKey:
    """One candidate: a statistic of the category of grouping column `group` (combined with
    `second`), over prepared column `feature` or over output `output` of the target."""

    statistic: int
    group: int
    second: int | None
    feature: int | None
    output: int | None
    group_at: int
    second_at: int | None
    suffixes: tuple[str, str]  # what an encoded grouping column's prepared name adds to its own ("[ots]"), or ""
    output_label: str  # an encoding's suffix, "ots" or "ots:CLASS"

    @property
    def members(self) -> tuple[int, ...]:
        return tuple(j for j in (self.group_at, self.second_at, self.feature) if j is not None)

    @property
    def kind(self) -> str:
        return KINDS[self.statistic]

    @property
    def operators(self) -> tuple[str, ...]:
        """None: a group statistic applies no operator to its members."""
        return ()

    def name(self, names: list[str]) -> str:
        def bare(at: int, suffix: str) -> str:
            return names[at][:len(names[at]) - len(suffix)]

        group = bare(self.group_at, self.suffixes[0])
        if self.second_at is not None:
            group = f"{group}&{bare(self.second_at, self.suffixes[1])}"
        if self.statistic == FREQUENCY:
            return f"freq({group})"
        if self.statistic == TARGET_MEAN:
            return f"{group}[{self.output_label}]"
        assert self.feature is not None  # every other statistic is of a feature
        feature = names[self.feature]
        return {MEAN: f"mean({feature}|{group})", DEVIATION: f"{feature}-mean({feature}|{group})",
                RANK: f"rank({feature}|{group})"}[self.statistic]


# The codes of some rows (None: every row) in some grouping columns (rows x columns).
CodeReader = Callable[[np.ndarray | None, list[int]], np.ndarray]


@dataclass
class GroupRows:
    """Rows of a table whose category codes are read when asked, for the grouping columns asked
    (a wide table's codes are never held whole) and, on training rows, what the target means
    learn from: the targets (rows x outputs) and each row's fold."""

    read: CodeReader
    levels: np.ndarray  # of every grouping column
    targets: np.ndarray | None = None
    folds: np.ndarray | None = None
    rows: np.ndarray | None = None  # positions in the table; None: every row

    def take(self, rows: np.ndarray) -> GroupRows:
        return GroupRows(self.read, self.levels, None if self.targets is None else self.targets[rows],
                         None if self.folds is None else self.folds[rows], rows if self.rows is None else self.rows[rows])

    def codes(self, columns: list[int]) -> np.ndarray:
        return self.read(self.rows, columns)


def localised(keys: list[GroupKey]) -> tuple[list[int], list[GroupKey]]:
    """The grouping columns the keys read, and the keys numbering them by position in that list."""
    columns = sorted({g for key in keys for g in (key.group, key.second) if g is not None})
    at = {g: k for k, g in enumerate(columns)}
    return columns, [replace(key, group=at[key.group], second=None if key.second is None else at[key.second])
                     for key in keys]


@dataclass(frozen=True)
class NewGroupColumn:
    """A picked group candidate and the table it learned on every training row."""

    key: GroupKey
    table: tuple

    @property
    def members(self) -> tuple[int, ...]:
        return self.key.members

    @property
    def kind(self) -> str:
        return self.key.kind

    def name(self, names: list[str]) -> str:
        return self.key.name(names)


def numeric_grouping(prepared: np.ndarray, numeric_at: list[int]) -> list[GroupingColumn]:
    """The numeric prepared columns of 2 to MAX_NUMERIC_LEVELS distinct training values, and
    MIN_GROUP_ROWS rows per value on average."""
    most = min(MAX_NUMERIC_LEVELS, len(prepared) // MIN_GROUP_ROWS)
    out = []
    # Most numeric columns have many values: a sample of rows tells so without sorting them all.
    sample = prepared[np.linspace(0, len(prepared) - 1, min(len(prepared), 4096)).astype(np.int64)]
    for at in numeric_at:
        if len(np.unique(sample[:, at])) > most:
            continue
        values = np.unique(prepared[:, at])
        if 2 <= len(values) <= most:
            out.append(GroupingColumn(at, None, values, len(values) + 1))
    return out


def reader(columns: list[GroupingColumn], prepared: np.ndarray,
           categories: Callable[[np.ndarray | None, int], np.ndarray] | None) -> CodeReader:
    """Reads codes: an encoded column's from `categories` (rows, its position among the encoded
    columns), a numeric one's from its prepared values; a value not seen in fit takes its
    column's last code."""

    def read(rows: np.ndarray | None, asked: list[int]) -> np.ndarray:
        out = np.empty((len(prepared) if rows is None else len(rows), len(asked)), dtype=np.int64)
        for k, g in enumerate(asked):
            column = columns[g]
            if column.encoded is not None:
                assert categories is not None  # given whenever a column is encoded
                out[:, k] = categories(rows, column.encoded)
                continue
            assert column.values is not None  # a numeric column keeps its values
            values = prepared[:, column.at] if rows is None else prepared[rows, column.at]
            position = np.minimum(np.searchsorted(column.values, values), len(column.values) - 1)
            out[:, k] = np.where(column.values[position] == values, position, len(column.values))
        return out

    return read


def candidates(columns: list[GroupingColumn], features: list[int], output_labels: list[str],
               n_rows: int) -> list[GroupKey]:
    """Every group candidate: the share of each grouping column of three or more categories, the
    encoding of each such numeric one and of each pair of grouping columns whose combined
    categories hold two rows on average, and the mean, deviation and rank of each feature within
    each grouping column other than itself."""

    def key(statistic: int, g: int, h: int | None = None, feature: int | None = None,
            output: int | None = None) -> GroupKey:
        return GroupKey(statistic, g, h, feature, output, columns[g].at, None if h is None else columns[h].at,
                        (suffix(g), "" if h is None else suffix(h)),
                        "" if output is None else output_labels[output])

    def suffix(g: int) -> str:
        # An encoded column's first output, whose position the key names, carries the first label.
        return "" if columns[g].encoded is None else f"[{output_labels[0]}]"

    outputs = range(len(output_labels))
    out = []
    for g, column in enumerate(columns):
        if column.levels > 3:
            out.append(key(FREQUENCY, g))
            if column.encoded is None:
                out.extend(key(TARGET_MEAN, g, output=k) for k in outputs)
    for g in range(len(columns)):
        for h in range(g + 1, len(columns)):
            if (columns[g].levels - 1) * (columns[h].levels - 1) <= n_rows / 2:
                out.extend(key(TARGET_MEAN, g, h, output=k) for k in outputs)
    for g, column in enumerate(columns):
        for feature in features:
            if feature != column.at:
                out.extend(key(statistic, g, feature=feature) for statistic in (MEAN, DEVIATION, RANK))
    return out


@dataclass
class Screened:
    keys: list[GroupKey]  # best first
    scores: np.ndarray  # share of the residual each explains
    columns: np.ndarray  # their columns on the screened rows (rows x keys)


def explained_shares(columns: np.ndarray, residual: np.ndarray) -> np.ndarray:
    """Per column, the share of the residuals' summed squares that it explains alone (the
    residuals have mean zero, so the column's own mean does not count)."""
    centred = columns - columns.mean(axis=0)
    sizes = (centred**2).sum(axis=0)
    with np.errstate(divide="ignore", invalid="ignore"):
        shares = ((centred.T @ residual) ** 2).sum(axis=1) / (sizes * float((residual**2).sum()))
    # A constant column, or one that holds only rounding noise of its mean, explains nothing.
    shares[sizes <= 1e-24 * np.maximum((columns**2).sum(axis=0), 1e-300)] = 0.0
    return np.nan_to_num(shares, nan=0.0, posinf=0.0)


def screen(rows: GroupRows, X: np.ndarray, residual: np.ndarray | None, keys: list[GroupKey], threads: int,
           scores: Callable[[np.ndarray, list[GroupKey]], np.ndarray] | None = None) -> Screened:
    """The GROUP_SHORTLIST keys whose columns on these training rows explain most of the residual
    (or score highest by `scores`, of a chunk's columns and keys)."""
    if scores is None:
        assert residual is not None  # the default score reads the residual
        residual = residual.reshape(len(residual), -1)

        def scores(columns: np.ndarray, _: list[GroupKey]) -> np.ndarray:
            return explained_shares(columns, residual)
    codes = rows.codes(list(range(len(rows.levels))))
    per_chunk = max(1, CHUNK_VALUES // max(len(X), 1))
    starts = range(0, len(keys), per_chunk)

    def score(start: int) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        chunk = keys[start:start + per_chunk]
        columns = _native.group_columns(codes, rows.levels, chunk, X, rows.targets, rows.folds)
        shares = scores(columns, chunk)
        best = np.argsort(-shares, kind="stable")[:GROUP_SHORTLIST]
        return start + best, shares[best], columns[:, best]

    positions, shares, columns = np.empty(0, dtype=np.int64), np.empty(0), np.empty((len(X), 0))
    with ThreadPoolExecutor(max_workers=threads) as pool:
        # Merged chunk by chunk, so that only the best columns are held.
        for found in pool.map(score, starts):
            positions, shares = np.concatenate([positions, found[0]]), np.concatenate([shares, found[1]])
            # Best first, ties in the order of the keys: the same on every thread count.
            best = np.lexsort((positions, -shares))[:GROUP_SHORTLIST]
            positions, shares = positions[best], shares[best]
            columns = np.hstack([columns, found[2]])[:, best]
    return Screened([keys[k] for k in positions], shares, np.ascontiguousarray(columns))


def fitted(rows: GroupRows, X: np.ndarray, keys: list[GroupKey]) -> list[NewGroupColumn]:
    """The keys with the tables they learn on these (every training) rows."""
    if not keys:
        return []
    columns, local = localised(keys)
    tables = _native.learn_group_tables(rows.codes(columns), rows.levels[columns], local, X, rows.targets)
    return [NewGroupColumn(key, tuple(table)) for key, table in zip(keys, tables)]


def build(rows: GroupRows, X: np.ndarray, columns: list[NewGroupColumn], training: bool) -> np.ndarray:
    """The columns over the rows (rows x columns): on the training rows their cross-fitted
    target means, on new rows the training tables' values."""
    grouping, keys = localised([column.key for column in columns])
    codes, levels = rows.codes(grouping), rows.levels[grouping]
    # Only the features the keys read.
    features = sorted({key.feature for key in keys if key.feature is not None})
    at = {j: k for k, j in enumerate(features)}
    keys = [replace(key, feature=None if key.feature is None else at[key.feature]) for key in keys]
    X = X[:, features]
    if training:
        return _native.group_columns(codes, levels, keys, X, rows.targets, rows.folds)
    return _native.apply_group_tables(codes, levels, keys, X, [column.table for column in columns])


def target_mean_keys(n_outputs: int) -> list[GroupKey]:
    """The target mean of each output within the categories of one grouping column."""
    return [GroupKey(TARGET_MEAN, 0, None, None, k, 0, None, ("", ""), "") for k in range(n_outputs)]


def smoothed_means(codes: np.ndarray, levels: int, targets: np.ndarray, prior_weight: float,
                   priors: np.ndarray) -> np.ndarray:
    """Each category's smoothed mean of each target over every row, then the prior of a
    category not seen (levels + 1 x targets): the table that new rows of one column read."""
    n = len(codes)
    tables = _native.learn_group_tables(codes.reshape(n, 1), np.array([levels + 1]), target_mean_keys(targets.shape[1]),
                                        np.empty((n, 0)), targets, prior_weight, list(priors))
    out = np.empty((levels + 1, targets.shape[1]))
    for k, (keys, values, unseen, _offsets, _sorted) in enumerate(tables):
        out[:, k] = unseen
        out[keys, k] = values
    return out


def cross_fitted_means(codes: np.ndarray, levels: int, targets: np.ndarray, folds: np.ndarray, prior_weight: float,
                       prior: float | None) -> np.ndarray:
    """Each row's smoothed mean of each target (rows x targets) within its category of one
    column, from the rows of the other folds: the cross-fitted encoding of that column."""
    n = len(codes)
    return _native.group_columns(codes.reshape(n, 1), np.array([levels]), target_mean_keys(targets.shape[1]),
                                 np.empty((n, 0)), targets, folds, prior_weight, prior)
