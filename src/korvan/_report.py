"""What the command prints: the quality of the raw columns in their names, what was done with
each of them, and the ranked candidates."""

from __future__ import annotations

from collections.abc import Collection
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import pandas as pd

import korvan_core as kc
import korvan_cpu as kcpu
from korvan import _columns, _groups, _prepare
from korvan._load import DataSet
from korvan._operators import INTERACTION_TYPES, OPERATORS, Recipe

FAMILY_NAME = {1: "raw", 2: "pair", 3: "triple"}
# Candidate kinds handed to the launch planner: one per family.
FAMILY_KIND = {1: 1, 2: 2, 3: 3}
# The ranked table's words, one meaning each: "adds" is the figure the summary gives for a new column.
LEGEND = ("new: added as a column",
          "adds: the share of the target's variance a new column adds on the training rows, beyond the raw\n"
          "      features and the new columns above it (the figure of the summary above)",
          "residual: R² of the candidate alone against what the raw features leave unexplained",
          "r2, MI, pearson, spearman: against the target",
          "variants: other candidates on the same columns, or with the same values (in candidates.csv)")
ENCODING_LEGEND = "NAME[ots]: category column NAME target-encoded (a row's category's mean target on other rows)"
CLASS_ENCODING_LEGEND = ("NAME[ots:CLASS]: category column NAME target-encoded (the share of class CLASS in a row's\n"
                         "      category on other rows)")
CLASS_LEGEND = "class: r2, MI, pearson and spearman are against this class's indicator (the one explained best)"
# An operator's and an interaction type's words, by their names; {} is a column in words.
OPERATOR_WORDS = {"identity": "{}", "log1p": "log(1 + {})", "sqrt": "the square root of {}",
                  "square": "the square of {}", "reciprocal": "the reciprocal of {}"}
INTERACTION_WORDS = {"product": "the product of {a} and {b}, each centred", "sum": "the sum of {a} and {b}",
                     "ratio": "{a} divided by {b}", "inverse ratio": "{b} divided by {a}",
                     "difference": "{a} minus {b}"}


@dataclass
class Quality:
    lines: list[str]  # the report, one finding a line
    empty: list[str]  # constant or all missing: left out
    missing: dict[str, int] = field(default_factory=dict)  # per column with missing values, their number
    classes: dict[str, str] = field(default_factory=dict)  # per column, the analyser's class of its values


def analyse_quality(data: DataSet) -> Quality:
    """The analyser's findings on the raw columns, by name, and the warnings of loading; categories
    as codes, a missing category as a missing value. What the search makes of each column is
    added once the miner is fitted (column_fates)."""
    frame = data.features
    names = [str(name) for name in frame.columns]
    categorical = set(data.categorical)
    as_codes = [name for name in names if name in categorical or not _prepare.is_numeric(frame[name])]
    columns = np.empty((frame.shape[1], len(frame)), dtype=np.float32)
    for j, name in enumerate(names):
        column = frame[name]
        if name in as_codes:
            codes = pd.factorize(_prepare.category_values(column), use_na_sentinel=True)[0]
            columns[j] = np.where(codes < 0, np.nan, codes)
        else:
            columns[j] = column.to_numpy(np.float64, na_value=np.nan)
    analyser = kcpu.DataQualityAnalyzer()
    _total, _nan, inf, neg_inf = analyser.analyze_nan_inf(columns)
    _has, total_missing, complete_rows, _complete, with_missing, _rows = analyser.analyze_missing(columns)
    classes: dict[str, str] = {names[j]: kind for j, _h, _u, _r, kind, _text in analyser.analyze_entropy(columns)}

    # The analyser's entropy is normalised by the sample count, so every binary column of a large
    # table is "low variance", and its value key merges values below 1e-6 or beyond 1e13 apart:
    # only a column with fewer than two distinct values is left out, the other classes are advice.
    empty = [name for name in names if frame[name].nunique(dropna=True) < 2]
    low = [name for name in names if classes[name] in ("constant", "low_variance") and name not in empty]
    missing = {names[j]: int(np.isnan(columns[j]).sum()) for j in with_missing}

    lines = [f"Data quality of {len(names)} feature columns x {len(frame)} rows:"]
    lines.append(f"  missing values: {total_missing}; {complete_rows} of {len(frame)} rows complete")
    if inf or neg_inf:
        lines.append(f"  infinite values: {inf} (+) {neg_inf} (-), replaced like missing values")
    if empty:
        lines.append(f"  constant or all missing: {', '.join(empty)} -> left out of the search")
    if low:
        lines.append(f"  low entropy: {', '.join(low)} -> kept (a flag or a rare level can still drive the target)")
    lines.extend(f"  {warning}" for warning in data.warnings)
    return Quality(lines, empty, missing, classes)


