#!/usr/bin/env python3
"""Score chunks of a combination list in parallel: threads or a Dask cluster.

``score_combos_buffer`` releases the interpreter lock for its numeric loop and
shares nothing between calls, so a combination list splits cleanly into
chunks. The data set's buffers are built once and shipped to each worker once;
every chunk is scored independently and the scores are gathered back in
combination order. The result is bit-identical to one call over the whole list.

    python examples/score_on_dask.py                      # LocalCluster, 2 worker processes
    python examples/score_on_dask.py --workers 4
    python examples/score_on_dask.py --scheduler tcp://host:8786
    python examples/score_on_dask.py --threads 2          # no Dask: a thread pool
"""

from __future__ import annotations

import argparse
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from itertools import combinations

import numpy as np

import korvan_core as kc


class UsageError(Exception):
    pass


class OneLineParser(argparse.ArgumentParser):
    def error(self, message: str) -> None:
        raise UsageError(message)


def make_data(n_samples: int, n_features: int, seed: int):
    """A seeded data set whose target follows the product of features 0 and 1."""
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n_samples, n_features))
    y = X[:, 0] * X[:, 1] + 0.5 * rng.standard_normal(n_samples)
    return kc.NativeMatrixBuffer(X), kc.NativeVectorBuffer(y)


def chunked(items: list, size: int) -> list[list]:
    return [items[i:i + size] for i in range(0, len(items), size)]


def score_with_threads(X, y, combos, chunk, threads, metric_ids=None, mi_bins=96):
    """Chunks on a local thread pool; the lock release lets them run side by side."""
    with ThreadPoolExecutor(max_workers=threads) as pool:
        parts = pool.map(lambda part: kc.score_combos_buffer(X, y, part, metric_ids, mi_bins), chunked(combos, chunk))
        return [row for part in parts for row in part]


def score_with_dask(client, X, y, combos, chunk, metric_ids=None, mi_bins=96):
    """Chunks as Dask tasks; the buffers travel to every worker once."""
    X_future, y_future = client.scatter([X, y], broadcast=True)
    # The native function itself is the task: workers import it, nothing of this script travels.
    futures = [client.submit(kc.score_combos_buffer, X_future, y_future, part, metric_ids, mi_bins, pure=False)
               for part in chunked(combos, chunk)]
    parts = client.gather(futures)  # in submission order, whatever finished first
    return [row for part in parts for row in part]


def parse_args(argv):
    parser = OneLineParser(description="Score all pairs of a synthetic data set in parallel chunks.")
    parser.add_argument("--samples", type=int, default=20000, help="samples in the data set (default: 20000)")
    parser.add_argument("--features", type=int, default=60, help="features in the data set (default: 60)")
    parser.add_argument("--chunk", type=int, default=64, help="combinations per task (default: 64)")
    parser.add_argument("--seed", type=int, default=11, help="seed of the data set (default: 11)")
    parser.add_argument("--top", type=int, default=5, help="best candidates to print (default: 5)")
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--scheduler", metavar="ADDRESS", help="address of a running Dask scheduler, e.g. tcp://host:8786")
    mode.add_argument("--threads", type=int, metavar="N", help="no Dask: score on a local pool of N threads")
    parser.add_argument("--workers", type=int, default=2,
                        help="worker processes of the LocalCluster when no --scheduler is given (default: 2)")
    parser.add_argument("--verify", action="store_true", help="also score in one call and check the bits agree")
    args = parser.parse_args(argv)
    for name in ("samples", "features", "chunk", "top", "workers"):
        if getattr(args, name) < 1:
            parser.error(f"--{name} must be at least 1")
    if args.threads is not None and args.threads < 1:
        parser.error("--threads must be at least 1")
    if args.features < 2:
        parser.error("--features must be at least 2")
    return args


def run(args) -> list[list[float]]:
    X, y = make_data(args.samples, args.features, args.seed)
    combos = [list(pair) for pair in combinations(range(args.features), 2)]
    start = time.perf_counter()
    if args.threads is not None:
        label = f"{args.threads} thread(s)"
        scores = score_with_threads(X, y, combos, args.chunk, args.threads)
    else:
        from dask.distributed import Client, LocalCluster

        if args.scheduler:
            client = Client(args.scheduler)
            cluster = None
        else:
            cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                                   dashboard_address=None)
            client = Client(cluster)
        try:
            label = f"{len(client.scheduler_info()['workers'])} Dask worker(s)"
            start = time.perf_counter()
            scores = score_with_dask(client, X, y, combos, args.chunk)
        finally:
            client.close()
            if cluster is not None:
                cluster.close()
    elapsed = time.perf_counter() - start
    print(f"Scored {len(combos)} pairs x 4 metrics over {args.samples} samples on {label}: "
          f"{elapsed:.2f} s, {len(combos) / elapsed:,.0f} combinations/s")
    ranked = sorted(range(len(combos)), key=lambda k: -scores[k][3])
    for k in ranked[:args.top]:
        pearson, spearman, mi, r2 = scores[k]
        print(f"  {combos[k]}: r2={r2:.4f} mutual_info={mi:.4f} pearson={pearson:+.4f} spearman={spearman:+.4f}")
    if args.verify:
        same = scores == kc.score_combos_buffer(X, y, combos)
        print("Identical to one local call:", "yes" if same else "NO")
        if not same:
            raise SystemExit(1)
    return scores


def main(argv=None) -> int:
    try:
        run(parse_args(argv))
    except UsageError as exc:
        print(f"score_on_dask.py: error: {exc}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
