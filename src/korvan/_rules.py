"""The package's shared rules, each in one place: what the estimators, the encoder, the native
layer and the command all read. The standard library only, so that the command can read them
before it loads anything heavy."""

from __future__ import annotations

import os

# The seed of every draw (encoding folds, orders, the command's sample and cross-validation)
# when none is given: repeated fits agree.
DEFAULT_SEED = 42

# Finite doubles from this magnitude on round to an infinity in single precision (the midpoint
# between the largest float32 and 2**128 rounds to even, upwards): input values there are refused.
FLOAT32_LIMIT = 2.0**128 - 2.0**103
# The largest finite single-precision value and the smallest positive one.
FLOAT32_MAX = 3.4028234663852886e38
FLOAT32_SMALLEST = 1.401298464324817e-45
# Built columns (a square, a reciprocal) are clipped to this before they are rounded to single
# precision to be scored, well inside its range.
FLOAT32_SAFE = 1e30


def available_processors() -> int:
    """The processors this process may run on (its affinity mask), not every processor."""
    try:
        return len(os.sched_getaffinity(0)) or 1
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def threads(n_jobs: int | None) -> int:
    """Threads of an ``n_jobs`` setting: None is 1, -1 every processor this process may use."""
    if n_jobs is None:
        return 1
    return available_processors() if n_jobs == -1 else int(n_jobs)
