"""What the command prints: the quality of the raw columns in their names, what was done with
each of them, and the ranked candidates."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

import numpy as np
import pandas as pd

import korvan_core as kc
import korvan_cpu as kcpu
from korvan import _columns, _dates, _prepare
from korvan._load import DataSet

FAMILY_NAME = {1: "raw", 2: "pair", 3: "triple"}
# Candidate kinds handed to the launch planner: one per family.
FAMILY_KIND = {1: 1, 2: 2, 3: 3}
# The ranked table's words: each kind of gain has one.
LEGEND = ("new: added as a column; residual: R² against what the raw features leave unexplained; "
          "r2, MI, pearson, spearman: against the target; variants: other operators on the same columns, "
          "in candidates.csv")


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
    as_parts, as_encoded = prepared_columns(miner)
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


def prepared_columns(miner: Any) -> tuple[dict[str, list[str]], dict[str, list[str]]]:
    """The prepared columns of the fitted miner's date columns (their parts) and of its encoded
    columns (an encoding, or one per class), by input column."""
    prepared = list(miner.get_feature_names_out())
    dates = set(miner.date_columns_)
    encoded_at = set(miner.categorical_columns_)
    width = len(miner.classes_) if miner.target_type_ == "multiclass" else 1
    as_parts, as_encoded = {}, {}
    at = expanded = 0  # positions among the prepared and among the expanded columns
    for j, name in enumerate(str(name) for name in miner.feature_names_in_):
        if j in dates:
            as_parts[name] = prepared[at:at + len(_dates.PARTS)]
            at += len(_dates.PARTS)
            expanded += len(_dates.PARTS)
            continue
        if expanded in encoded_at:
            as_encoded[name] = prepared[at:at + width]
            at += width
        else:
            at += 1
        expanded += 1
    return as_parts, as_encoded


def is_whole(column: Any) -> bool:
    values = column.to_numpy(np.float64, na_value=np.nan)
    finite = values[np.isfinite(values)]
    return bool(np.array_equal(finite, np.round(finite)))


def positions(candidates: pd.DataFrame) -> list[tuple[int, ...]]:
    """Each candidate's members as positions among the prepared columns."""
    return [tuple(members) for members in candidates["positions"]]


def collapse_variants(candidates: pd.DataFrame, n_added: int) -> tuple[list[int], list[int]]:
    """Rows of the ranked list to show: the added ones, then the best candidate of each set of
    columns not yet shown; and per shown row, how many variants of its columns it stands for."""
    shown: list[int] = list(range(min(n_added, len(candidates))))
    first_of: dict[frozenset, int] = {}
    for k in shown:
        first_of.setdefault(frozenset(candidates["members"].iloc[k]), k)
    variants = {k: 0 for k in shown}
    for k in range(len(shown), len(candidates)):
        key = frozenset(candidates["members"].iloc[k])
        if key in first_of:
            variants[first_of[key]] += 1
        else:
            first_of[key] = k
            shown.append(k)
            variants[k] = 0
    return shown, [variants[k] for k in shown]


def record_top(candidates: pd.DataFrame, combos: list[tuple[int, ...]], n_added: int,
               top: int) -> kc.NativeReportTable:
    shown, variants = collapse_variants(candidates, n_added)
    table = kc.NativeReportTable()
    primary = ["gain", "r2", "mutual_info"] if "gain" in candidates else ["r2", "mutual_info"]
    for rank, (k, count) in enumerate(zip(shown[:top], variants[:top]), start=1):
        row = candidates.iloc[k]
        table.append(
            combo=list(combos[k]),
            feature_names=list(row["members"]),
            metric_names=primary,
            metric_values=[float(row[name]) for name in primary],
            secondary_metric_names=["pearson", "spearman"],
            secondary_metric_values=[float(row["pearson"]), float(row["spearman"])],
            family=FAMILY_NAME[len(row["members"])],
            expression=row["expression"],
            params={"rank": rank, "arity": len(row["members"]), "added": int(k < n_added), "variants": count},
            candidate_id=f"cand-{k + 1:06d}",
        )
    return table


def print_table(table: kc.NativeReportTable) -> None:
    # The expression column is as wide as the longest: a name is never cut.
    width = max([len("expression")] + [len(table.expression(i)) for i in range(len(table))])
    print(f"\nTop {len(table)} candidates, one line per set of columns:")
    titles = {"gain": "residual", "r2": "r2", "mutual_info": "MI"}
    primary = table.metric_names(0) if len(table) else ["r2", "mutual_info"]
    header = (f"{'#':>3} {'new':>3}  {'expression':<{width}} {'family':<7} "
              + " ".join(f"{titles[name]:>8}" for name in primary) + f" {'pearson':>8} {'spearman':>8} variants")
    print(header)
    print("-" * len(header))
    for i in range(len(table)):
        params = table.params(i)
        pearson, spearman = table.secondary_metric_values(i)
        print(f"{params['rank']:>3} {'+' if params['added'] else '':>3}  {table.expression(i):<{width}} "
              f"{table.family(i):<7} " + " ".join(f"{value:8.4f}" for value in table.metric_values(i))
              + f" {pearson:+8.4f} {spearman:+8.4f} {params['variants'] or '':>8}")
    print(LEGEND)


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
