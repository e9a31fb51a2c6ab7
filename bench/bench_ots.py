"""OTSEncoder throughput: 5,000,000 rows, 10,000 Zipf-skewed categories, 4 permutations.

Compares the native fit_transform (numpy int64 categories and float64 targets
in, list out; Python lists as a second case) with a vectorized numpy
implementation of the same ordered statistics on the same arrays, measures the
speed-up from one to two worker threads, and prints the peak resident memory
of the array fit. The one-thread run is a subprocess whose CPU
affinity is cut to a single core before korvan_cpu is imported: the worker pool
is sized from the process affinity mask.
"""

import json
import os
import subprocess
import sys

import numpy as np

from harness import Output, Timing, timing
from memory import current_rss_mib, peak_rss_mib, reset_peak

N_ROWS = 5_000_000
N_CATEGORIES = 10_000
N_PERMUTATIONS = 4


def make_data():
    rng = np.random.default_rng(2024)
    weights = 1.0 / np.arange(1, N_CATEGORIES + 1) ** 1.1
    categories = rng.choice(N_CATEGORIES, size=N_ROWS, p=weights / weights.sum()).astype(np.uint32)
    rates = rng.random(N_CATEGORIES)
    targets = (rng.random(N_ROWS) < rates[categories]).astype(np.float32)
    return categories, targets


def make_wide_data():
    """The same rows as numpy's default dtypes hold them: int64 categories, float64 targets."""
    categories, targets = make_data()
    return categories.astype(np.int64), targets.astype(np.float64)


def numpy_ordered_statistics(categories, targets, prior=0.5, prior_weight=1.0, seed=42):
    """Per permutation: permute, stable-sort by category, segmented exclusive
    cumulative sums and counts, scatter back to input rows."""
    rng = np.random.default_rng(seed)
    n = len(categories)
    a = np.float32(prior * prior_weight)
    acc = np.zeros(n, dtype=np.float32)
    for _ in range(N_PERMUTATIONS):
        perm = rng.permutation(n)
        by_category = np.argsort(categories[perm], kind="stable")
        rows = perm[by_category]
        cats, ys = categories[rows], targets[rows]
        starts = np.flatnonzero(np.r_[True, cats[1:] != cats[:-1]])
        lengths = np.diff(np.r_[starts, n])
        earlier = np.cumsum(ys, dtype=np.float64) - ys
        earlier -= np.repeat(earlier[starts], lengths)
        counts = np.arange(n) - np.repeat(starts, lengths)
        encoded = np.empty(n, dtype=np.float32)
        encoded[rows] = (a + earlier.astype(np.float32)) / (np.float32(prior_weight) + counts.astype(np.float32))
        acc += encoded
    return acc / np.float32(N_PERMUTATIONS)


def measure_native():
    """Runs in a subprocess; prints the worker count and the best times as JSON."""
    if sys.argv[2] == "one":
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    import korvan_cpu

    categories, targets = make_wide_data()
    reset_peak()
    baseline = current_rss_mib()
    enc = korvan_cpu.OTSEncoder(n_permutations=N_PERMUTATIONS)
    arrays = timing(enc.fit_transform, categories, targets)
    peak = peak_rss_mib()
    categories, targets = make_data()
    cat_list, target_list = categories.tolist(), targets.tolist()
    fit = timing(enc.fit_transform, cat_list, target_list)
    single = timing(korvan_cpu.OTSEncoder(n_permutations=1).fit_transform, cat_list, target_list)
    transform = timing(enc.transform, cat_list)
    # An unfitted encoder maps every id to the prior: what remains is the cost
    # of converting the input list and building the result list.
    boundary = timing(korvan_cpu.OTSEncoder().transform, cat_list)
    # A length mismatch is found right after both lists are converted.
    conversion = timing(rejected_fit, enc, cat_list, target_list[:-1])
    timings = {"arrays": arrays, "fit": fit, "single": single, "transform": transform, "boundary": boundary,
               "conversion": conversion}
    print(json.dumps({"cpus": len(os.sched_getaffinity(0)), "peak": peak, "baseline": baseline,
                      **{name: list(t.runs) for name, t in timings.items()}}))


def rejected_fit(enc, categories, targets):
    try:
        enc.fit_transform(categories, targets)
    except ValueError:
        pass


def run_native(mode):
    done = subprocess.run([sys.executable, __file__, "--native", mode],
                          capture_output=True, text=True, check=True)
    return {name: Timing(tuple(value)) if isinstance(value, list) else value
            for name, value in json.loads(done.stdout).items()}


def main():
    categories, targets = make_wide_data()
    out = Output(f"OTSEncoder: {N_ROWS:,} rows, {N_CATEGORIES:,} Zipf categories, {N_PERMUTATIONS} permutations")
    peer = timing(numpy_ordered_statistics, categories, targets)
    one = run_native("one")
    full = run_native("all")
    input_mib = (categories.nbytes + targets.nbytes) / 2**20

    def rate(label, t):
        out.record(label, t, text=f"{N_ROWS / t.best / 1e6:7.2f} M rows/s  {t.text()}", rows_per_second=N_ROWS / t.best)

    def ratio(label, slow, fast):
        out.record(label, text=f"{slow.best / fast.best:7.2f}x", ratio=slow.best / fast.best)

    workers = f"{full['cpus']} workers"
    rate(f"native fit_transform(arrays), {workers}", full["arrays"])
    rate("native fit_transform(arrays), 1 worker", one["arrays"])
    rate("numpy peer (sort + cumsum), arrays", peer)
    ratio(f"native / numpy, {workers}", peer, full["arrays"])
    ratio("native / numpy, 1 worker", peer, one["arrays"])
    ratio(f"speed-up 1 -> {workers}", one["arrays"], full["arrays"])
    out.record(f"peak RSS of the array fit, {workers}",
               text=f"{full['peak']:7.0f} MiB (before the fit {full['baseline']:.0f} MiB; input {input_mib:.0f} MiB)",
               peak_mib=full["peak"], before_mib=full["baseline"], input_mib=input_mib)
    rate(f"native fit_transform(lists), {workers}", full["fit"])
    rate("native fit_transform(lists), 1 worker", one["fit"])
    rate("fit_transform, 1 permutation", full["single"])
    rate(f"transform, {workers}", full["transform"])
    rate("transform, 1 worker", one["transform"])
    rate("transform, unfitted (list in + out)", full["boundary"])
    rate("fit_transform argument conversion", full["conversion"])
    out.finish()


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--native":
        measure_native()
    else:
        main()
