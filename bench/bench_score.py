"""Throughput of score_combos_buffer against numpy peers and the memory-read bound.

A seeded synthetic data set (100,000 samples x 50 features by default) is
scored on all pairwise combinations. Every figure, korvan's and the peers',
is timed by the rule of bench/harness.py, side by side in one run:

- Pearson alone and R² alone against the strong numpy form: float32 columns
  centred once and stored feature-major, product columns built in chunks of
  pairs as a (chunk x n) array, each chunk scored with matrix-vector products
  against the centred target; and against the memory-read bound, three
  columns of n float32 per pair at the read bandwidth that np.add.reduce
  reaches over a 400 MB array.
- Spearman alone, mutual information alone and all four metrics against
  numpy with stable argsort ranks and bins, and all four against numpy with a
  two-pass 16-bit radix argsort (numpy's stable sort of uint16 keys).
- All four metrics on two Python threads, each scoring half of the pairs.
- Width: R² of the 190 pairs of 20 features from a 20-column buffer and from
  a --wide-features buffer (1,000 by default) that holds the same features
  spread across it, one per cache line of a row; in one call and in calls of
  12 pairs (as the package's chunked scoring makes them); the first call on
  a fresh wide buffer, which copies the features it uses feature-major and
  keeps them with the buffer, beside the later calls that reuse the copies;
  the extra memory of that first call and the bytes kept.

The peers are float32 but not bit-exact; the largest difference from korvan
is printed as a sanity check. The extra memory of one all-four call (peak
resident set during the call minus before it) is printed next to the copy of
the columns it uses.

    python bench/bench_score.py [--samples N] [--features F] [--wide-features W] [--width-only] [--json]
"""

import argparse
import itertools
import json
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

# Every figure is of one thread, the peers' matrix-vector products included.
for _variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

import numpy as np  # noqa: E402

import korvan_core as kc  # noqa: E402
from harness import REPEATS, WARMUPS, Output, Timing, measure, timing  # noqa: E402

CHUNK = 32  # pairs per product-column chunk of the strong Pearson peer


def bin_count(requested, n):
    clamped = max(min(requested, 96), 2)
    step = max(s for s in (2, 4, 8, 16, 32, 64, 96) if s <= clamped)
    caps = ((128, 2), (512, 4), (2048, 8), (8192, 16), (32768, 32), (73728, 64))
    return min(step, next((c for limit, c in caps if n < limit), 96))


def stable_argsort(x):
    return np.argsort(x, kind="stable")


def radix_argsort(x):
    """Stable argsort of float32 values in two passes over 16-bit digits of order keys."""
    bits = x.view(np.uint32)
    keys = np.where(bits >> 31 == 1, ~bits, bits | np.uint32(0x80000000))
    low = np.argsort((keys & 0xFFFF).astype(np.uint16), kind="stable")
    high = np.argsort((keys[low] >> 16).astype(np.uint16), kind="stable")
    return low[high]


class NumpyScorer:
    """The metrics on float32 numpy arrays, one combination at a time, with a given argsort."""

    def __init__(self, X, y, argsort, mi_bins=96):
        self.columns = np.ascontiguousarray(X.T)
        self.means = X.mean(axis=0, dtype=np.float32)
        self.argsort = argsort
        n = len(y)
        self.n = n
        self.bins = bin_count(mi_bins, n)
        self.yc = y - y.mean(dtype=np.float32)
        self.syy = np.dot(self.yc, self.yc)
        order = argsort(y)
        ranks = self._ranks(order)
        self.ryc = ranks - ranks.mean(dtype=np.float32)
        self.sry = np.dot(self.ryc, self.ryc)
        self.y_codes = self._codes(order)

    def _ranks(self, order):
        ranks = np.empty(self.n, dtype=np.float32)
        ranks[order] = np.arange(self.n, dtype=np.float32)
        return ranks

    def _codes(self, order):
        codes = np.empty(self.n, dtype=np.int64)
        codes[order] = np.arange(self.n) * self.bins // self.n
        return codes

    def column(self, combo):
        if len(combo) == 1:
            return self.columns[combo[0]]
        product = np.ones(self.n, dtype=np.float32)
        for k in combo:
            product *= self.columns[k] - self.means[k]
        return product

    @staticmethod
    def _correlation(x, centred_target, target_sum_sq):
        xc = x - x.mean(dtype=np.float32)
        d = np.sqrt(np.dot(xc, xc) * target_sum_sq)
        return float(np.dot(xc, centred_target) / d) if d > 0 else 0.0

    def mutual_info(self, order):
        b = self.bins
        joint = np.bincount(self._codes(order) * b + self.y_codes, minlength=b * b).reshape(b, b)
        p = joint.astype(np.float32) / np.float32(self.n)
        outer = np.outer(p.sum(axis=1), p.sum(axis=0))
        cells = p > 0
        mi = float(np.sum(p[cells] * np.log(p[cells] / outer[cells], dtype=np.float64)))
        kx, ky = np.count_nonzero(joint.sum(axis=1)), np.count_nonzero(joint.sum(axis=0))
        return max(mi - (kx - 1) * (ky - 1) / (2.0 * self.n), 0.0)

    def score(self, combos, metric_ids):
        rows = []
        for combo in combos:
            x = self.column(combo)
            values = {}
            if 0 in metric_ids or 3 in metric_ids:
                r = self._correlation(x, self.yc, self.syy)
                values[0], values[3] = r, r * r
            if 1 in metric_ids or 2 in metric_ids:
                order = self.argsort(x)
                if 1 in metric_ids:
                    values[1] = self._correlation(self._ranks(order), self.ryc, self.sry)
                if 2 in metric_ids:
                    values[2] = self.mutual_info(order)
            rows.append([values[m] for m in metric_ids])
        return rows


