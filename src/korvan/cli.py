"""The ``korvan`` command: ``korvan mine --data FILE.csv --target NAME ...``.

``mine`` reads a CSV table with a header row (the target defaults to the last
column), then:

1. prints the data quality report as the analyser writes it, with the names
   of the columns it numbers; only constant and all-missing columns are left
   out, its low-entropy and identifier-like lists are advice; rows without a
   target are dropped;
2. fits an :class:`~korvan.InteractionMiner`: missing and non-finite values are
   replaced by their column's mean, date columns become numeric parts, every
   non-numeric column (and the numeric ones named with ``--categorical``) is
   target-encoded as ``NAME[ots]``, and the candidates (products up to
   ``--max-arity``, operators and interaction types) are scored on
   ``--threads`` threads against the residual of the raw features and the
   significant ones picked greedily (``--rank-by r2``: every single feature,
   pair and triple scored with all four metrics and ranked by R², then
   mutual information);
3. records the best candidates in a native report table and prints them (and,
   with ``--plan``, the GPU launch batches for them);
4. cross-validates a ridge regression on the prepared features alone and with
   the new columns added (the miner inside the pipeline, so each fold learns
   from its training rows alone), and prints the gain in R²;
5. writes the ranked candidates (CSV), the quality report and a heatmap of the
   pairwise scores to ``--out``.

Without ``--data`` it mines the diabetes data that ships with scikit-learn
(``sex`` target-encoded). ``--synthetic N_SAMPLES N_FEATURES`` runs on a seeded
data set whose target depends on the product of two centred features; that
planted pair must come out on top.
"""

from __future__ import annotations

import argparse
import csv
import importlib.util
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

import korvan_core as kc
import korvan_cpu as kcpu
from korvan import __version__, _dates, _prepare, _search

DIABETES_FEATURES = ["age", "sex", "bmi", "bp", "tc", "ldl", "hdl", "tch", "ltg", "glu"]
FAMILY_NAME = {1: "raw", 2: "pair", 3: "triple"}
# Candidate kinds handed to the launch planner: one per family.
FAMILY_KIND = {1: 1, 2: 2, 3: 3}
SEPARATORS = ",;\t|"
SNIFF_BYTES = 1 << 16


class UsageError(Exception):
    """A bad option or an unreadable input: reported in one line, exit code 2."""


class OneLineParser(argparse.ArgumentParser):
    def error(self, message: str) -> None:  # argparse would print the usage block too
        raise UsageError(message)


@dataclass
class DataSet:
    features: Any  # DataFrame: one column per feature, in table order; NaN where missing
    y: np.ndarray  # finite
    categorical: list[str]  # numeric columns to encode besides the non-numeric ones
    description: str
    planted: tuple[str, str] | None = None


# ---- reading ----


def sklearn_data_dir() -> Path | None:
    spec = importlib.util.find_spec("sklearn")
    return None if spec is None or spec.origin is None else Path(spec.origin).parent / "datasets" / "data"


