#!/usr/bin/env python3
"""Mine feature interactions end to end with Korvan's native layer.

    python examples/mine_interactions.py --data houses.csv --target price --exclude id

reads a CSV table with a header row (the target defaults to the last column),
then:

1. prints the data quality report; features it says to drop (constant or low
   variance) are left out, missing and non-finite values are replaced by their
   column's mean, and rows without a target are dropped;
2. target-encodes every non-numeric column (and the numeric ones named with
   ``--categorical``) with ordered target statistics, as ``NAME[ots]``;
3. enumerates every single feature, pair and triple, checks the pairs against
   the resumable pair enumerator, and scores every combination with all four
   metrics in chunks, on ``--threads`` threads;
4. records the best candidates in a native report table and prints them;
5. plans GPU launch batches for them;
6. cross-validates a ridge regression on the raw features alone and with the
   top interaction columns added, and prints the gain in R²;
7. writes the ranked candidates (CSV), the quality report and a heatmap of the
   pairwise scores to ``--out``.

Without ``--data`` it mines the diabetes data that ships with scikit-learn
(``sex`` target-encoded). ``--synthetic N_SAMPLES N_FEATURES`` runs the same
pipeline on a seeded data set whose target depends on the product of two
centred features; that planted pair must come out on top.
"""

from __future__ import annotations

import argparse
import importlib.util
import math
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path

import numpy as np

import korvan_core as kc
import korvan_cpu as kcpu

DIABETES_FEATURES = ["age", "sex", "bmi", "bp", "tc", "ldl", "hdl", "tch", "ltg", "glu"]
METRIC_NAMES = ["pearson", "spearman", "mutual_info", "r2"]
# Candidate kinds handed to the launch planner: one per family.
FAMILY_KIND = {1: 1, 2: 2, 3: 3}
FAMILY_NAME = {1: "raw", 2: "pair", 3: "triple"}


class UsageError(Exception):
    """A bad option or an unreadable input: reported in one line, exit code 2."""


class OneLineParser(argparse.ArgumentParser):
    def error(self, message: str) -> None:  # argparse would print the usage block too
        raise UsageError(message)


@dataclass
class DataSet:
    X: np.ndarray  # samples x numeric features, float64; NaN and infinities allowed
    names: list[str]
    codes: np.ndarray  # samples x categorical features: category ids, -1 where missing
    categorical: list[str]
    y: np.ndarray  # finite
    description: str
    planted: tuple[str, str] | None = None

    @property
    def columns(self) -> list[str]:
        """Every feature column: the numeric ones, then the categorical ones."""
        return self.names + self.categorical


def sklearn_data_dir() -> Path | None:
    spec = importlib.util.find_spec("sklearn")
    return None if spec is None else Path(spec.origin).parent / "datasets" / "data"


def from_frame(frame, target: str | None, exclude: list[str], categorical: list[str], source: str) -> DataSet:
    """Split a table into numeric features, categorical features and a finite target."""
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

    y = frame[target].to_numpy(dtype=np.float64)
    has_target = np.isfinite(y)
    if not has_target.any():
        raise UsageError(f"{source} has no row with a target value")
    dropped = int((~has_target).sum())
    frame = frame[has_target]
    numeric = [c for c in features if c not in categorical and pd.api.types.is_numeric_dtype(frame[c])]
    strings = [c for c in features if c not in numeric]
    X = frame[numeric].to_numpy(dtype=np.float64).reshape(len(frame), len(numeric))
    codes = np.empty((len(frame), len(strings)), dtype=np.int64)
    for j, name in enumerate(strings):
        codes[:, j] = pd.factorize(frame[name], use_na_sentinel=True)[0]
    description = f"{source}: {len(frame)} samples x {len(features)} features, target '{target}'"
    if dropped:
        description += f" ({dropped} rows without a target dropped)"
    return DataSet(X, numeric, codes, strings, y[has_target], description)


