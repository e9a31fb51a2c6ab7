"""`korvan mine` end to end: wall and CPU time, peak memory, and the share of the scoring.

    python bench/bench_mine.py [N_SAMPLES N_FEATURES]     (default: 1000000 50)

runs `korvan mine --synthetic N_SAMPLES N_FEATURES --max-arity 2 --threads 2`
once in this process, with the wall and CPU time of the scoring calls (every
chunk of every fit: the full search and the R² search of each fold; the
calling thread waits meanwhile, so the process's CPU time is the scoring's),
and prints the run's own output followed by the figures. On a busy machine the
CPU figures are the ones to compare.
"""

import os
import sys
import tempfile
import time

from memory import peak_rss_mib

from korvan import _search, cli


def main() -> None:
    n_samples, n_features = (sys.argv[1:3] if len(sys.argv) >= 3 else ("1000000", "50"))
    scoring_wall = scoring_cpu = 0.0
    score = _search.score

    def timed_score(*args, **kwargs):
        nonlocal scoring_wall, scoring_cpu
        wall, cpu = time.perf_counter(), time.process_time()
        try:
            return score(*args, **kwargs)
        finally:
            scoring_wall += time.perf_counter() - wall
            scoring_cpu += time.process_time() - cpu

    _search.score = timed_score
    with tempfile.TemporaryDirectory() as out:
        argv = ["mine", "--synthetic", n_samples, n_features, "--max-arity", "2", "--threads", "2",
                "--no-progress", "--out", out]
        cpu_start, wall_start = os.times(), time.perf_counter()
        status = cli.main(argv)
        wall, cpu_end = time.perf_counter() - wall_start, os.times()
    cpu = (cpu_end.user - cpu_start.user) + (cpu_end.system - cpu_start.system)
    print(f"\nkorvan {' '.join(argv[:-2])}: exit {status}")
    print(f"  wall {wall:.1f} s, CPU {cpu:.1f} s, peak RSS {peak_rss_mib():,.0f} MiB")
    print(f"  scoring calls {scoring_wall:.1f} s wall ({scoring_wall / wall:.0%} of the run), "
          f"{scoring_cpu:.1f} s CPU ({scoring_cpu / cpu:.0%})")
    print(f"  load average at the end: {os.getloadavg()[0]:.1f} ({os.cpu_count()} processors)")


if __name__ == "__main__":
    main()
