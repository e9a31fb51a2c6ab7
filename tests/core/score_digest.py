"""Prints the core's kernel variant in use and a digest of the bits of every
score of a seeded problem, for comparing processes that run different
variants (forced by KORVAN_CPU_DISPATCH, or an emulated processor).

Plain Python, so that it runs in a bare environment and under an emulator at
bearable speed; with --screening the digest covers the screening of derived
columns too, which needs NumPy.
"""

import hashlib
import random
import struct
import sys

import korvan_core as kc


def score_digest(screening=False):
    rng = random.Random(20251215)
    n_samples, n_features = 1003, 6
    # Continuous, tied, wide-ranging and nearly constant columns: sums that
    # take every path of the lane kernels, the tail included (n mod 4 = 3).
    rows = [
        [rng.gauss(0.0, 1.0), float(rng.randrange(4)), rng.gauss(0.0, 1e6), 1e4 + rng.gauss(0.0, 1e-2),
         rng.random(), rng.gauss(3.0, 0.5)]
        for _ in range(n_samples)
    ]
    y = [row[0] * 0.5 + row[4] + rng.gauss(0.0, 0.3) for row in rows]
    combos = [[a] for a in range(n_features)]
    combos += [[a, b] for a in range(n_features) for b in range(a, n_features)]
    combos += [[0, 1, 2], [3, 4, 5], [1, 3, 5, 0]]
    scores = kc.score_combos_buffer(kc.NativeMatrixBuffer(rows), kc.NativeVectorBuffer(y), combos, [0, 1, 2, 3], 96)
    flat = [value for row in scores for value in row]
    digest = hashlib.sha256(struct.pack(f"<{len(flat)}f", *flat))
    if not screening:
        return digest.hexdigest()
    # The screening of derived columns, whose arrays convert through NumPy.
    import numpy

    # The values as the core holds them, in single precision: the C library's logarithm and
    # cosine behind random.gauss, and so the doubles drawn, may differ in their last bit from one
    # processor to another (its fused variants). For the same reason the signed log1p is left out.
    X = numpy.array(rows, dtype=numpy.float32).astype(numpy.float64)
    flags = kc.operand_facts(X, numpy.zeros(0, numpy.int64))[1]
    flags[:, 1] = 0
    screen = kc.DerivedScreen(X, numpy.array(y, dtype=numpy.float32).astype(numpy.float64), flags)
    units = numpy.array([[a, -1, -1] for a in range(n_features)]
                        + [[a, b, -1] for a in range(n_features) for b in range(a + 1, n_features)] + [[0, 1, 2]])
    screened = screen.score(units, 0, 10**6, 10**6)[1]
    digest.update(struct.pack(f"<{len(screened)}d", *screened))
    return digest.hexdigest()


if __name__ == "__main__":
    print(kc.cpu_dispatch_target(), score_digest(screening="--screening" in sys.argv))