def load_csv(path: Path, target: str | None, exclude: list[str], categorical: list[str]) -> DataSet:
    import pandas as pd

    try:
        frame = pd.read_csv(path)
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
    return DataSet(X, names, np.empty((n_samples, 0), np.int64), [], y,
                   f"synthetic: {n_samples} samples x {n_features} features, seed {seed}", (names[a], names[b]))


@dataclass
class Quality:
    report: str
    drop: list[int]  # column indices into DataSet.columns
    ids: list[int]


def analyse_quality(data: DataSet) -> Quality:
    """Report on the raw columns; a missing category counts as a missing value."""
    columns = np.empty((len(data.columns), len(data.y)), dtype=np.float32)
    columns[:len(data.names)] = data.X.T
    columns[len(data.names):] = np.where(data.codes < 0, np.nan, data.codes).T
    analyzer = kcpu.DataQualityAnalyzer()
    return Quality(analyzer.full_report(columns), analyzer.get_features_to_drop(columns),
                   analyzer.get_id_features(columns))


def is_whole(column: np.ndarray) -> bool:
    finite = column[np.isfinite(column)]
    return bool(np.array_equal(finite, np.round(finite)))


def fill_non_finite(fit: np.ndarray, *parts: np.ndarray) -> None:
    """Replace missing and non-finite values, in place, by the column means of fit's finite values."""
    if all(np.isfinite(part).all() for part in (fit, *parts)):
        return
    finite = np.isfinite(fit)
    means = np.where(finite, fit, 0.0).sum(axis=0) / np.maximum(finite.sum(axis=0), 1)
    for part in (fit, *parts):
        np.copyto(part, np.broadcast_to(means, part.shape), where=~np.isfinite(part))


def target_encoder(y_fit: np.ndarray, seed: int) -> kcpu.OTSEncoder:
    return kcpu.OTSEncoder(prior=float(np.mean(y_fit)), prior_weight=10.0, seed=seed, n_permutations=4)


def encode(codes_fit: np.ndarray, y_fit: np.ndarray, seed: int, *codes_apply: np.ndarray):
    """Ordered target statistics learned on the fit rows; a missing value is a category of its own.

    Returns the encodings of the fit rows, those of every further part, and the encoders."""
    encoders = [target_encoder(y_fit, seed) for _ in range(codes_fit.shape[1])]
    fit = np.empty(codes_fit.shape, dtype=np.float64)
    applied = [np.empty(part.shape, dtype=np.float64) for part in codes_apply]
    for j, encoder in enumerate(encoders):
        fit[:, j] = encoder.fit_transform(codes_fit[:, j] + 1, y_fit)
        for part, out in zip(codes_apply, applied):
            out[:, j] = encoder.transform(part[:, j] + 1)
    return fit, applied, encoders


def search_features(data: DataSet, keep_num: list[int], keep_cat: list[int], rows_fit: np.ndarray,
                    rows_apply: np.ndarray | None, seed: int):
    """The search's feature matrix of the fit rows (and of the held-out rows when given).

    Means and encodings come from the fit rows alone."""
    parts = [rows_fit] if rows_apply is None else [rows_fit, rows_apply]
    matrices = [np.empty((len(rows), len(keep_num) + len(keep_cat))) for rows in parts]
    for rows, matrix in zip(parts, matrices):
        for start in range(0, len(rows), 65536):  # row blocks: no full-size temporaries
            block = rows[start:start + 65536]
            matrix[start:start + len(block), :len(keep_num)] = data.X[block][:, keep_num]
    fill_non_finite(*(matrix[:, :len(keep_num)] for matrix in matrices))
    encoded, applied, encoders = encode(data.codes[rows_fit][:, keep_cat], data.y[rows_fit], seed,
                                        *(data.codes[rows][:, keep_cat] for rows in parts[1:]))
    for matrix, values in zip(matrices, [encoded, *applied]):
        matrix[:, len(keep_num):] = values
    return matrices, encoders


