"""Throughput of score_combos_buffer against the same scoring written in numpy.

A seeded synthetic data set (100,000 samples x 50 features by default) is
scored on all pairwise combinations, once per metric and once with all four
metrics together. The numpy version works in float32 too (argsort ranks,
equal-frequency bins counted with a histogram); it is not bit-exact, so the
largest difference between the two is printed as a sanity check.

    python bench/bench_score.py [--samples N] [--features F] [--combos K] [--repeat R]
"""

import argparse
import itertools

import numpy as np

import korvan_core as kc
from timing import run_timed

METRICS = {"pearson": [0], "spearman": [1], "mutual_info": [2], "r2": [3], "all four": [0, 1, 2, 3]}


def bin_count(requested, n):
    clamped = max(min(requested, 96), 2)
    step = max(s for s in (2, 4, 8, 16, 32, 64, 96) if s <= clamped)
    caps = ((128, 2), (512, 4), (2048, 8), (8192, 16), (32768, 32), (73728, 64))
    return min(step, next((c for limit, c in caps if n < limit), 96))


class NumpyScorer:
    """The same metrics on float32 numpy arrays, one combination at a time."""

    def __init__(self, X, y, mi_bins=96):
        self.X = X
        self.means = X.mean(axis=0, dtype=np.float32)
        n = len(y)
        self.n = n
        self.bins = bin_count(mi_bins, n)
        self.yc = y - y.mean(dtype=np.float32)
        self.syy = np.dot(self.yc, self.yc)
        order = np.argsort(y, kind="stable")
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
            return self.X[:, combo[0]]
        product = np.ones(self.n, dtype=np.float32)
        for k in combo:
            product *= self.X[:, k] - self.means[k]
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
                order = np.argsort(x, kind="stable")
                if 1 in metric_ids:
                    values[1] = self._correlation(self._ranks(order), self.ryc, self.sry)
                if 2 in metric_ids:
                    values[2] = self.mutual_info(order)
            rows.append([values[m] for m in metric_ids])
        return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--samples", type=int, default=100_000)
    parser.add_argument("--features", type=int, default=50)
    parser.add_argument("--combos", type=int, default=None, help="score only the first K pairs")
    parser.add_argument("--repeat", type=int, default=1, help="keep the best of R timings")
    parser.add_argument("--seed", type=int, default=20240611)
    args = parser.parse_args()

    rng = np.random.default_rng(args.seed)
    X = rng.normal(size=(args.samples, args.features)).astype(np.float32)
    y = (X[:, 0] * X[:, 1] + 0.5 * X[:, 2] + rng.normal(size=args.samples)).astype(np.float32)
    combos = [list(c) for c in itertools.combinations(range(args.features), 2)][: args.combos]

    native_X, native_y = kc.NativeMatrixBuffer(X.tolist()), kc.NativeVectorBuffer(y.tolist())
    reference = NumpyScorer(X, y)
    print(f"korvan_core {kc.cpu_dispatch_target()} build; {args.samples} samples x {args.features} features, "
          f"{len(combos)} pairs")
    print(f"{'metrics':<12} {'native combos/s':>16} {'numpy combos/s':>15} {'ratio':>7} {'max |diff|':>11}")
    for name, metric_ids in METRICS.items():
        native_times, native = run_timed(kc.score_combos_buffer, native_X, native_y, combos, metric_ids,
                                         repeats=args.repeat)
        numpy_times, numpy_rows = run_timed(reference.score, combos, metric_ids, repeats=args.repeat)
        native_s, numpy_s = min(native_times), min(numpy_times)
        diff = max(abs(a - b) for ra, rb in zip(native, numpy_rows) for a, b in zip(ra, rb))
        native_rate, numpy_rate = len(combos) / native_s, len(combos) / numpy_s
        print(f"{name:<12} {native_rate:>16.1f} {numpy_rate:>15.1f} {native_rate / numpy_rate:>6.1f}x "
              f"{diff:>11.2e}")


if __name__ == "__main__":
    main()