def from_frame(frame: Any, target: str | None, exclude: list[str], categorical: list[str], source: str) -> DataSet:
    """Split a table into features and a finite target; values beyond float32 are refused."""
    import pandas as pd

    columns = [str(c) for c in frame.columns]
    frame.columns = columns
    target = columns[-1] if target is None else target
    for option, names in (("--target", [target]), ("--exclude", exclude), ("--categorical", categorical)):
        for name in names:
            if name not in columns:
                raise UsageError(f"{option}: {source} has no column '{name}' (columns: {', '.join(columns)})")
    if target in exclude or target in categorical:
        raise UsageError(f"the target column '{target}' cannot also be excluded or categorical")
    if not pd.api.types.is_numeric_dtype(frame[target]) or pd.api.types.is_bool_dtype(frame[target]):
        raise UsageError(f"the target column '{target}' of {source} is not numeric")
    features = [c for c in columns if c != target and c not in exclude]
    if not features:
        raise UsageError(f"{source} has no feature column besides the target '{target}'")

    y = frame[target].to_numpy(dtype=np.float64, na_value=np.nan)
    has_target = np.isfinite(y)
    if not has_target.any():
        raise UsageError(f"{source} has no row with a target value")
    dropped = int((~has_target).sum())
    table = frame.loc[has_target, features] if dropped else frame[features]
    numeric = [name for name in features if name not in categorical and _prepare.is_numeric(table[name])]
    try:
        _prepare.check_range(y, f"the target column '{target}' of {source}")
        _prepare.check_range(table[numeric].to_numpy(np.float64, na_value=np.nan),
                             [f"column '{name}' of {source}" for name in numeric])
    except ValueError as exc:
        raise UsageError(str(exc)) from None
    description = f"{source}: {len(table)} samples x {len(features)} features, target '{target}'"
    if dropped:
        description += f" ({dropped} rows without a target dropped)"
    return DataSet(table, y[has_target], categorical, description)


def sniff_separator(path: Path) -> str:
    """The separator of the header and first rows; a comma when nothing else fits."""
    with open(path, newline="", encoding="utf-8", errors="replace") as handle:
        sample = handle.read(SNIFF_BYTES)
    try:
        return csv.Sniffer().sniff(sample, delimiters=SEPARATORS).delimiter
    except csv.Error:
        return ","


def load_csv(path: Path, target: str | None, exclude: list[str], categorical: list[str], sep: str | None,
             decimal: str) -> DataSet:
    import pandas as pd

    try:
        separator = sep or sniff_separator(path)
        if separator == decimal:
            raise UsageError(f"the separator and the decimal mark are both '{decimal}': give --sep or --decimal")
        frame = pd.read_csv(path, sep=separator, decimal=decimal)
    except pd.errors.EmptyDataError:
        raise UsageError(f"{path} is empty") from None
    except (OSError, UnicodeDecodeError, pd.errors.ParserError) as exc:
        reason = getattr(exc, "strerror", None) or str(exc).strip().splitlines()[-1]
        raise UsageError(f"cannot read {path}: {reason}") from None
    if len(frame) == 0:
        raise UsageError(f"{path} has a header but no rows")
    return from_frame(frame, target, exclude, categorical, path.name)


def load_diabetes(exclude: list[str], categorical: list[str] | None) -> DataSet:
    """The diabetes data files that scikit-learn ships (nothing is downloaded)."""
    import pandas as pd

    directory = sklearn_data_dir()
    if directory is None:
        raise UsageError("scikit-learn is not installed: give a table with --data")
    frame = pd.DataFrame(np.loadtxt(directory / "diabetes_data_raw.csv.gz"), columns=DIABETES_FEATURES)
    frame["progression"] = np.loadtxt(directory / "diabetes_target.csv.gz")
    return from_frame(frame, None, exclude, ["sex"] if categorical is None else categorical, "diabetes")


def make_synthetic(n_samples: int, n_features: int, seed: int) -> DataSet:
    """Features with assorted offsets and scales; y follows the product of two of them."""
    import pandas as pd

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
    return DataSet(pd.DataFrame(X, columns=names, copy=False), y, [],
                   f"synthetic: {n_samples} samples x {n_features} features, seed {seed}", (names[a], names[b]))


# ---- quality ----


@dataclass
class Quality:
    report: str
    empty: list[int]  # column positions: constant or all missing, left out
    low_entropy: list[int]  # the analyser's constant or low-variance columns that are not: advice only
    ids: list[int]  # advice only


