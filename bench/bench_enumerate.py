"""Enumeration throughput and memory: CacheAwareScheduler (nested and flat
forms) and SmartScheduler, each beside a plain-Python generator of the same
interactions.

Every case runs in a process of its own, timed there by the rule of
bench/harness.py, so the peak resident memory printed is that case's alone
(the interpreter's own baseline is shown apart).

    PYTHONPATH=<build dir> python bench/bench_enumerate.py [--features N] [--pair-features N] [--json]
"""

import argparse
import json
import resource
import subprocess
import sys

from harness import Output, Timing, measure

OPS = (0, 1, 2, 3)
TYPES = (0,)


def peak_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


# ---- plain-Python peers ------------------------------------------------------------


def python_windows(n_features, window_size=4):
    step = max(min(n_features, window_size) - 1, 1)
    for i in range(n_features - 1):
        for first in range(i + 1, n_features, step):
            yield i, range(first, min(first + step, n_features))


def python_nested(n_features):
    return [([i, *chunk], [([i, j], [a, b], [t]) for j in chunk for a in OPS for b in OPS for t in TYPES])
            for i, chunk in python_windows(n_features)]


def python_flat(n_features):
    batches = []
    for i, chunk in python_windows(n_features):
        indices, ops, types = [], [], []
        for j in chunk:
            for a in OPS:
                for b in OPS:
                    for t in TYPES:
                        indices += (i, j)
                        ops += (a, b)
                        types.append(t)
        batches.append((indices, ops, types))
    return batches


def python_pair_batches(n_features, n_ops, n_types, batch_size):
    """The same walk as SmartScheduler, one batch at a time, kept by a cursor
    alone (no position of the walk repeats a key). Ints are reused as a careful
    Python program would: `[a] * take`, and one op/type pattern per pair."""
    ops, types = max(n_ops, 1), max(n_types, 1)
    per_pair = ops * ops * types
    op_a_pattern = [op_a for op_a in range(ops) for _ in range(ops * types)]
    op_b_pattern = [op_b for _ in range(ops) for op_b in range(ops) for _ in range(types)]
    type_pattern = list(range(types)) * (ops * ops)
    batch = ([], [], [], [], [])
    for a in range(n_features):
        for b in range(a + 1, n_features):
            start = 0
            while start < per_pair:
                take = min(per_pair - start, batch_size - len(batch[0]))
                stop = start + take
                batch[0].extend([a] * take)
                batch[1].extend([b] * take)
                batch[2].extend(op_a_pattern[start:stop])
                batch[3].extend(op_b_pattern[start:stop])
                batch[4].extend(type_pattern[start:stop])
                start = stop
                if len(batch[0]) == batch_size:
                    yield batch
                    batch = ([], [], [], [], [])
    if batch[0]:
        yield batch


# ---- cases ------------------------------------------------------------------------------


def count_nested(batches):
    return sum(len(interactions) for _, interactions in batches)


def count_flat(batches):
    return sum(len(types) for _, _, types in batches)


def drain(batches):
    return sum(len(batch[0]) for batch in batches)


def native_pair_batches(n_features, batch_size):
    import korvan_cpu

    scheduler = korvan_cpu.SmartScheduler(n_features, len(OPS), 2)
    while True:
        batch = scheduler.generate_batch(batch_size)
        if not batch[0]:
            return
        yield batch


CASES = {
    "nested-korvan": lambda a: count_nested(
        __import__("korvan_cpu").CacheAwareScheduler(a.features).generate_batches()),
    "nested-python": lambda a: count_nested(python_nested(a.features)),
    "flat-korvan": lambda a: count_flat(
        __import__("korvan_cpu").CacheAwareScheduler(a.features).generate_flat_batches()),
    "flat-python": lambda a: count_flat(python_flat(a.features)),
    "pairs-korvan": lambda a: drain(native_pair_batches(a.pair_features, a.batch_size)),
    "pairs-python": lambda a: drain(python_pair_batches(a.pair_features, len(OPS), 2, a.batch_size)),
}


def run_case(args):
    import korvan_cpu  # noqa: F401  (the baseline includes the module)

    baseline = peak_rss_mib()
    timing, count = measure(CASES[args.case], args)
    print(json.dumps({"count": count, "runs": list(timing.runs), "peak": peak_rss_mib(), "baseline": baseline}))


def run_in_child(case, args):
    command = [sys.executable, __file__, "--case", case, "--features", str(args.features),
               "--pair-features", str(args.pair_features), "--batch-size", str(args.batch_size)]
    result = json.loads(subprocess.run(command, check=True, capture_output=True, text=True).stdout)
    result["timing"] = Timing(tuple(result.pop("runs")))
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--features", type=int, default=1000, help="CacheAwareScheduler n_features")
    parser.add_argument("--pair-features", type=int, default=2000, help="SmartScheduler n_features")
    parser.add_argument("--batch-size", type=int, default=100_000, help="SmartScheduler batch size")
    parser.add_argument("--only", choices=("nested", "flat", "pairs"), help="run one kind of case")
    parser.add_argument("--case", choices=sorted(CASES), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.case:
        run_case(args)
        return

    titles = {
        "nested": f"CacheAwareScheduler({args.features}).generate_batches()",
        "flat": f"CacheAwareScheduler({args.features}).generate_flat_batches()",
        "pairs": f"SmartScheduler({args.pair_features}, 4, 2), batches of {args.batch_size:,}",
    }
    out = Output("Enumeration, each case in a process of its own")
    for kind, title in titles.items():
        if args.only not in (None, kind):
            continue
        native, peer = run_in_child(f"{kind}-korvan", args), run_in_child(f"{kind}-python", args)
        assert native["count"] == peer["count"], (native, peer)
        for label, result in (("korvan_cpu", native), ("plain Python", peer)):
            timing, peak = result["timing"], result["peak"] - result["baseline"]
            rate = result["count"] / timing.best / 1e6
            ratio = peer["timing"].best / native["timing"].best
            ratio_text = f", {ratio:.1f}x faster" if result is native else ""
            out.record(f"{title}  {label}", timing,
                       text=f"{result['count']:,} interactions, {rate:.2f} M/s, peak {peak:.0f} MiB  "
                            f"{timing.text(1, 's')}{ratio_text}",
                       interactions=result["count"], peak_mib=peak, ratio=ratio)
    out.say(f"(peak MiB: resident memory above the interpreter's baseline of about {native['baseline']:.0f} MiB)")
    out.finish()


if __name__ == "__main__":
    main()
