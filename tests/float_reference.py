"""Reference of the core's check of a single-precision mean: double-precision
sums of the values less the first one, taken in sample order, as the native
code takes them."""

import math

import numpy as np


def mean_check(values, single_mean):
    """(whether single_mean is accurate, the double-precision mean rounded to float32)."""
    first = float(values[0])
    total = total_sq = 0.0
    for v in values:
        offset = float(v) - first
        total += offset
        total_sq += offset * offset
    n = len(values)
    offset = total / n
    rounded = np.float32(first + offset)
    if total_sq == 0.0:
        return False, rounded
    spread = math.sqrt(max(total_sq / n - offset * offset, 0.0))
    return not abs(float(single_mean) - (first + offset)) > 2.0**-16 * spread, rounded


def keeps_precision(centred_sum_sq, sum_sq, terms=1):
    """The one-pass centred sum keeps 2^-10 of its sum of squares and 8 times
    what `terms` single-precision additions can pile up."""
    f32 = np.float32
    return bool(centred_sum_sq >= f32(2.0**-10) * sum_sq and centred_sum_sq >= f32(terms) * f32(2.0**-21) * sum_sq)