def analyse_quality(data: DataSet) -> Quality:
    """Report on the raw columns; categories as codes, a missing category as a missing value."""
    import pandas as pd

    frame = data.features
    columns = np.empty((frame.shape[1], len(frame)), dtype=np.float32)
    for j, name in enumerate(frame.columns):
        column = frame[name]
        if name in data.categorical or not _prepare.is_numeric(column):
            codes = pd.factorize(_prepare.category_values(column), use_na_sentinel=True)[0]
            columns[j] = np.where(codes < 0, np.nan, codes)
        else:
            columns[j] = column.to_numpy(np.float64, na_value=np.nan)
    report = kcpu.DataQualityAnalyzer().full_report(columns)
    # The analyser's entropy is normalised by the sample count, so every binary column of a large
    # table is "low variance", and its value key merges values below 1e-6 or beyond 1e13 apart:
    # only a column with fewer than two distinct values is left out, its lists are advice.
    empty = [j for j, name in enumerate(frame.columns) if frame[name].nunique(dropna=True) < 2]
    return Quality(report, empty, [j for j in report_list(report, "Features to DROP") if j not in empty],
                   report_list(report, "ID columns"))


def report_list(report: str, label: str) -> list[int]:
    """A list of column indices from the report's fixed layout: one analysis serves the report and the lists."""
    line = next(line for line in report.splitlines() if line.startswith(f"  {label}: "))
    return [int(index) for index in line.split(": ", 1)[1].strip("[]").split(", ") if index]


def is_whole(column: Any) -> bool:
    values = column.to_numpy(np.float64, na_value=np.nan)
    finite = values[np.isfinite(values)]
    return bool(np.array_equal(finite, np.round(finite)))


# ---- the search and its report ----


