"""Sizing and ranking the combinations of prepared features that are scored against y."""

from __future__ import annotations

import math
import os

import numpy as np

METRICS = ("pearson", "spearman", "mutual_info", "r2")
SPEARMAN, MUTUAL_INFO, R2 = (METRICS.index(name) for name in ("spearman", "mutual_info", "r2"))
# What one combination costs until the search ends: the enumerator's lists, its
# scores, and the candidate row with its expression (measured: about 600 bytes).
BYTES_PER_COMBINATION = 1024


class SearchTooLarge(ValueError):
    """More combinations than the memory of this machine can hold."""


def combination_count(n_features: int, max_arity: int) -> int:
    return sum(math.comb(n_features, arity) for arity in range(1, min(max_arity, n_features) + 1))


def available_memory() -> int:
    """Bytes the kernel reports as available for new allocations."""
    try:
        with open("/proc/meminfo", encoding="ascii") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")


def check_search_size(n_features: int, max_arity: int, every_combination: bool, held: int = 0) -> None:
    """Refuses, before any work, a search that cannot fit in memory: the search that scores every
    combination against y holds each of them; the search by added value keeps only its best
    candidates, whatever their number, and holds `held` bytes beside its input."""
    if not every_combination:
        available = available_memory()
        if held > available:
            raise SearchTooLarge(
                f"{n_features:,} features need about {held / 1e9:,.1f} GB to search (the prepared columns, the "
                f"fit on the picking rows and the shortlist), but {available / 1e9:,.1f} GB are available: "
                f"search a sample of the rows or fewer features")
        return
    count = combination_count(n_features, max_arity)
    needed, available = count * BYTES_PER_COMBINATION, available_memory()
    if needed > available:
        raise SearchTooLarge(
            f"{n_features} features give {count:,} combinations up to arity {max_arity}, about "
            f"{needed / 1e9:,.1f} GB to search, but {available / 1e9:,.1f} GB are available: "
            f"lower the arity or search fewer features")


def ranking(r2: np.ndarray, mutual_info: np.ndarray) -> np.ndarray:
    """Positions by R², then mutual information, then enumeration order."""
    return np.lexsort((np.arange(len(r2)), -mutual_info, -r2))


def tied_at_head(r2: np.ndarray, head: int) -> np.ndarray:
    """Positions whose R² equals another's and reaches the first `head` places:
    only there can mutual information change which come first."""
    order = ranking(r2, np.zeros_like(r2))
    values, counts = np.unique(r2, return_counts=True)
    tied = values[counts > 1]
    return np.flatnonzero(np.isin(r2, np.intersect1d(tied, r2[order[:head]])))