def column_fates(quality: Quality, data: DataSet, miner: Any) -> list[str]:
    """What the fitted miner made of each column it was given, from its own facts (its date
    columns and their readings, its encoded columns and their outputs): added to the report."""
    frame = data.features
    names = [str(name) for name in miner.feature_names_in_]
    as_parts, as_encoded = column_outputs(miner)
    readings = {names[j]: reading for j, reading in zip(miner.date_columns_, miner.date_readings_)}
    lines = []
    for name, parts in as_parts.items():
        reading = readings[name]
        how = "" if reading is None else f" (read as {reading.format})"
        lines.append(f"  date: {name} -> its parts {', '.join(parts)}{how}")
        if reading is not None and reading.note is not None:
            lines.append(f"    {name}: {reading.note}")
    if as_encoded and miner.target_type_ != "multiclass":
        lines.append(f"  categories: {', '.join(as_encoded)} -> target-encoded as "
                     + ", ".join(outputs[0] for outputs in as_encoded.values()))
    elif as_encoded:
        first, *_, last = next(iter(as_encoded.values()))
        lines.append(f"  categories: {', '.join(as_encoded)} -> target-encoded, a column per class each "
                     f"({first} to {last})")
    for name in as_encoded:
        why = _columns.text_reason(frame[name]) if not _prepare.is_numeric(frame[name]) else None
        if why is not None:
            lines.append(f"    {name} is {why}")
    filled = [f"{name} {count}" for name, count in quality.missing.items() if name in names and name not in as_encoded]
    as_category = [f"{name} {count}" for name, count in quality.missing.items() if name in as_encoded]
    if filled or as_category:
        lines.append("  missing values:")
    if filled:
        lines.append(f"    replaced by the column's mean: {', '.join(filled)}")
    if as_category:
        lines.append(f"    a category of their own in the target encoding: {', '.join(as_category)}")
    # A continuous column has all-distinct values too: only whole numbers and categories look like ids.
    ids = [name for name in names if quality.classes.get(name) in ("unique_id", "high_cardinality")
           and name not in as_parts and (name in as_encoded or is_whole(frame[name]))]
    if ids:
        lines.append(f"  identifier-like: {', '.join(ids)} -> kept (leave out with --exclude)")
    if lines:
        lines.insert(0, "Columns as searched:")
    quality.lines.extend(lines)
    return lines


def column_outputs(miner: Any) -> tuple[dict[str, list[str]], dict[str, list[str]]]:
    """The prepared columns of the fitted miner's date columns (their parts) and of its encoded
    columns (an encoding, or one per class), by input column, as its column plan has them."""
    plan = miner.column_plan_
    as_parts = {row.column: list(row.outputs) for row in plan.itertuples() if row.fate == "date parts"}
    as_encoded = {row.column: list(row.outputs) for row in plan.itertuples() if row.fate == "target-encoded"}
    return as_parts, as_encoded


def is_whole(column: Any) -> bool:
    values = column.to_numpy(np.float64, na_value=np.nan)
    finite = values[np.isfinite(values)]
    return bool(np.array_equal(finite, np.round(finite)))


@dataclass
class Columns:
    """The miner's prepared columns in words: each as a figure of a sentence, and a grouping
    column by the bare name of its input."""

    words: list[str]
    bare: list[str]
    classes: list[str] | None  # the class of each output of an encoding; None for regression


