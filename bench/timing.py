"""Wall-clock timing shared by the benchmarks (the machine may be shared: keep the best)."""

import time

REPEATS = 3


def run_timed(fn, *args, repeats=REPEATS):
    """Seconds of each of `repeats` calls of fn(*args), and the last call's result.

    The previous result is dropped before each call, so freeing it is not timed.
    """
    times, result = [], None
    for _ in range(repeats):
        result = None
        start = time.perf_counter()
        result = fn(*args)
        times.append(time.perf_counter() - start)
    return times, result


def best_time(fn, *args, repeats=REPEATS):
    """The fastest of `repeats` calls of fn(*args), in seconds."""
    return min(run_timed(fn, *args, repeats=repeats)[0])