class StrongPearson:
    """Pearson of pair products as a good numpy user writes it: centred
    feature-major columns, product columns in chunks, matrix-vector products."""

    def __init__(self, X, y):
        self.centred = np.ascontiguousarray((X - X.mean(axis=0, dtype=np.float32)).T)
        self.yc = y - y.mean(dtype=np.float32)
        self.syy = np.dot(self.yc, self.yc)
        self.ones = np.ones(len(y), dtype=np.float32)

    def score(self, pairs, squared=False):
        pairs = np.asarray(pairs)
        out = np.empty(len(pairs), dtype=np.float64)
        n = np.float32(len(self.yc))
        for start in range(0, len(pairs), CHUNK):
            chunk = pairs[start:start + CHUNK]
            products = self.centred[chunk[:, 0]]
            products *= self.centred[chunk[:, 1]]
            sums = products @ self.ones
            cross = products @ self.yc
            products *= products
            sxx = products @ self.ones - sums * sums / n
            with np.errstate(invalid="ignore", divide="ignore"):
                r = np.where(sxx > 0, cross / np.sqrt(sxx * self.syy), 0.0)
            out[start:start + len(chunk)] = r * r if squared else r
        return out


def read_bandwidth():
    """Bytes per second that np.add.reduce reads from a 400 MB float32 array."""
    data = np.ones(100_000_000, dtype=np.float32)
    return data.nbytes / timing(np.add.reduce, data).best


def peak_extra_mib(fn, *args):
    """Peak resident memory during fn(*args) above the resident memory before it, in MiB."""
    status = Path("/proc/self/status")
    try:
        Path("/proc/self/clear_refs").write_text("5")  # reset the peak to the current size
    except OSError:
        return None

    def field(name):
        return next(int(line.split()[1]) for line in status.read_text().splitlines() if line.startswith(name))

    before = field("VmRSS:")
    result = fn(*args)
    extra = (field("VmHWM:") - before) / 1024
    del result
    return extra


def max_diff(rows_a, rows_b):
    return max(abs(a - b) for ra, rb in zip(rows_a, rows_b) for a, b in zip(ra, rb))


def on_two_threads(X, y, combos, metric_ids):
    """Wall and process CPU seconds of two threads scoring half of the combinations each."""
    half = len(combos) // 2
    parts = [combos[:half], combos[half:]]
    threads = [threading.Thread(target=kc.score_combos_buffer, args=(X, y, part, metric_ids)) for part in parts]
    start, start_cpu = time.perf_counter(), time.process_time()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return time.perf_counter() - start, time.process_time() - start_cpu


def on_one_thread(X, y, combos, metric_ids):
    """Wall and process CPU seconds of one call over all the combinations."""
    start, start_cpu = time.perf_counter(), time.process_time()
    kc.score_combos_buffer(X, y, combos, metric_ids)
    return time.perf_counter() - start, time.process_time() - start_cpu


WIDTH_FEATURES = 20  # the features whose pairs the width figures score
WIDTH_CHUNK = 12  # pairs per call of the chunked form


def in_chunks(X, y, combos, chunk):
    for start in range(0, len(combos), chunk):
        kc.score_combos_buffer(X, y, combos[start:start + chunk], [3])


