"""Imports both modules of the installed wheel and runs them, in a bare
environment where the system's libtbb cannot be loaded: the backend must
use the copy that the wheel carries. Argument: the digest of the core's
scores (tests/core/score_digest.py) from the developer build."""

import ctypes
import hashlib
import random
import struct
import sys
from pathlib import Path

try:
    ctypes.CDLL("libtbb.so.12")
except OSError:
    pass
else:
    sys.exit("the system's libtbb.so.12 is in reach")

import korvan_core  # noqa: E402
import korvan_cpu  # noqa: E402

loaded = [line.split()[-1] for line in Path("/proc/self/maps").read_text().splitlines() if "libtbb" in line]
assert loaded and all(".libs/libtbb" in path for path in loaded), loaded

# The encoder's permutations run on oneTBB's pool.
rng = random.Random(7)
categories = [rng.randrange(20) for _ in range(5000)]
targets = [rng.random() for _ in categories]
encoded = korvan_cpu.OTSEncoder(n_permutations=8).fit_transform(categories, targets)
assert len(encoded) == len(categories)
print("korvan_cpu", korvan_cpu.__version__, hashlib.sha256(struct.pack(f"<{len(encoded)}d", *encoded)).hexdigest())
print("korvan_core", korvan_core.cpu_dispatch_target(), korvan_core.available_cpu_dispatch_targets())
