"""Bounds of new columns, learned on the training rows and applied unchanged to new rows.

A product or quotient of a mis-measured value can reach hundreds of standard units on one
new row; clipped to the span of the training values it cannot dominate a linear model.
"""

from __future__ import annotations

import numpy as np

# Percentiles of the training values that bound a new column.
LOWER_PERCENTILE, UPPER_PERCENTILE = 0.5, 99.5


def learn(columns: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Per column of (rows x columns): the lower and upper bound of the finite training values
    and the mean of the clipped ones, which stands in for a value that cannot be computed."""
    lower = np.empty(columns.shape[1])
    upper = np.empty(columns.shape[1])
    fill = np.empty(columns.shape[1])
    for k in range(columns.shape[1]):
        finite = columns[:, k][np.isfinite(columns[:, k])]
        if finite.size == 0:
            lower[k] = upper[k] = fill[k] = 0.0
            continue
        lower[k], upper[k] = np.percentile(finite, [LOWER_PERCENTILE, UPPER_PERCENTILE])
        fill[k] = np.clip(finite, lower[k], upper[k]).mean()
    return lower, upper, fill


def apply(columns: np.ndarray, lower: np.ndarray, upper: np.ndarray, fill: np.ndarray) -> np.ndarray:
    """The columns clipped to their bounds, in place; an infinity goes to its bound, NaN to the fill."""
    nan = np.isnan(columns)
    if nan.any():
        columns[nan] = np.broadcast_to(fill, columns.shape)[nan]
    np.clip(columns, lower, upper, out=columns)
    return columns