def width_figures(out, samples, wide_features, seed):
    """R² of the same pairs from a narrow and from a wide buffer, side by side."""
    rng = np.random.default_rng(seed)
    spacing = wide_features // WIDTH_FEATURES
    columns = [k * spacing for k in range(WIDTH_FEATURES)]
    wide = rng.normal(size=(samples, wide_features)).astype(np.float32)
    y = kc.NativeVectorBuffer((wide[:, columns[0]] * wide[:, columns[1]]
                               + rng.normal(size=samples)).astype(np.float32))
    narrow_X = kc.NativeMatrixBuffer(np.ascontiguousarray(wide[:, columns]))
    pairs = [list(c) for c in itertools.combinations(range(WIDTH_FEATURES), 2)]
    wide_pairs = [[columns[a], columns[b]] for a, b in pairs]
    out.say(f"width: R2 of {len(pairs)} pairs of {WIDTH_FEATURES} features, {samples} samples; "
            f"{WIDTH_FEATURES} columns against {wide_features} (the features {spacing} columns apart)")

    # The first call on fresh buffers, each built anew (untimed) and scored once.
    first_calls = []
    for _ in range(REPEATS):
        wide_X = kc.NativeMatrixBuffer(wide)
        start = time.perf_counter()
        kc.score_combos_buffer(wide_X, y, wide_pairs, [3])
        first_calls.append(time.perf_counter() - start)
    first = Timing(tuple(first_calls))

    narrow_one, narrow_rows = measure(kc.score_combos_buffer, narrow_X, y, pairs, [3])
    wide_one, wide_rows = measure(kc.score_combos_buffer, wide_X, y, wide_pairs, [3])
    assert wide_rows == narrow_rows, "the wide buffer must give the narrow buffer's bits"
    narrow_chunked = timing(in_chunks, narrow_X, y, pairs, WIDTH_CHUNK)
    wide_chunked = timing(in_chunks, wide_X, y, wide_pairs, WIDTH_CHUNK)

    for label, narrow_timing, wide_timing in (("one call", narrow_one, wide_one),
                                              (f"calls of {WIDTH_CHUNK} pairs", narrow_chunked, wide_chunked),
                                              ("first call on a fresh buffer", narrow_one, first)):
        ratio = wide_timing.best / narrow_timing.best
        out.record(f"R2, {label}, {wide_features} columns", wide_timing,
                   text=f"{wide_timing.text()}; {WIDTH_FEATURES} columns {narrow_timing.text()}; {ratio:.2f}x",
                   narrow_timing=narrow_timing.as_dict(), ratio=ratio)
    # In a process of its own, where no freed pages of earlier calls hide the call's own.
    done = subprocess.run([sys.executable, __file__, "--first-call-memory", str(samples), str(wide_features),
                           str(seed)], capture_output=True, text=True, check=True)
    extra = json.loads(done.stdout.splitlines()[-1])
    kept_mib = WIDTH_FEATURES * 4 * samples / 2**20
    extra_text = f"{extra:.1f} MiB" if extra is not None else "not measurable here"
    out.record(f"extra memory of the first call, {wide_features} columns",
               text=f"peak {extra_text}; the copies kept are {kept_mib:.1f} MiB ({WIDTH_FEATURES} features x n x 4 B), "
                    f"the buffer {wide.nbytes / 2**20:.0f} MiB",
               extra_mib=extra, kept_mib=kept_mib, buffer_mib=wide.nbytes / 2**20)


def first_call_memory(samples, wide_features, seed):
    """The extra peak memory of a first R² call on a fresh wide buffer, as JSON on stdout."""
    rng = np.random.default_rng(seed)
    spacing = wide_features // WIDTH_FEATURES
    columns = [k * spacing for k in range(WIDTH_FEATURES)]
    X = kc.NativeMatrixBuffer(rng.normal(size=(samples, wide_features)).astype(np.float32))
    y = kc.NativeVectorBuffer(rng.normal(size=samples).astype(np.float32))
    pairs = [[columns[a], columns[b]] for a, b in itertools.combinations(range(WIDTH_FEATURES), 2)]
    print(json.dumps(peak_extra_mib(kc.score_combos_buffer, X, y, pairs, [3])))