def prepared_columns(miner: Any) -> Columns:
    names = [str(name) for name in miner.get_feature_names_out()[:len(miner.fill_values_)]]
    words, bare = list(names), list(names)
    classes = None
    if miner.classes_ is not None:
        classes = [str(c) for c in (miner.classes_ if miner.target_type_ == "multiclass" else miner.classes_[1:])]
    for row in miner.column_plan_.itertuples():
        if row.fate == "target-encoded":
            for output, at in enumerate(row.positions):
                bare[at] = row.column
                words[at] = f"{row.column}'s target encoding" + ("" if classes is None else f" for class {classes[output]}")
    return Columns(words, bare, classes)


def describe(key: Recipe | _groups.GroupKey, columns: Columns) -> str:
    """A new column in words, from what it is built of."""
    words = columns.words
    if isinstance(key, Recipe):
        if key.c is not None:
            assert key.b is not None  # a triple has all three
            return f"the product of {words[key.a]}, {words[key.b]} and {words[key.c]}, each centred"
        left = OPERATOR_WORDS[OPERATORS[key.op_a].name].format(words[key.a])
        if key.b is None:
            return left
        right = OPERATOR_WORDS[OPERATORS[key.op_b].name].format(words[key.b])
        return INTERACTION_WORDS[INTERACTION_TYPES[key.interaction].name].format(a=left, b=right)
    group = columns.bare[key.group_at]
    if key.second_at is not None:
        group = f"{group} and {columns.bare[key.second_at]}"
    if key.statistic == _groups.FREQUENCY:
        return f"the share of the rows with the row's {group}"
    if key.statistic == _groups.TARGET_MEAN:
        assert key.output is not None  # an encoding is of one output
        of = "the mean of the target" if columns.classes is None else f"the share of class {columns.classes[key.output]}"
        return f"{of} among the rows with the row's {group}, from other rows (a target encoding)"
    assert key.feature is not None  # every other statistic is of a feature
    feature = words[key.feature]
    return {_groups.MEAN: f"the mean of {feature} among the rows with the row's {group}",
            _groups.DEVIATION: f"{feature} less its mean among the rows with the row's {group}",
            _groups.RANK: f"the rank of {feature} among the rows with the row's {group}"}[key.statistic]


def legend(encoded: bool, by_class: bool, multiclass: bool, by_gain: bool = True) -> list[str]:
    """The table's words (a ranking by R² has no adds nor residual), and those of the encoded
    columns' names that it shows."""
    lines = [line for line in LEGEND if by_gain or not line.startswith(("adds:", "residual:"))]
    if encoded:
        lines.append(CLASS_ENCODING_LEGEND if by_class else ENCODING_LEGEND)
    if multiclass:
        lines.append(CLASS_LEGEND)
    return lines


def positions(candidates: pd.DataFrame) -> list[tuple[int, ...]]:
    """Each candidate's members as positions among the prepared columns."""
    return [tuple(members) for members in candidates["positions"]]


# The scores that tell two candidates' values apart: equal in all of them, they hold one column
# (up to its sign, which a model undoes).
FINGERPRINT = ("gain", "r2", "mutual_info", "pearson", "spearman")


def fingerprint(row: Any) -> tuple[float, ...] | None:
    values = [float(getattr(row, name)) for name in FINGERPRINT if hasattr(row, name)]
    if not values or any(np.isnan(values)):
        return None
    return tuple(float(np.float32(abs(value))) for value in values)


def collapse_variants(candidates: pd.DataFrame, added: Collection[int]) -> tuple[list[int], list[int]]:
    """Rows of the ranked list to show: the added ones, then the best candidate of each set of
    columns not yet shown, a candidate identical to one shown (the same expression, or the same
    values) not shown again; and per shown row, how many others it stands for."""
    shown: list[int] = []
    variants: dict[int, int] = {}
    first_of: dict[Any, int] = {}
    for k, row in enumerate(candidates.itertuples(index=False)):
        keys = [("members", frozenset(row.members)), ("expression", row.expression)]
        if (values := fingerprint(row)) is not None:
            keys.append(("values", values))
        # An added column is always shown; the others join the first shown row they equal.
        same = [first_of[key] for key in keys if key in first_of] if k not in added else []
        if same:
            variants[same[0]] += 1
            continue
        shown.append(k)
        variants[k] = 0
        for key in keys:
            first_of.setdefault(key, k)
    return shown, [variants[k] for k in shown]


