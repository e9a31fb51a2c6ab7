#!/usr/bin/env python3
"""Mine feature interactions end to end with Korvan's native layer.

By default the script reads the diabetes regression data set that ships with
Debian's python3-sklearn (442 patients, 10 baseline variables, a disease
progression target) straight from the package's data files, then:

1. builds the native buffers and prints the data quality report;
2. target-encodes the two-valued ``sex`` column with ordered target statistics
   and scores the encoding;
3. enumerates every single feature, pair and triple, checks the pairs against
   the resumable pair enumerator, and scores every combination with all four
   metrics in chunks;
4. records the best candidates in a native report table and prints them;
5. plans GPU launch batches for them;
6. writes a heatmap of the pairwise scores as a PNG.

``--synthetic N_SAMPLES N_FEATURES`` runs the same pipeline on a seeded data set
whose target depends on the product of two centred features; that planted pair
must come out on top.
"""

from __future__ import annotations

import argparse
import gzip
import os
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np

import korvan_core as kc
import korvan_cpu as kcpu

SKLEARN_DATA = Path("/usr/lib/python3/dist-packages/sklearn/datasets/data")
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
    X: np.ndarray  # samples x features, float64
    y: np.ndarray
    names: list[str]
    description: str
    planted: tuple[int, int] | None = None


def read_table(path: Path) -> np.ndarray:
    """Whitespace- or comma-separated numbers, optionally gzip-compressed."""
    try:
        opener = gzip.open if path.suffix == ".gz" else open
        with opener(path, "rt") as handle:
            text = handle.read()
    except (OSError, EOFError) as exc:
        raise UsageError(f"cannot read {path}: {exc.strerror or exc}") from None
    rows = [line.replace(",", " ").split() for line in text.splitlines() if line.strip()]
    try:
        table = np.array([[float(v) for v in row] for row in rows], dtype=np.float64)
    except ValueError:
        raise UsageError(f"{path} is not a table of numbers") from None
    if table.ndim != 2 or table.size == 0:
        raise UsageError(f"{path} is not a rectangular table of numbers")
    return table


def load_files(data_path: Path, target_path: Path) -> DataSet:
    X = read_table(data_path)
    y = read_table(target_path).reshape(-1)
    if len(y) != len(X):
        raise UsageError(f"{target_path} has {len(y)} values for {len(X)} samples in {data_path}")
    names = DIABETES_FEATURES if X.shape[1] == len(DIABETES_FEATURES) else [f"x{j}" for j in range(X.shape[1])]
    return DataSet(X, y, names, f"{data_path.name}: {X.shape[0]} samples x {X.shape[1]} features")


def make_synthetic(n_samples: int, n_features: int, seed: int) -> DataSet:
    """Features with assorted offsets and scales; y follows the product of two of them."""
    rng = np.random.default_rng(seed)
    offsets = rng.uniform(-5.0, 5.0, n_features)
    scales = rng.uniform(0.5, 3.0, n_features)
    X = offsets + scales * rng.standard_normal((n_samples, n_features))
    a, b = 1, n_features - 2
    centred = (X[:, a] - X[:, a].mean()) * (X[:, b] - X[:, b].mean())
    y = centred / centred.std() + 0.3 * rng.standard_normal(n_samples)
    names = [f"f{j}" for j in range(n_features)]
    return DataSet(X, y, names, f"synthetic: {n_samples} samples x {n_features} features, seed {seed}", (a, b))


def print_quality_report(data: DataSet) -> None:
    analyzer = kcpu.DataQualityAnalyzer()
    print(analyzer.full_report(np.ascontiguousarray(data.X.T)))


def encode_categorical(data: DataSet, y_buffer: kc.NativeVectorBuffer) -> None:
    """Ordered target statistics for the column with the fewest distinct values."""
    distinct = [len(np.unique(data.X[:, j])) for j in range(data.X.shape[1])]
    j = int(np.argmin(distinct))
    values = data.X[:, j]
    if distinct[j] > 16:  # no categorical column: use deciles of the first feature
        j = 0
        values = np.searchsorted(np.quantile(data.X[:, 0], np.linspace(0.1, 0.9, 9)), data.X[:, 0])
    _, categories = np.unique(values, return_inverse=True)
    prior = float(np.mean(data.y))
    encoder = kcpu.OTSEncoder(prior=prior, prior_weight=10.0, seed=7, n_permutations=4)
    encoded = encoder.fit_transform(categories, data.y)  # arrays are read directly
    X_enc = kc.NativeMatrixBuffer(np.array(encoded).reshape(-1, 1))
    scores = kc.score_combos_buffer(X_enc, y_buffer, [[0]])[0]
    print(f"Target encoding of '{data.names[j]}' ({encoder.n_categories()} categories, prior {encoder.get_prior():.2f}):")
    print("  " + "  ".join(f"{name}={value:+.4f}" for name, value in zip(METRIC_NAMES, scores)))
    print()