def main():
    if sys.argv[1:2] == ["--first-call-memory"]:
        first_call_memory(*map(int, sys.argv[2:5]))
        return
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--samples", type=int, default=100_000)
    parser.add_argument("--features", type=int, default=50)
    parser.add_argument("--wide-features", type=int, default=1000)
    parser.add_argument("--width-only", action="store_true", help="the width figures alone")
    parser.add_argument("--seed", type=int, default=20240611)
    args = parser.parse_args()

    if args.width_only:
        out = Output(f"korvan_core {kc.cpu_dispatch_target()} build")
        width_figures(out, args.samples, args.wide_features, args.seed)
        out.finish()
        return
    rng = np.random.default_rng(args.seed)
    X = rng.normal(size=(args.samples, args.features)).astype(np.float32)
    y = (X[:, 0] * X[:, 1] + 0.5 * X[:, 2] + rng.normal(size=args.samples)).astype(np.float32)
    combos = [list(c) for c in itertools.combinations(range(args.features), 2)]
    n_bytes = 4 * args.samples

    native_X, native_y = kc.NativeMatrixBuffer(X), kc.NativeVectorBuffer(y)
    # First, before other calls leave freed pages that a later call would reuse unseen.
    extra = peak_extra_mib(kc.score_combos_buffer, native_X, native_y, combos, [0, 1, 2, 3])
    strong = StrongPearson(X, y)
    stable = NumpyScorer(X, y, stable_argsort)
    radix = NumpyScorer(X, y, radix_argsort)
    bandwidth = read_bandwidth()
    bound = 3 * n_bytes * len(combos) / bandwidth

    def native(metric_ids):
        return measure(kc.score_combos_buffer, native_X, native_y, combos, metric_ids)

    def peer(fn, *peer_args):
        return measure(fn, *peer_args)

    out = Output(f"korvan_core {kc.cpu_dispatch_target()} build; {args.samples} samples x {args.features} features, "
                 f"{len(combos)} pairs, mi_bins 96")
    out.record("read bandwidth (np.add.reduce, 400 MB)",
               text=f"{bandwidth / 1e9:.1f} GB/s; memory-read bound of one Pearson pass: {bound:.3f} s",
               bytes_per_second=bandwidth, bound_seconds=bound)

    def line(case, korvan, peer_name, peer_timing, diff=None):
        """korvan and peer_timing are Timings; the bound is a number of seconds."""
        peer_best = peer_timing.best if isinstance(peer_timing, Timing) else peer_timing
        diff_text = f", max |diff| {diff:.1e}" if diff is not None else ""
        figures = {"peer": peer_name, "peer_seconds": peer_best, "ratio": peer_best / korvan.best}
        if isinstance(peer_timing, Timing):
            figures["peer_timing"] = peer_timing.as_dict()
        if diff is not None:
            figures["max_diff"] = diff
        out.record(f"{case} against {peer_name}", korvan,
                   text=f"korvan {korvan.text(1, 's')}; peer {peer_best:.4g} s, {peer_best / korvan.best:.2f}x"
                        f"{diff_text}", **figures)

    for name, metric_id, squared in (("Pearson only", 0, False), ("R2 only", 3, True)):
        korvan, rows = native([metric_id])
        strong_timing, peer_rows = peer(strong.score, combos, squared)
        line(name, korvan, "numpy strong (chunks + matvec)", strong_timing,
             max(abs(r[0] - p) for r, p in zip(rows, peer_rows)))
        line(name, korvan, "memory-read bound", bound)
    for name, metric_ids in (("Spearman only", [1]), ("mutual information only", [2])):
        korvan, rows = native(metric_ids)
        stable_timing, peer_rows = peer(stable.score, combos, metric_ids)
        line(name, korvan, "numpy stable argsort", stable_timing, max_diff(rows, peer_rows))
    all_four = [0, 1, 2, 3]
    korvan, rows = native(all_four)
    radix_timing, radix_rows = peer(radix.score, combos, all_four)
    line("all four", korvan, "numpy 2-pass 16-bit radix argsort", radix_timing, max_diff(rows, radix_rows))
    stable_timing, stable_rows = peer(stable.score, combos, all_four)
    line("all four", korvan, "numpy stable argsort", stable_timing, max_diff(rows, stable_rows))
    # One thread and two threads alternate, so that both see the machine in the
    # same state; the rule's warm-up and repeats apply to each.
    one, two = [], []
    for _ in range(WARMUPS):
        on_one_thread(native_X, native_y, combos, all_four)
        on_two_threads(native_X, native_y, combos, all_four)
    for _ in range(REPEATS):
        one.append(on_one_thread(native_X, native_y, combos, all_four))
        two.append(on_two_threads(native_X, native_y, combos, all_four))
    one_timing, two_timing = Timing(tuple(t for t, _ in one)), Timing(tuple(t for t, _ in two))
    line("all four, two threads", two_timing, "korvan on one thread", one_timing)
    # On a machine whose cores are busy with other work the wall-clock gain
    # cannot show; the CPU time tells whether the two halves cost more than the whole.
    one_cpu, two_cpu = min(c for _, c in one), min(c for _, c in two)
    out.record("CPU time of both threads", text=f"{two_cpu:.3f} s against {one_cpu:.3f} s on one thread "
               f"({two_cpu / one_cpu:.2f}x); load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs",
               two_threads_cpu_seconds=two_cpu, one_thread_cpu_seconds=one_cpu)

    used_mib = args.features * n_bytes / 2**20
    extra_text = f"{extra:.1f} MiB" if extra is not None else "not measurable here"
    out.record("extra memory of one all-four call",
               text=f"peak {extra_text}; the used columns are {used_mib:.1f} MiB, n x 4 B is {n_bytes / 2**20:.2f} MiB",
               extra_mib=extra, used_mib=used_mib)
    width_figures(out, args.samples, args.wide_features, args.seed)
    out.finish()


if __name__ == "__main__":
    main()