def enumerate_combos(n_features: int, max_arity: int) -> list[list[int]]:
    """Singles, then the pairs and triples of the window scheduler in its order."""
    combos = [[j] for j in range(n_features)]
    for arity in range(2, min(max_arity, n_features) + 1):
        scheduler = kcpu.CacheAwareScheduler(n_features, window_size=8, ops=[0], interaction_types=[0], arity=arity)
        for _window, interactions in scheduler.generate_batches():
            combos.extend(features for features, _ops, _types in interactions)
    pairs = {tuple(c) for c in combos if len(c) == 2}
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
    print(f"Enumerated {len(combos)} combinations; the pair enumerator handed out the same "
          f"{smart.count_seen()} pairs in {batches} resumable batches.")
    return combos


def score_chunks(X_buffer, y_buffer, combos, metric_ids, mi_bins: int, chunk: int, threads: int, bar=None):
    """Score the combinations chunk by chunk; chunks run side by side on threads (the lock is released)."""
    parts = [combos[i:i + chunk] for i in range(0, len(combos), chunk)]

    def score(part):
        return kc.score_combos_buffer(X_buffer, y_buffer, part, metric_ids, mi_bins)

    scores: list[list[float]] = []
    with ThreadPoolExecutor(max_workers=threads) as pool:
        for part, rows in zip(parts, pool.map(score, parts)):  # in chunk order
            scores.extend(rows)
            if bar is not None:
                bar.update(len(part))
    return scores


def score_all(X_buffer, y_buffer, combos, args) -> np.ndarray:
    from tqdm import tqdm

    chunk = args.chunk or max(1, min(256, math.ceil(len(combos) / (8 * args.threads))))
    start = time.perf_counter()
    with tqdm(total=len(combos), unit="combo", disable=args.no_progress, file=sys.stderr) as bar:
        scores = score_chunks(X_buffer, y_buffer, combos, None, args.mi_bins, chunk, args.threads, bar)
    elapsed = time.perf_counter() - start
    rate = len(combos) / elapsed if elapsed > 0 else float("inf")
    print(f"Scored {len(combos)} combinations x 4 metrics in {elapsed:.3f} s ({rate:,.0f} combinations/s) "
          f"on {args.threads} thread(s).")
    return np.array(scores, dtype=np.float64).reshape(len(combos), 4)


def expression(combo: list[int], names: list[str]) -> str:
    if len(combo) == 1:
        return names[combo[0]]
    return "*".join(f"({names[k]}-mean)" for k in combo)


def ranking(scores: np.ndarray) -> list[int]:
    """By R2, then mutual information, then enumeration order."""
    return sorted(range(len(scores)), key=lambda k: (-scores[k, 3], -scores[k, 2], k))


def record_top(combos, scores, order, names, top: int) -> kc.NativeReportTable:
    table = kc.NativeReportTable()
    for rank, k in enumerate(order[:top]):
        combo = combos[k]
        table.append(
            combo=combo,
            feature_names=[names[j] for j in combo],
            metric_names=["r2", "mutual_info"],
            metric_values=[scores[k, 3], scores[k, 2]],
            secondary_metric_names=["pearson", "spearman"],
            secondary_metric_values=[scores[k, 0], scores[k, 1]],
            family=FAMILY_NAME[len(combo)],
            expression=expression(combo, names),
            params={"rank": rank + 1, "arity": len(combo)},
            candidate_id=f"cand-{k:06d}",
        )
    return table


def print_table(table: kc.NativeReportTable) -> None:
    print(f"\nTop {len(table)} candidates:")
    header = f"{'#':>3}  {'expression':<40} {'family':<7} {'r2':>7} {'MI':>7} {'pearson':>8} {'spearman':>8}"
    print(header)
    print("-" * len(header))
    for i in range(len(table)):
        r2, mi = table.metric_values(i)
        pearson, spearman = table.secondary_metric_values(i)
        print(f"{table.params(i)['rank']:>3}  {table.expression(i):<40.40} {table.family(i):<7} "
              f"{r2:7.4f} {mi:7.4f} {pearson:+8.4f} {spearman:+8.4f}")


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
        footprint = sorted(set(features))
        print(f"  batch {number}: arity {arity}, {count} candidates, kinds {sorted(set(kinds))}, "
              f"features {footprint}")


