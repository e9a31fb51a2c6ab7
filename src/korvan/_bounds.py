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
    finite = np.isfinite(columns)
    whole = finite.all(axis=0)
    lower = np.zeros(columns.shape[1])
    upper = np.zeros(columns.shape[1])
    fill = np.zeros(columns.shape[1])
    if columns.shape[0] and whole.any():
        lower[whole], upper[whole] = np.percentile(columns[:, whole], [LOWER_PERCENTILE, UPPER_PERCENTILE], axis=0)
        fill[whole] = np.clip(columns[:, whole], lower[whole], upper[whole]).mean(axis=0)
    for k in np.flatnonzero(~whole):
        values = columns[finite[:, k], k]
        if values.size:
            lower[k], upper[k] = np.percentile(values, [LOWER_PERCENTILE, UPPER_PERCENTILE])
            fill[k] = np.clip(values, lower[k], upper[k]).mean()
    return lower, upper, fill


def apply(columns: np.ndarray, lower: np.ndarray, upper: np.ndarray, fill: np.ndarray) -> np.ndarray:
    """The columns clipped to their bounds, in place; an infinity goes to its bound, NaN to the fill."""
    nan = np.isnan(columns)
    if nan.any():
        columns[nan] = np.broadcast_to(fill, columns.shape)[nan]
    np.clip(columns, lower, upper, out=columns)
    return columns
