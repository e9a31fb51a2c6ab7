"""`korvan mine` end to end: wall and CPU time and peak memory of one run.

    python bench/bench_mine.py [N_SAMPLES N_FEATURES]     (default: 1000000 50)
    python bench/bench_mine.py --mixed N_ROWS N_NUMBERS N_STRINGS
    python bench/bench_mine.py --data PATH [korvan mine options]

runs `korvan mine --synthetic N_SAMPLES N_FEATURES --threads 2` (or on a seeded CSV of numbers
and string columns of 3 to 25 levels, a price driven by a few of each: the shape of a house-sales
table; or on a table of your own) once in this process, and prints the run's own output followed by the figures: the
wall and CPU time of the whole run (every thread), the cross-validation's share of the wall time
and its peak resident memory. On a busy machine the CPU figures are the ones to compare.

`--mixed 300000 8 4` on the development machine (15 processors shared), two threads:

    folds one after another, a ridge regression on every row:          wall 20.4 s, cross-validation 16.4 s (80%)
    folds side by side, a ridge regression and gradient boosting on a
    seeded sample of 20,000 rows:                                      wall 14.5 s, cross-validation 10.0 s (69%)

Each fold repeats the whole search on its training rows (single-threaded), and the search judges
its candidates on at most 20,000 rows whatever the table's size: a fold's search costs about as
much as the command's own, so five of them on two threads stay the larger part of the run.
"""

import os
import sys
import tempfile
import time

from korvan import cli
from memory import peak_rss_mib


def mixed_table(path: str, n_rows: int, n_numbers: int, n_strings: int) -> None:
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(0)
    numbers = {f"n{j}": rng.lognormal(3, 1, n_rows) for j in range(n_numbers)}
    strings = {f"s{j}": rng.choice([f"level{k}" for k in range(3 + j % 23)], n_rows) for j in range(n_strings)}
    table = pd.DataFrame({**numbers, **strings})
    effect = {f"level{k}": k for k in range(25)}
    table["price"] = (np.log(table.n0) * table.n1 + 3 * table.s0.map(effect) + table.n2 / table.n3
                      + rng.standard_normal(n_rows))
    table.to_csv(path, index=False)


def main() -> None:
    args = sys.argv[1:]
    with tempfile.TemporaryDirectory() as folder:
        if args[:1] == ["--data"]:
            options = args
        elif args[:1] == ["--mixed"]:
            path = os.path.join(folder, "mixed.csv")
            mixed_table(path, *map(int, args[1:4]))
            options = ["--data", path, "--target", "price"]
        else:
            n_samples, n_features = args[:2] if len(args) >= 2 else ("1000000", "50")
            options = ["--synthetic", n_samples, n_features]
        run(options)


def run(options: list[str]) -> None:
    from korvan import _crossval

    spent = []
    cross_validate = _crossval.cross_validate

    def timed(*args, **kwargs):
        start = time.perf_counter()
        try:
            return cross_validate(*args, **kwargs)
        finally:
            spent.append(time.perf_counter() - start)

    _crossval.cross_validate = timed
    with tempfile.TemporaryDirectory() as out:
        argv = ["mine", *options, "--threads", "2", "--no-progress", "--out", out]
        cpu_start, wall_start = os.times(), time.perf_counter()
        status = cli.main(argv)
        wall, cpu_end = time.perf_counter() - wall_start, os.times()
    cpu = (cpu_end.user - cpu_start.user) + (cpu_end.system - cpu_start.system)
    print(f"\nkorvan {' '.join(argv[:-2])}: exit {status}")
    print(f"  wall {wall:.1f} s, CPU {cpu:.1f} s, peak RSS {peak_rss_mib():,.0f} MiB")
    print(f"  of the wall time, the cross-validation {sum(spent):.1f} s ({sum(spent) / wall:.0%})")
    print(f"  load average at the end: {os.getloadavg()[0]:.1f} ({os.cpu_count()} processors)")


if __name__ == "__main__":
    main()