def check_pair_enumerator(n_features: int, max_arity: int) -> None:
    """The resumable pair enumerator must hand out the pairs that the window scheduler enumerates."""
    count = _search.combination_count(n_features, max_arity)
    pairs = {tuple(c) for c in _search.enumerate_combos(n_features, 2) if len(c) == 2}
    drawn = set()
    smart = kcpu.SmartScheduler(n_features, 1, 1)
    batches = 0
    while True:
        feature_a, feature_b, *_ = smart.generate_batch(max(1, len(pairs) // 3 + 1))
        if not feature_a:
            break
        batches += 1
        drawn.update(zip(feature_a, feature_b))
    if max_arity >= 2 and drawn != pairs:
        raise RuntimeError("the pair enumerator and the window scheduler disagree")
    print(f"Enumerated {count} combinations; the pair enumerator handed out the same "
          f"{smart.count_seen()} pairs in {batches} resumable batches.")


def record_top(candidates: Any, top: int) -> kc.NativeReportTable:
    table = kc.NativeReportTable()
    primary = ["gain", "r2", "mutual_info"] if "gain" in candidates else ["r2", "mutual_info"]
    for rank, row in enumerate(candidates.head(top).itertuples(index=False)):
        table.append(
            combo=list(row.combo),
            feature_names=list(row.members),
            metric_names=primary,
            metric_values=[getattr(row, name) for name in primary],
            secondary_metric_names=["pearson", "spearman"],
            secondary_metric_values=[row.pearson, row.spearman],
            family=FAMILY_NAME[len(row.members)],
            expression=row.expression,
            params={"rank": rank + 1, "arity": len(row.members)},
            candidate_id=f"cand-{rank + 1:06d}",
        )
    return table


def print_table(table: kc.NativeReportTable) -> None:
    # The expression column is as wide as the longest: a name is never cut.
    width = max([len("expression")] + [len(table.expression(i)) for i in range(len(table))])
    print(f"\nTop {len(table)} candidates:")
    titles = {"gain": "gain", "r2": "r2", "mutual_info": "MI"}
    primary = table.metric_names(0) if len(table) else ["r2", "mutual_info"]
    header = (f"{'#':>3}  {'expression':<{width}} {'family':<7} "
              + " ".join(f"{titles[name]:>7}" for name in primary) + f" {'pearson':>8} {'spearman':>8}")
    print(header)
    print("-" * len(header))
    for i in range(len(table)):
        pearson, spearman = table.secondary_metric_values(i)
        print(f"{table.params(i)['rank']:>3}  {table.expression(i):<{width}} {table.family(i):<7} "
              + " ".join(f"{value:7.4f}" for value in table.metric_values(i)) + f" {pearson:+8.4f} {spearman:+8.4f}")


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


def miner_for(args: argparse.Namespace, data: DataSet, n_interactions: int, **settings: Any) -> Any:
    from korvan.miner import InteractionMiner

    return InteractionMiner(n_interactions=n_interactions, max_arity=args.max_arity, categorical=data.categorical,
                            mi_bins=args.mi_bins, n_jobs=args.threads, random_state=args.seed,
                            chunk_size=args.chunk, rank_by=args.rank_by, max_candidates=args.max_candidates,
                            budget=args.budget, **settings)


def ridge_pipeline(miner: Any) -> Any:
    """The miner, then a ridge regression on standardised columns (the miner's output is fresh: scaled in place)."""
    from sklearn.linear_model import Ridge
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler

    return make_pipeline(miner, StandardScaler(copy=False), Ridge(alpha=1.0, copy_X=False))


def cross_validate(data: DataSet, args: argparse.Namespace) -> tuple[float, float]:
    """Mean held-out R² of a ridge regression without and with the top interaction columns.

    Equal to cross_val_score of the two pipelines with the same folds: the miner
    learns the fill values, encodings, interactions and centring means from the
    training part of each fold alone; the held-out part only receives them."""
    from sklearn.metrics import r2_score
    from sklearn.model_selection import KFold
    from tqdm import tqdm

    folds = KFold(n_splits=args.folds, shuffle=True, random_state=args.seed)
    raw = ridge_pipeline(miner_for(args, data, 0))
    added = ridge_pipeline(miner_for(args, data, args.interactions, score_all=False))
    scores: dict[str, list[float]] = {"raw": [], "added": []}
    for train, test in tqdm(list(folds.split(data.y)), desc="cross-validation", unit="fold",
                            disable=args.no_progress, file=sys.stderr):
        X_train, X_test = data.features.iloc[train], data.features.iloc[test]
        for name, pipeline in (("raw", raw), ("added", added)):
            pipeline.fit(X_train, data.y[train])
            scores[name].append(float(r2_score(data.y[test], pipeline.predict(X_test))))
        del X_train, X_test
    return float(np.mean(scores["raw"])), float(np.mean(scores["added"]))


# ---- writing ----


def float32_text(value: float) -> str:
    """The shortest text that reads back as the same float32 (scores are float32 values)."""
    return "" if np.isnan(value) else str(np.float32(value))


def write_candidates(path: Path, candidates: Any) -> None:
    with open(path, "w", newline="", encoding="utf-8") as handle:
        writer = csv.writer(handle)
        scores = [*_search.METRICS, *(["gain"] if "gain" in candidates else [])]
        writer.writerow(["rank", "expression", "members", *scores])
        for rank, row in enumerate(candidates.itertuples(index=False), start=1):
            writer.writerow([rank, row.expression, ";".join(row.members),
                             *(float32_text(getattr(row, score)) for score in scores)])


def write_heatmap(candidates: Any, names: list[str], path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    n = len(names)
    left = np.full((n, n), np.nan)
    right = np.full((n, n), np.nan)
    if "gain" in candidates:
        # R² against the residual of the raw features: of the pair's product, and the best of any of its columns.
        titles = ("product, R² on residual", "best column, R² on residual")
        for combo, expression, gain in zip(candidates["combo"], candidates["expression"], candidates["gain"]):
            if len(combo) == 2:
                a, b = combo
                if expression == f"({names[a]}-mean)*({names[b]}-mean)":
                    left[a, b] = left[b, a] = gain
                right[a, b] = right[b, a] = np.fmax(right[a, b], gain)
    else:
        titles = ("mutual information (nats)", "|Pearson|")
        for combo, score_mi, score_pearson in zip(candidates["combo"], candidates["mutual_info"],
                                                  candidates["pearson"]):
            if len(combo) <= 2:  # the diagonal holds the raw feature's own score
                a, b = combo[0], combo[-1]
                left[a, b] = left[b, a] = score_mi
                right[a, b] = right[b, a] = abs(score_pearson)
    fig, axes = plt.subplots(1, 2, figsize=(max(8, 0.5 * n + 6), max(4, 0.25 * n + 3)), constrained_layout=True)
    for ax, matrix, title in ((axes[0], left, titles[0]), (axes[1], right, titles[1])):
        image = ax.imshow(matrix, cmap="viridis")
        ax.set_title(f"pairs: {title}" if "gain" in candidates else f"pairwise interactions: {title}")
        if n <= 30:
            ax.set_xticks(range(n), names, rotation=90)
            ax.set_yticks(range(n), names)
        fig.colorbar(image, ax=ax, shrink=0.8)
    fig.savefig(path, dpi=100)
    plt.close(fig)


def prepare_out(out: Path) -> None:
    """Creates the output directory and proves it writable before the work starts."""
    try:
        out.mkdir(parents=True, exist_ok=True)
        with tempfile.TemporaryFile(dir=out):
            pass
    except OSError as exc:
        raise UsageError(f"--out: cannot write to {out}: {exc.strerror or exc}") from None


# ---- the command ----


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = OneLineParser(prog="korvan", description="Feature-interaction mining on Korvan's native layer.")
    parser.add_argument("--version", action="version", version=f"korvan {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND",
                                     parser_class=OneLineParser)
    mine = commands.add_parser(
        "mine", help="mine the feature interactions of a table",
        description="Mine feature interactions (data quality, target encoding, enumeration, scoring, ranking, "
                    "cross-validated gain, heatmap).")
    mine.add_argument("--data", type=Path, metavar="FILE.csv",
                      help="CSV table with a header row, one sample per row "
                           "(default: the diabetes data that ships with scikit-learn)")
    mine.add_argument("--target", metavar="NAME", help="target column (default: the last column)")
    mine.add_argument("--exclude", nargs="+", default=[], metavar="NAME",
                      help="columns to leave out, such as identifiers")
    mine.add_argument("--categorical", nargs="+", metavar="NAME",
                      help="numeric columns to target-encode like the non-numeric ones "
                           "(default on the diabetes data: sex)")
    mine.add_argument("--sep", metavar="CHAR",
                      help="field separator of the CSV table (default: sniffed among , ; tab |)")
    mine.add_argument("--decimal", default=".", metavar="CHAR", help="decimal mark of the CSV table (default: .)")
    mine.add_argument("--synthetic", nargs=2, type=int, metavar=("N_SAMPLES", "N_FEATURES"),
                      help="use a seeded synthetic data set with a planted pairwise interaction instead")
    mine.add_argument("--seed", type=int, default=2026,
                      help="seed of the synthetic data, the target encoding and the folds (default: 2026)")
    mine.add_argument("--max-arity", type=int, choices=(1, 2, 3), default=3,
                      help="largest combination size to score (default: 3)")
    mine.add_argument("--rank-by", choices=("gain", "r2"), default="gain",
                      help="rank candidates by what they add beyond the raw features (gain: operators and "
                           "interaction types too, only significant ones added) or by R² against the target "
                           "(r2: products only) (default: gain)")
    mine.add_argument("--budget", type=float, metavar="SECONDS",
                      help="stop drawing operator candidates after this many seconds (default: no limit)")
    mine.add_argument("--max-candidates", type=int, metavar="N",
                      help="stop the search after this many candidates (default: all)")
    mine.add_argument("--top", type=int, default=20, help="number of candidates to record and plan (default: 20)")
    mine.add_argument("--interactions", type=int, default=5, metavar="K",
                      help="top interactions added to the ridge regression (default: 5)")
    mine.add_argument("--folds", type=int, default=5, help="cross-validation folds (default: 5)")
    mine.add_argument("--threads", type=int, default=1, metavar="N", help="scoring threads (default: 1)")
    mine.add_argument("--chunk", type=int,
                      help="combinations per scoring call (default: up to 256, at least 8 chunks per thread)")
    mine.add_argument("--mi-bins", type=int, default=96, help="requested mutual information bins (default: 96)")
    mine.add_argument("--plan", action="store_true", help="print the GPU launch plan of the top candidates")
    mine.add_argument("--max-blocks", type=int, default=96, help="GPU launch limit for --plan (default: 96)")
    mine.add_argument("--out", type=Path, default=Path("out"), metavar="DIR",
                      help="where to write candidates.csv, quality_report.txt and pairwise_heatmap.png "
                           "(default: out)")
    mine.add_argument("--no-progress", action="store_true", help="hide the progress bars")
    args = parser.parse_args(argv)
    if args.synthetic is not None:
        if args.data is not None:
            parser.error("--synthetic and --data exclude each other")
        n_samples, n_features = args.synthetic
        if n_samples < 4 or n_features < 3:
            parser.error("--synthetic needs at least 4 samples and 3 features")
    for name, lowest in (("top", 1), ("interactions", 1), ("threads", 1), ("chunk", 1), ("max_blocks", 1),
                         ("folds", 2), ("mi_bins", 2), ("seed", 0), ("max_candidates", 1)):
        value = getattr(args, name)
        if value is not None and value < lowest:
            parser.error(f"--{name.replace('_', '-')} must be at least {lowest}")
    if args.budget is not None and not args.budget > 0:
        parser.error("--budget must be a positive number of seconds")
    for name in ("sep", "decimal"):
        value = getattr(args, name)
        if value is not None and len(value) != 1:
            parser.error(f"--{name} must be one character")
    if args.out.exists() and not args.out.is_dir():
        parser.error(f"--out: {args.out} is not a directory")
    return args


def load(args: argparse.Namespace) -> DataSet:
    if args.synthetic is not None:
        data = make_synthetic(*args.synthetic, seed=args.seed)
    elif args.data is not None:
        data = load_csv(args.data, args.target, args.exclude, args.categorical or [], args.sep, args.decimal)
    else:
        data = load_diabetes(args.exclude, args.categorical)
    if len(data.y) < args.folds:
        raise UsageError(f"{len(data.y)} rows with a target are too few for {args.folds}-fold cross-validation")
    return data


def mine(args: argparse.Namespace) -> DataSet:
    data = load(args)
    quality = analyse_quality(data)
    columns = list(data.features.columns)
    keep = [name for j, name in enumerate(columns) if j not in quality.empty]
    if not keep:
        raise UsageError("every feature is constant or all missing: nothing to search")
    try:
        _search.check_search_size(len(keep), args.max_arity)
    except _search.SearchTooLarge as exc:
        raise UsageError(f"{len(data.y)} rows x {exc}: give a smaller --max-arity or --exclude columns") from None
    prepare_out(args.out)

    print(f"Data: {data.description}\n")
    notes = ["Columns of the report: " + ", ".join(f"{j}={name}" for j, name in enumerate(columns))]
    if quality.empty:
        notes.append(f"Left out of the search (constant or all missing): "
                     f"{', '.join(columns[j] for j in quality.empty)}")
    if quality.low_entropy:
        notes.append(f"Low entropy to the analyser (kept; a flag or a rare level can still drive the target): "
                     f"{', '.join(columns[j] for j in quality.low_entropy)}")
    # A continuous column has all-distinct values too: only whole numbers and categories look like ids.
    categorical = set(data.categorical)
    ids = [columns[j] for j in quality.ids
           if columns[j] in categorical or not _prepare.is_numeric(data.features.iloc[:, j])
           or is_whole(data.features.iloc[:, j])]
    if ids:
        notes.append(f"Identifier-like (kept; leave out with --exclude): {', '.join(ids)}")
    print(quality.report)
    print("\n".join(notes))
    data.features = data.features[keep]
    data.categorical = [name for name in data.categorical if name in keep]

    miner = miner_for(args, data, args.interactions, verbose=not args.no_progress)
    start = time.perf_counter()
    miner.fit(data.features, data.y)
    elapsed = time.perf_counter() - start
    names = list(miner._prepared_names())
    expanded = miner._expanded_names()
    dates = [keep[j] for j in miner.date_columns_]
    encoded = {expanded[j] for j in miner.categorical_columns_}
    n_missing = int(sum((~np.isfinite(data.features[name].to_numpy(np.float64, na_value=np.nan))).sum()
                        for name in keep if name not in encoded and name not in dates))
    if n_missing:
        print(f"{n_missing} missing or non-finite values replaced by their column's mean.")
    for name in dates:
        print(f"Date column '{name}' as its parts: {', '.join(_dates.part_names(name))}.")
    for j, categories in zip(miner.categorical_columns_, miner.encoder_.categories_ if miner.encoder_ else []):
        print(f"Target encoding of '{expanded[j]}' ({len(categories)} categories, prior {miner.encoder_.prior_:.2f}) "
              f"as '{names[j]}'.")
    print()
    check_pair_enumerator(len(names), args.max_arity)
    candidates = miner.candidates_
    position = {name: j for j, name in enumerate(names)}
    candidates["combo"] = [tuple(position[name] for name in members) for members in candidates["members"]]
    if args.rank_by == "gain":
        print(f"Searched {len(candidates)} candidates against the residual of the raw features in {elapsed:.3f} s "
              f"on {args.threads} thread(s) (preparation, scoring and greedy picking); "
              f"{len(miner.new_columns_)} new column(s) add a significant share of the target's variance: "
              + (", ".join(f"{c.name(names)} (+{g:.4f})" for c, g in zip(miner.new_columns_, miner.gains_))
                 or "none") + ".")
    else:
        print(f"Searched {len(candidates)} combinations x 4 metrics in {elapsed:.3f} s on {args.threads} thread(s) "
              f"(preparation and scoring).")

    table = record_top(candidates, args.top)
    print_table(table)
    if args.plan:
        plan_batches(table, args.max_blocks)

    if args.max_arity >= 2 and len(keep) >= 2:
        r2_raw, r2_added = cross_validate(data, args)
        k = min(args.interactions, _search.combination_count(len(keep), args.max_arity) - len(keep))
        print(f"\nRidge regression, {args.folds}-fold cross-validated R² on held-out rows:")
        rows = [("raw features", f"{r2_raw:.4f}"),
                (f"raw + {'up to ' if args.rank_by == 'gain' else 'top '}{k} new columns", f"{r2_added:.4f}"),
                ("gain", f"{r2_added - r2_raw:+.4f}")]
        width = max(len(label) for label, _ in rows) + 1
        for label, value in rows:
            print(f"  {label + ':':<{width}} {value}")
    if data.planted is not None:
        best = list(candidates["members"].iloc[0])
        found = sorted(best) == sorted(data.planted)
        print(f"\nPlanted interaction {data.planted}: {'found on top' if found else f'NOT on top (best {best})'}")

    write_candidates(args.out / "candidates.csv", candidates)
    (args.out / "quality_report.txt").write_text(quality.report + "\n".join(notes) + "\n", encoding="utf-8")
    written = ["candidates.csv", "quality_report.txt"]
    if args.max_arity >= 2:
        write_heatmap(candidates, names, args.out / "pairwise_heatmap.png")
        written.append("pairwise_heatmap.png")
    print(f"\nWritten to {args.out.resolve()}: {', '.join(written)}")
    return data


def main(argv: list[str] | None = None) -> int:
    try:
        args = parse_args(argv)
        mine(args)
    except UsageError as exc:
        print(f"korvan: error: {exc}", file=sys.stderr)
        return 2
    return 0