def enumerate_combos(n_features: int, max_arity: int) -> list[list[int]]:
    """Singles, then the pairs and triples of the window scheduler in its order."""
    combos = [[j] for j in range(n_features)]
    for arity in range(2, max_arity + 1):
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
    if drawn != pairs:
        raise RuntimeError("the pair enumerator and the window scheduler disagree")
    print(f"Enumerated {len(combos)} combinations; the pair enumerator handed out the same "
          f"{smart.count_seen()} pairs in {batches} resumable batches.")
    return combos


def score_all(X_buffer, y_buffer, combos, chunk: int, progress: bool, mi_bins: int):
    from tqdm import tqdm

    scores: list[list[float]] = []
    start = time.perf_counter()
    with tqdm(total=len(combos), unit="combo", disable=not progress, file=sys.stderr) as bar:
        for offset in range(0, len(combos), chunk):
            part = combos[offset:offset + chunk]
            scores.extend(kc.score_combos_buffer(X_buffer, y_buffer, part, None, mi_bins))
            bar.update(len(part))
    elapsed = time.perf_counter() - start
    rate = len(combos) / elapsed if elapsed > 0 else float("inf")
    print(f"Scored {len(combos)} combinations x 4 metrics in {elapsed:.3f} s ({rate:,.0f} combinations/s).")
    return np.array(scores, dtype=np.float64)


def expression(combo: list[int], names: list[str]) -> str:
    if len(combo) == 1:
        return names[combo[0]]
    return "*".join(f"({names[k]}-mean)" for k in combo)


def record_top(combos, scores, names, top: int) -> kc.NativeReportTable:
    """Rank by R2, then mutual information, and keep the best in a report table."""
    order = sorted(range(len(combos)), key=lambda k: (-scores[k, 3], -scores[k, 2], k))[:top]
    table = kc.NativeReportTable()
    for rank, k in enumerate(order):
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
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=100)
    plt.close(fig)
    print(f"\nHeatmap of the pairwise scores written to {path.resolve()}")


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = OneLineParser(
        description="Mine feature interactions with Korvan's native layer "
                    "(data quality, target encoding, enumeration, scoring, ranking, launch planning, heatmap).")
    parser.add_argument("--data", type=Path, default=SKLEARN_DATA / "diabetes_data_raw.csv.gz",
                        help="feature table: one sample per line, numbers separated by blanks or commas, "
                             "optionally .gz (default: the diabetes data of python3-sklearn)")
    parser.add_argument("--target", type=Path, default=SKLEARN_DATA / "diabetes_target.csv.gz",
                        help="target values, one per line (default: the diabetes target)")
    parser.add_argument("--synthetic", nargs=2, type=int, metavar=("N_SAMPLES", "N_FEATURES"),
                        help="use a seeded synthetic data set with a planted pairwise interaction instead")
    parser.add_argument("--seed", type=int, default=2026, help="seed of the synthetic data set (default: 2026)")
    parser.add_argument("--max-arity", type=int, choices=(1, 2, 3), default=3,
                        help="largest combination size to score (default: 3)")
    parser.add_argument("--top", type=int, default=20, help="number of candidates to record and plan (default: 20)")
    parser.add_argument("--chunk", type=int, default=256, help="combinations per scoring call (default: 256)")
    parser.add_argument("--mi-bins", type=int, default=96, help="requested mutual information bins (default: 96)")
    parser.add_argument("--max-blocks", type=int, default=96, help="GPU launch limit for batch planning (default: 96)")
    parser.add_argument("--heatmap", type=Path, default=Path("out/pairwise_heatmap.png"),
                        help="where to write the heatmap PNG (default: out/pairwise_heatmap.png)")
    parser.add_argument("--no-progress", action="store_true", help="hide the progress bar")
    args = parser.parse_args(argv)
    if args.synthetic is not None:
        n_samples, n_features = args.synthetic
        if n_samples < 4 or n_features < 3:
            parser.error("--synthetic needs at least 4 samples and 3 features")
    for name in ("top", "chunk", "max_blocks"):
        if getattr(args, name) < 1:
            parser.error(f"--{name.replace('_', '-')} must be at least 1")
    return args


def run(args: argparse.Namespace) -> DataSet:
    if args.synthetic is not None:
        data = make_synthetic(*args.synthetic, seed=args.seed)
    else:
        data = load_files(args.data, args.target)
    print(f"Data: {data.description}\n")

    X_buffer = kc.NativeMatrixBuffer(data.X)
    y_buffer = kc.NativeVectorBuffer(data.y)
    print_quality_report(data)
    encode_categorical(data, y_buffer)

    combos = enumerate_combos(X_buffer.n_features, args.max_arity)
    scores = score_all(X_buffer, y_buffer, combos, args.chunk, not args.no_progress, args.mi_bins)
    table = record_top(combos, scores, data.names, args.top)
    print_table(table)
    plan_batches(table, args.max_blocks)
    if args.max_arity >= 2:
        write_heatmap(combos, scores, data.names, args.heatmap)
    if data.planted is not None:
        best = table.combo(0)
        found = sorted(best) == sorted(data.planted)
        print(f"\nPlanted interaction {data.planted}: {'found on top' if found else f'NOT on top (best {best})'}")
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