def centred_products(X: np.ndarray, means: list[float], combos: list[list[int]]) -> np.ndarray:
    """Interaction columns of X centred by given means, rounded as the core rounds them.

    Each subtraction and product is a float32 operation in combination order, so
    with X's own means this equals interaction_matrix(X, combos) bit for bit."""
    X32 = X.astype(np.float32)
    mu = np.asarray(means, dtype=np.float32)
    columns = np.empty((len(X), len(combos)), dtype=np.float32)
    for j, combo in enumerate(combos):
        product = np.ones(len(X), dtype=np.float32)
        for k in combo:
            product *= X32[:, k] - mu[k]
        columns[:, j] = product
    return columns


def ridge_r2(train: np.ndarray, y_train: np.ndarray, test: np.ndarray, y_test: np.ndarray) -> float:
    """Held-out R2 of a ridge regression on standardised features; scales train and test in place."""
    from sklearn.linear_model import Ridge
    from sklearn.metrics import r2_score
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler

    model = make_pipeline(StandardScaler(copy=False), Ridge(alpha=1.0, copy_X=False)).fit(train, y_train)
    return float(r2_score(y_test, model.predict(test)))


def cross_validate(data: DataSet, keep_num, keep_cat, interactions: list[list[int]], args) -> tuple[float, float]:
    """Mean held-out R2 of a ridge regression without and with the top interaction columns.

    Every fold works from its training part alone: the means that fill missing
    values, the target encodings, the choice of the top interactions (by R2) and
    the means that centre their columns; the held-out part only receives them."""
    from sklearn.model_selection import KFold
    from tqdm import tqdm

    folds = KFold(n_splits=args.folds, shuffle=True, random_state=args.seed)
    raw, added = [], []
    for train, test in tqdm(list(folds.split(data.y)), desc="cross-validation", unit="fold",
                            disable=args.no_progress, file=sys.stderr):
        (F_train, F_test), _ = search_features(data, keep_num, keep_cat, train, test, args.seed)
        y_train, y_test = data.y[train], data.y[test]
        X_buffer, y_buffer = kc.NativeMatrixBuffer(F_train), kc.NativeVectorBuffer(y_train)
        r2 = score_chunks(X_buffer, y_buffer, interactions, ["r2"], args.mi_bins, 256, args.threads)
        best = [interactions[k] for k in sorted(range(len(r2)), key=lambda k: (-r2[k][0], k))[:args.interactions]]
        # The core centres by the training part's own means; the held-out part gets the same means.
        I_train = np.array(kc.interaction_matrix(F_train, best), dtype=np.float64).T.reshape(len(train), len(best))
        I_test = centred_products(F_test, X_buffer.column_means(), best)
        del X_buffer
        with_train, with_test = np.hstack([F_train, I_train]), np.hstack([F_test, I_test])
        del I_train, I_test
        raw.append(ridge_r2(F_train, y_train, F_test, y_test))
        added.append(ridge_r2(with_train, y_train, with_test, y_test))
    return float(np.mean(raw)), float(np.mean(added))


def write_candidates(path: Path, combos, scores, order, names) -> None:
    import pandas as pd

    pd.DataFrame({
        "rank": range(1, len(order) + 1),
        "expression": [expression(combos[k], names) for k in order],
        "members": [";".join(names[j] for j in combos[k]) for k in order],
        **{metric: scores[order, m] for m, metric in enumerate(METRIC_NAMES)},
    }).to_csv(path, index=False)


