"""Arrays shared by the two array-input suites: (4, 3) bases that every layout is cut from."""

import numpy as np

FLT_MAX = float(np.finfo(np.float32).max)
ULP_1 = 2.0**-23


def filled(dtype, value, at, base):
    a = np.full((4, 3), base, dtype=dtype)
    a[at] = value
    return a


def swapped(a):
    return a.astype(a.dtype.newbyteorder("S"))


def unaligned(a):
    """A copy of a whose data starts one byte past an aligned address."""
    raw = np.zeros(a.nbytes + 1, np.uint8)
    out = raw[1:].view(a.dtype).reshape(a.shape)
    out[...] = a
    return out


# Numeric data whose reading either way must agree, one base per element type.
NUMERIC_BASES = {
    # Doubles whose rounding to single precision is delicate: ties to even, values just
    # below half an ulp past FLT_MAX, subnormal results, signed zero.
    "f8 rounding": np.array(
        [
            [1.0 + ULP_1 / 2, 1.0 + 3 * ULP_1 / 2, -0.0],
            [1e-46, 1.5e-45, 0.1],
            [FLT_MAX, FLT_MAX * (1 + ULP_1 / 4), -2.5],
            [123456789.0, -1e-30, 7.0],
        ]
    ),
    "f4": np.random.default_rng(7).normal(0, 1e3, (4, 3)).astype(np.float32),
    "f2": np.array([[0.1, -0.0, 65504], [6e-8, 1e-5, -3.25], [1, 2, 3], [0.333, 1024.5, -7]], np.float16),
    "i1": np.array([[-128, 127, 0], [-1, 5, 3], [1, 2, 3], [100, -100, 0]], np.int8),
    "i4": np.array([[-(2**31), 2**31 - 1, 0], [16777217, -16777217, 3], [1, 2, 3], [0, 0, 0]], np.int32),
    # Through double first: 2**53 + 2**29 + 1 becomes 2**53 + 2**29, then a tie to even in
    # single precision; rounded directly it would go up to 2**53 + 2**30.
    "i8 beyond 2**53": np.array(
        [[2**53 + 1, 2**63 - 1, -(2**63)], [-(2**53 + 1), 2**53 + 2**29 + 1, 3], [1, 2, 3], [0, 0, 0]], np.int64
    ),
    "u1": np.array([[255, 0, 1], [2, 3, 4], [5, 6, 7], [8, 9, 10]], np.uint8),
    "u4": np.array([[2**32 - 1, 0, 1], [16777217, 3, 4], [5, 6, 7], [8, 9, 10]], np.uint32),
    "u8 beyond i8": np.array(
        [[2**64 - 1, 2**63, 2**53 + 1], [2**63 + 2**39 + 1, 1, 2], [3, 4, 5], [6, 7, 8]], np.uint64
    ),
    "bool": np.array([[True, False, True], [False, False, True], [True, True, True], [False, True, False]]),
}
