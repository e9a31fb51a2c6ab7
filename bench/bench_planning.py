"""Launch-planning throughput: BatchScheduler.create_batches and order_equations.

Seeded random candidates of arity 1-5 over a pool of features, timed against two
peers whose output is checked to be identical: a straightforward pure-Python
planner (``sorted`` with a key tuple) and a numpy one (the same keys as columns,
ordered by ``lexsort``), both cutting batches in Python. Every one of the three is timed by the rule
of bench/harness.py.

    PYTHONPATH=<build dir> python bench/bench_planning.py [--candidates N]
"""

import argparse
import gc
import random
from collections import Counter

import numpy as np

import korvan_cpu
from harness import Output, measure


def make_candidates(n, n_features, seed):
    rng = random.Random(seed)
    kinds, feature_sets, op_sets, interaction_sets = [], [], [], []
    for _ in range(n):
        arity = rng.randint(1, 5)
        kinds.append(rng.randrange(8))
        feature_sets.append([rng.randrange(n_features) for _ in range(arity)])
        op_sets.append([rng.randrange(4) for _ in range(arity)])
        interaction_sets.append([rng.randrange(6) for _ in range(max(arity - 1, 1))])
    return kinds, feature_sets, op_sets, interaction_sets


def python_order(feature_sets, template_ids=None):
    normalized = [sorted(set(s)) for s in feature_sets]
    frequency = Counter(f for s in normalized for f in s)

    def key(i):
        members = normalized[i]
        ranked = sorted(members, key=lambda f: -frequency[f])
        anchor = ranked[0] if ranked else 0
        return (-frequency[anchor] if ranked else 0, anchor, len(members), ranked[1:], members,
                template_ids[i] if template_ids else 0, i)

    return sorted(range(len(feature_sets)), key=key)


def numpy_order(feature_sets, template_ids=None):
    n = len(feature_sets)
    width = max((len(s) for s in feature_sets), default=0)
    absent = np.int64(1) << 40  # above every feature; pads rows and marks repeats
    rows = np.full((n, max(width, 1)), absent, dtype=np.int64)
    for i, s in enumerate(feature_sets):
        rows[i, :len(s)] = s
    rows.sort(axis=1)
    rows[:, 1:][rows[:, 1:] == rows[:, :-1]] = absent
    rows.sort(axis=1)
    present = rows != absent
    sizes = present.sum(axis=1)
    members = rows[present]
    frequency = np.zeros(int(members.max()) + 1 if members.size else 1, dtype=np.int64)
    np.add.at(frequency, members, 1)
    row_frequency = np.where(present, frequency[np.where(present, rows, 0)], 0)
    # Most frequent first, smaller features first among equals: the anchor, then the secondary features.
    ranked = np.take_along_axis(rows, np.lexsort((rows, -row_frequency), axis=1), axis=1)
    anchors = np.where(sizes > 0, ranked[:, 0], 0)
    anchor_frequency = np.where(sizes > 0, row_frequency.max(axis=1), 0)
    templates = np.zeros(n, dtype=np.int64) if template_ids is None else np.asarray(template_ids, dtype=np.int64)
    keys = [templates, *rows.T[::-1], *ranked[:, 1:].T[::-1], sizes, anchors, -anchor_frequency]
    return np.lexsort(keys).tolist()


def python_create_batches(kinds, feature_sets, op_sets, interaction_sets, batch_size, order_of=python_order):
    def signed(v):
        return v - (1 << 32) if v >= 1 << 31 else v

    by_arity = {}
    for i, s in enumerate(feature_sets):
        by_arity.setdefault(len(s), []).append(i)
    batches = []
    for arity in sorted(by_arity):
        members = by_arity[arity]
        templates = [min(min(kinds[i] * 1_000_000, 2**32 - 1) + arity, 2**32 - 1) for i in members]
        order = [members[k] for k in order_of([feature_sets[i] for i in members], templates)]
        for first in range(0, len(order), batch_size):
            run = order[first:first + batch_size]
            batches.append((
                [signed(kinds[i]) for i in run],
                [signed(f) for i in run for f in feature_sets[i]],
                [signed(o) for i in run for o in op_sets[i]],
                [signed(t) for i in run for t in interaction_sets[i]],
                [0] * (4 * len(run)),
                arity,
                len(run),
            ))
    return batches


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--candidates", type=int, default=1_000_000)
    parser.add_argument("--features", type=int, default=5_000)
    parser.add_argument("--seed", type=int, default=20240611)
    args = parser.parse_args()

    kinds, feature_sets, op_sets, interaction_sets = make_candidates(args.candidates, args.features, args.seed)
    gc.collect()  # settle the generated lists so no timed run pays for their first full collection
    scheduler = korvan_cpu.BatchScheduler()
    n = args.candidates

    batch_size = scheduler.optimal_batch_size()
    cases = [
        ("create_batches",
         lambda: scheduler.create_batches(kinds, feature_sets, op_sets, interaction_sets),
         lambda: python_create_batches(kinds, feature_sets, op_sets, interaction_sets, batch_size),
         lambda: python_create_batches(kinds, feature_sets, op_sets, interaction_sets, batch_size, numpy_order)),
        ("order_equations",
         lambda: scheduler.order_equations(feature_sets),
         lambda: python_order(feature_sets),
         lambda: numpy_order(feature_sets)),
    ]
    out = Output(f"{n:,} candidates, arity 1-5, {args.features:,} features, seed {args.seed}")
    for name, native, python_peer, numpy_peer in cases:
        native_timing, native_result = measure(native)
        out.record(f"{name}, native", native_timing,
                   text=f"{n / native_timing.best:>12,.0f} cand/s  {native_timing.text()}",
                   candidates_per_second=n / native_timing.best)
        for peer_name, peer in (("python", python_peer), ("numpy", numpy_peer)):
            peer_timing, peer_result = measure(peer)
            if native_result != peer_result:
                raise SystemExit(f"{name}: native and peer results differ")
            peer_result = None
            ratio = peer_timing.best / native_timing.best
            out.record(f"{name}, {peer_name} peer", peer_timing,
                       text=f"{n / peer_timing.best:>12,.0f} cand/s  {peer_timing.text()}  native {ratio:.1f}x faster",
                       candidates_per_second=n / peer_timing.best, ratio=ratio)
    out.finish()


if __name__ == "__main__":
    main()