def write_heatmap(combos, scores, names, path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    n = len(names)
    mi = np.full((n, n), np.nan)
    pearson = np.full((n, n), np.nan)
    for combo, row in zip(combos, scores):
        if len(combo) <= 2:  # the diagonal holds the raw feature's own score
            a, b = combo[0], combo[-1]
            mi[a, b] = mi[b, a] = row[2]
            pearson[a, b] = pearson[b, a] = abs(row[0])
    fig, axes = plt.subplots(1, 2, figsize=(max(8, 0.5 * n + 6), max(4, 0.25 * n + 3)), constrained_layout=True)
    for ax, matrix, title in ((axes[0], mi, "mutual information (nats)"), (axes[1], pearson, "|Pearson|")):
        image = ax.imshow(matrix, cmap="viridis")
        ax.set_title(f"pairwise interactions: {title}")
        if n <= 30:
            ax.set_xticks(range(n), names, rotation=90)
            ax.set_yticks(range(n), names)
        fig.colorbar(image, ax=ax, shrink=0.8)
    fig.savefig(path, dpi=100)
    plt.close(fig)


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = OneLineParser(
        description="Mine feature interactions with Korvan's native layer (data quality, target encoding, "
                    "enumeration, scoring, ranking, launch planning, cross-validated gain, heatmap).")
    parser.add_argument("--data", type=Path, metavar="FILE.csv",
                        help="CSV table with a header row, one sample per row "
                             "(default: the diabetes data that ships with scikit-learn)")
    parser.add_argument("--target", metavar="NAME", help="target column (default: the last column)")
    parser.add_argument("--exclude", nargs="+", default=[], metavar="NAME",
                        help="columns to leave out, such as identifiers")
    parser.add_argument("--categorical", nargs="+", metavar="NAME",
                        help="numeric columns to target-encode like the non-numeric ones "
                             "(default on the diabetes data: sex)")
    parser.add_argument("--synthetic", nargs=2, type=int, metavar=("N_SAMPLES", "N_FEATURES"),
                        help="use a seeded synthetic data set with a planted pairwise interaction instead")
    parser.add_argument("--seed", type=int, default=2026,
                        help="seed of the synthetic data, the target encoding and the folds (default: 2026)")
    parser.add_argument("--max-arity", type=int, choices=(1, 2, 3), default=3,
                        help="largest combination size to score (default: 3)")
    parser.add_argument("--top", type=int, default=20, help="number of candidates to record and plan (default: 20)")
    parser.add_argument("--interactions", type=int, default=5, metavar="K",
                        help="top interactions added to the ridge regression (default: 5)")
    parser.add_argument("--folds", type=int, default=5, help="cross-validation folds (default: 5)")
    parser.add_argument("--threads", type=int, default=1, metavar="N", help="scoring threads (default: 1)")
    parser.add_argument("--chunk", type=int,
                        help="combinations per scoring call (default: up to 256, at least 8 chunks per thread)")
    parser.add_argument("--mi-bins", type=int, default=96, help="requested mutual information bins (default: 96)")
    parser.add_argument("--max-blocks", type=int, default=96, help="GPU launch limit for batch planning (default: 96)")
    parser.add_argument("--out", type=Path, default=Path("out"), metavar="DIR",
                        help="where to write candidates.csv, quality_report.txt and pairwise_heatmap.png "
                             "(default: out)")
    parser.add_argument("--no-progress", action="store_true", help="hide the progress bars")
    args = parser.parse_args(argv)
    if args.synthetic is not None:
        if args.data is not None:
            parser.error("--synthetic and --data exclude each other")
        n_samples, n_features = args.synthetic
        if n_samples < 4 or n_features < 3:
            parser.error("--synthetic needs at least 4 samples and 3 features")
    for name in ("top", "interactions", "threads", "chunk", "max_blocks"):
        value = getattr(args, name)
        if value is not None and value < 1:
            parser.error(f"--{name.replace('_', '-')} must be at least 1")
    if args.folds < 2:
        parser.error("--folds must be at least 2")
    if args.out.exists() and not args.out.is_dir():
        parser.error(f"--out: {args.out} is not a directory")
    return args


def load(args: argparse.Namespace) -> DataSet:
    if args.synthetic is not None:
        data = make_synthetic(*args.synthetic, seed=args.seed)
    elif args.data is not None:
        data = load_csv(args.data, args.target, args.exclude, args.categorical or [])
    else:
        data = load_diabetes(args.exclude, args.categorical)
    if len(data.y) < args.folds:
        raise UsageError(f"{len(data.y)} rows with a target are too few for {args.folds}-fold cross-validation")
    return data


def run(args: argparse.Namespace) -> DataSet:
    data = load(args)
    print(f"Data: {data.description}\n")

    quality = analyse_quality(data)
    print(quality.report)
    columns = data.columns
    print("Columns of the report: " + ", ".join(f"{j}={name}" for j, name in enumerate(columns)))
    if quality.drop:
        print(f"Left out of the search (constant or low variance): {', '.join(columns[j] for j in quality.drop)}")
    # A continuous column has all-distinct values too: only whole numbers and categories look like ids.
    ids = [j for j in quality.ids if j >= len(data.names) or is_whole(data.X[:, j])]
    if ids:
        print(f"Identifier-like (kept; leave out with --exclude): {', '.join(columns[j] for j in ids)}")
    keep_num = [j for j in range(len(data.names)) if j not in quality.drop]
    keep_cat = [j for j in range(len(data.categorical)) if len(data.names) + j not in quality.drop]
    if not keep_num and not keep_cat:
        raise UsageError("every feature is constant or of low variance: nothing to search")
    n_missing = int((~np.isfinite(data.X[:, keep_num])).sum())
    if n_missing:
        print(f"{n_missing} missing or non-finite values replaced by their column's mean.")

    everything = np.arange(len(data.y))
    (F,), encoders = search_features(data, keep_num, keep_cat, everything, None, args.seed)
    names = [data.names[j] for j in keep_num] + [f"{data.categorical[j]}[ots]" for j in keep_cat]
    for j, encoder in zip(keep_cat, encoders):
        print(f"Target encoding of '{data.categorical[j]}' ({encoder.n_categories()} categories, "
              f"prior {encoder.get_prior():.2f}) as '{data.categorical[j]}[ots]'.")
    print()

    X_buffer = kc.NativeMatrixBuffer(F)
    y_buffer = kc.NativeVectorBuffer(data.y)
    del F
    combos = enumerate_combos(X_buffer.n_features, args.max_arity)
    scores = score_all(X_buffer, y_buffer, combos, args)
    del X_buffer
    order = ranking(scores)
    table = record_top(combos, scores, order, names, args.top)
    print_table(table)
    plan_batches(table, args.max_blocks)

    interactions = [c for c in combos if len(c) >= 2]
    if interactions:
        r2_raw, r2_added = cross_validate(data, keep_num, keep_cat, interactions, args)
        k = min(args.interactions, len(interactions))
        print(f"\nRidge regression, {args.folds}-fold cross-validated R² on held-out rows:")
        rows = [("raw features", f"{r2_raw:.4f}"),
                (f"raw + top {k} interaction columns", f"{r2_added:.4f}"),
                ("gain", f"{r2_added - r2_raw:+.4f}")]
        width = max(len(label) for label, _ in rows) + 1
        for label, value in rows:
            print(f"  {label + ':':<{width}} {value}")
    if data.planted is not None:
        best = [names[j] for j in table.combo(0)]
        found = sorted(best) == sorted(data.planted)
        print(f"\nPlanted interaction {data.planted}: {'found on top' if found else f'NOT on top (best {best})'}")

    args.out.mkdir(parents=True, exist_ok=True)
    write_candidates(args.out / "candidates.csv", combos, scores, order, names)
    (args.out / "quality_report.txt").write_text(quality.report, encoding="utf-8")
    written = ["candidates.csv", "quality_report.txt"]
    if args.max_arity >= 2:
        write_heatmap(combos, scores, names, args.out / "pairwise_heatmap.png")
        written.append("pairwise_heatmap.png")
    print(f"\nWritten to {args.out.resolve()}: {', '.join(written)}")
    return data


def main(argv: list[str] | None = None) -> int:
    try:
        run(parse_args(argv))
    except UsageError as exc:
        print(f"{Path(sys.argv[0]).name}: error: {exc}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
