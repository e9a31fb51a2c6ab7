"""Every entry point, called thousands of times on its success and failure paths, keeps RSS flat.

Arguments are about a thousand values, so a call that leaks its converted input, its result or an
exception's state loses kilobytes per call and megabytes over a loop.
"""

import gc
import os

import numpy as np
import pytest

import korvan_core as kc
import korvan_cpu as cc

pytestmark = pytest.mark.slow

N = 1000
VALUES = [float(i % 97) for i in range(N)]
BAD_AT_END = VALUES[:-1] + [float("nan")]
ROWS = [VALUES[i : i + 4] for i in range(0, N, 4)]
X = kc.NativeMatrixBuffer(ROWS)
Y = kc.NativeVectorBuffer([float(i % 5) for i in range(X.n_samples)])
COMBOS = [[i % 4, (i + 1) % 4] for i in range(50)]
INDICES = list(range(N))
U32 = [i % 50 for i in range(N)]
FEATURE_SETS = [[i % 7, (i + 3) % 11] for i in range(300)]
DATA = [VALUES[:200], [float("nan")] * 200, [float(i % 3) for i in range(200)]]
ENCODER = cc.OTSEncoder(n_permutations=2)
ENCODER.fit_transform(U32, VALUES)
BATCHES = cc.BatchScheduler(64)
ANALYZER = cc.DataQualityAnalyzer()


def raises(call, *args, **kwargs):
    try:
        call(*args, **kwargs)
    except (ValueError, TypeError, OverflowError, IndexError, RuntimeError):
        return
    raise AssertionError("expected a failure")


def append_row(table, metric_values=(0.5,), params=None):
    table.append(INDICES[:100], ["f"] * 100, ["m"], list(metric_values), ["s"] * 50, [0.25] * 50, "family",
                 "expression" * 20, params, "id")


def self_referring_table():
    table = kc.NativeReportTable()
    append_row(table, params={"table": table, "payload": bytearray(20_000)})


def smart_scheduler_round():
    s = cc.SmartScheduler(40, 3, 2)
    s.generate_batch(2000)
    s.reset()
    raises(s.generate_batch, -1)


CASES = {
    "vector": lambda: kc.NativeVectorBuffer(VALUES).to_list(),
    "vector refused": lambda: raises(kc.NativeVectorBuffer, BAD_AT_END),
    "vector from array": lambda: kc.NativeVectorBuffer(np.arange(N, dtype=np.float64)),
    "vector select": lambda: raises(Y.select, INDICES[:100] + [10**6]),
    "matrix": lambda: kc.NativeMatrixBuffer(ROWS).rows(),
    "matrix refused": lambda: raises(kc.NativeMatrixBuffer, ROWS[:-1] + [[1.0, float("inf"), 0.0, 0.0]]),
    "matrix accessors": lambda: (X.column(1), X.feature_major(), X.select_rows(INDICES[: X.n_samples]),
                                 X.column_means(), X.centered_column(0, 1.5), raises(X.value, 10**6, 0)),
    "pickling": lambda: (X.__reduce_ex__(5), Y.__reduce_ex__(2), X.__getstate__()),
    "pack_combos": lambda: (kc.pack_combos(COMBOS), raises(kc.pack_combos, COMBOS + [[1.5]])),
    "interaction_matrix": lambda: raises(kc.interaction_matrix, ROWS, COMBOS + [[99]]),
    "score_combos_buffer": lambda: kc.score_combos_buffer(X, Y, COMBOS, ["pearson", 1, 3], 8),
    "score_combos_buffer refused": lambda: raises(kc.score_combos_buffer, X, Y, COMBOS, [0, 1, "bogus"]),
    "report table": lambda: append_row(kc.NativeReportTable()),
    "report table refused": lambda: raises(append_row, kc.NativeReportTable(), metric_values=(0.5, 0.5)),
    "report table cycle": self_referring_table,
    "OTSEncoder": lambda: (ENCODER.transform(U32), cc.OTSEncoder(n_permutations=1).fit_transform(U32, VALUES)),
    "OTSEncoder refused": lambda: (raises(ENCODER.fit_transform, U32, VALUES[:-1]),
                                   raises(ENCODER.transform, U32[:-1] + [-1])),
    "BatchScheduler": lambda: (BATCHES.create_equation_batches(FEATURE_SETS),
                               BATCHES.create_batches([0] * 300, FEATURE_SETS, FEATURE_SETS, [[1]] * 300)),
    "BatchScheduler refused": lambda: raises(BATCHES.create_batches, [0] * 300, FEATURE_SETS, FEATURE_SETS,
                                             [[1]] * 299),
    "CacheAwareScheduler": lambda: cc.CacheAwareScheduler(12, 4, [0, 1, 2]).generate_flat_batches(),
    "CacheAwareScheduler refused": lambda: raises(cc.CacheAwareScheduler, 12, ops=U32 + ["x"]),
    "SmartScheduler": smart_scheduler_round,
    "DataQualityAnalyzer": lambda: (ANALYZER.full_report(DATA), ANALYZER.clean_nan_inf_mean(DATA)),
    "DataQualityAnalyzer refused": lambda: (raises(ANALYZER.check_alignment, DATA + [[1.0]]),
                                            raises(ANALYZER.analyze_entropy, DATA + [VALUES[:199] + ["x"]])),
}

PAGE = os.sysconf("SC_PAGE_SIZE")


def rss():
    gc.collect()
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


@pytest.mark.parametrize("case", list(CASES))
def test_rss_stays_flat(case):
    call = CASES[case]
    for _ in range(300):  # warm-up: allocator pools, interned objects, the worker pool
        call()
    before = rss()
    for _ in range(3000):
        call()
    grown = rss() - before
    assert grown < 4 * 2**20, f"{case}: RSS grew by {grown / 2**20:.1f} MiB over 3000 calls"