def record_top(candidates: pd.DataFrame, combos: list[tuple[int, ...]], adds: dict[int, float],
               top: int) -> kc.NativeReportTable:
    """The ranked table: adds holds what each added column adds, by its row of candidates."""
    shown, variants = collapse_variants(candidates, adds)
    table = kc.NativeReportTable()
    primary = ["adds", "gain", "r2", "mutual_info"] if "gain" in candidates else ["r2", "mutual_info"]
    for rank, (k, count) in enumerate(zip(shown[:top], variants[:top]), start=1):
        row = candidates.iloc[k]
        scores = {**row, "adds": adds.get(k, np.nan)}
        table.append(
            combo=list(combos[k]),
            feature_names=list(row["members"]),
            metric_names=primary,
            metric_values=[float(scores[name]) for name in primary],
            secondary_metric_names=["pearson", "spearman"],
            secondary_metric_values=[float(row["pearson"]), float(row["spearman"])],
            family=FAMILY_NAME[len(row["members"])],
            expression=row["expression"],
            params={"rank": rank, "arity": len(row["members"]), "added": int(k in adds), "variants": count,
                    "class": str(row["class"]) if "class" in candidates else ""},
            candidate_id=f"cand-{k + 1:06d}",
        )
    return table


def print_table(table: kc.NativeReportTable, legend_lines: list[str]) -> None:
    # The expression column is as wide as the longest: a name is never cut.
    width = max([len("expression")] + [len(table.expression(i)) for i in range(len(table))])
    print(f"\nTop {len(table)} candidates, one line per set of columns:")
    titles = {"adds": "adds", "gain": "residual", "r2": "r2", "mutual_info": "MI"}
    primary = table.metric_names(0) if len(table) else ["r2", "mutual_info"]
    by_class = len(table) > 0 and table.params(0)["class"] != ""
    header = (f"{'#':>3} {'new':>3}  {'expression':<{width}} {'family':<7} "
              + " ".join(f"{titles[name]:>8}" for name in primary) + f" {'pearson':>8} {'spearman':>8} variants"
              + ("  class" if by_class else ""))
    print(header)
    print("-" * len(header))
    for i in range(len(table)):
        params = table.params(i)
        pearson, spearman = table.secondary_metric_values(i)
        print(f"{params['rank']:>3} {'+' if params['added'] else '':>3}  {table.expression(i):<{width}} "
              f"{table.family(i):<7} " + " ".join(figure(value) for value in table.metric_values(i))
              + f" {pearson:+8.4f} {spearman:+8.4f} {params['variants'] or '':>8}"
              + (f"  {params['class']}" if by_class else ""))
    for line in legend_lines:
        print(line)


def figure(value: float) -> str:
    """A score of the table; blank where it has none (adds of a column not added)."""
    return f"{'':>8}" if np.isnan(value) else f"{value:8.4f}"


def plan_batches(table: kc.NativeReportTable, max_blocks: int) -> None:
    combos = [table.combo(i) for i in range(len(table))]
    scheduler = kcpu.BatchScheduler(max_blocks=max_blocks)
    batches = scheduler.create_batches(
        [FAMILY_KIND[len(c)] for c in combos],
        combos,
        [[0] * len(c) for c in combos],
        [[0] * max(len(c) - 1, 1) for c in combos],
    )
    print(f"\nGPU launch plan ({len(batches)} batches, batch size {scheduler.optimal_batch_size()}):")
    for number, (kinds, features, _ops, _inter, _ts, arity, count) in enumerate(batches):
        print(f"  batch {number}: arity {arity}, {count} candidates, kinds {sorted(set(kinds))}, "
              f"features {sorted(set(features))}")
