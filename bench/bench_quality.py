"""Data quality analysis of 50 features x 1,000,000 samples, beside pandas counting the same things.

The data set mixes constant, categorical (20 levels), id-like (a permutation) and continuous
(normal) columns with 1% NaN, handed over as Python lists of floats as callers do. The pandas
peer counts distinct values (nunique), the value frequencies (value_counts) and the missing
values (isna) of the same columns, once on a ready DataFrame and once including building the
frame from the same lists. The same columns as numpy float64 arrays, as numpy
holds them by default, are analysed first, beside pandas on a DataFrame of those
arrays, and the peak resident memory of that analysis is printed.
"""

import sys

import numpy as np

import korvan_cpu
from harness import Output, measure
from memory import current_rss_mib, peak_rss_mib, reset_peak

N_FEATURES = 50
N_SAMPLES = 1_000_000
KINDS = ("constant", "categorical", "id-like", "continuous")


def make_columns(rng):
    columns = []
    for f in range(N_FEATURES):
        kind = KINDS[f % len(KINDS)]
        if kind == "constant":
            column = np.full(N_SAMPLES, 3.5, dtype=np.float32)
        elif kind == "categorical":
            column = rng.integers(0, 20, N_SAMPLES).astype(np.float32)
        elif kind == "id-like":
            column = rng.permutation(N_SAMPLES).astype(np.float32)
        else:
            column = rng.normal(0.0, 1.0, N_SAMPLES).astype(np.float32)
        column[rng.random(N_SAMPLES) < 0.01] = np.nan
        columns.append(column)
    return columns


def make_wide_columns(rng):
    """The columns of make_columns as float64 arrays, converted one at a time."""
    narrow, wide = make_columns(rng), []
    while narrow:
        wide.append(narrow.pop(0).astype(np.float64))
    return wide


def timed(function, *args):
    """The Timing of the call and its last result."""
    return measure(function, *args)


def pandas_counts(frame):
    nunique = frame.nunique()
    frequencies = [frame[name].value_counts() for name in frame.columns]
    missing = frame.isna().sum()
    return nunique, frequencies, missing


def pandas_counts_from_lists(pd, data):
    return pandas_counts(pd.DataFrame({f: values for f, values in enumerate(data)}, dtype=np.float32))


OUT = None


def line(label, timing):
    rate = N_FEATURES * N_SAMPLES / timing.best / 1e6
    OUT.record(label, timing, text=f"{timing.text(1, 's')}  ({rate:6.1f} M values/s)", values_per_second=rate * 1e6)


def ratio(label, peer, korvan):
    OUT.record(label, text=f"{peer.best / korvan.best:5.2f}", ratio=peer.best / korvan.best)


def main():
    try:
        import pandas as pd
    except ImportError:
        pd = None

    analyzer = korvan_cpu.DataQualityAnalyzer()
    global OUT
    OUT = Output(f"{N_FEATURES} features x {N_SAMPLES:,} samples, kinds {', '.join(KINDS)} in turn, 1% NaN")

    wide = make_wide_columns(np.random.default_rng(20240611))
    reset_peak()
    before = current_rss_mib()
    OUT.say("korvan_cpu.DataQualityAnalyzer (input: numpy float64 columns)")
    wide_report_time, wide_report = timed(analyzer.full_report, wide)
    line("full_report", wide_report_time)
    wide_entropy, _ = timed(analyzer.analyze_entropy, wide)
    line("analyze_entropy", wide_entropy)
    input_mib = sum(column.nbytes for column in wide) / 2**20
    peak = peak_rss_mib()
    OUT.record("peak RSS", text=f"{peak:.0f} MiB (before the analysis {before:.0f} MiB; input {input_mib:.0f} MiB)",
               peak_mib=peak, before_mib=before, input_mib=input_mib)
    if pd is not None:
        wide_frame = pd.DataFrame({f: column for f, column in enumerate(wide)})
        OUT.say(f"pandas {pd.__version__} peer on the same float64 columns")
        wide_peer, _ = timed(pandas_counts, wide_frame)
        line("nunique + value_counts + isna, ready DataFrame", wide_peer)
        OUT.say("ratios (pandas time / korvan time; above 1 means korvan is faster)")
        ratio("ready DataFrame / full_report", wide_peer, wide_report_time)
        ratio("ready DataFrame / analyze_entropy", wide_peer, wide_entropy)
        del wide_frame
    del wide

    columns = make_columns(np.random.default_rng(20240611))
    data = [column.tolist() for column in columns]
    OUT.say("korvan_cpu.DataQualityAnalyzer (input: Python lists of floats)")
    report_time, report = timed(analyzer.full_report, data)
    line("full_report", report_time)
    if report != wide_report:
        print("MISMATCH between the reports of the lists and of the float64 columns", file=sys.stderr)
        return 1
    entropy_time, entropy = timed(analyzer.analyze_entropy, data)
    line("analyze_entropy", entropy_time)
    scan, _ = timed(analyzer.analyze_nan_inf, data)
    line("analyze_nan_inf (conversion and one scan)", scan)

    if pd is None:
        OUT.say("pandas is not installed: no peer figures")
        OUT.finish()
        return 0

    frame = pd.DataFrame({f: column for f, column in enumerate(columns)})
    OUT.say(f"pandas {pd.__version__} peer")
    peer, (nunique, _, missing) = timed(pandas_counts, frame)
    line("nunique + value_counts + isna, ready DataFrame", peer)
    lists, _ = timed(pandas_counts_from_lists, pd, data)
    line("the same, building the DataFrame from the lists", lists)

    OUT.say("ratios (pandas time / korvan time; above 1 means korvan is faster)")
    ratio("ready DataFrame / analyze_entropy", peer, entropy_time)
    ratio("DataFrame from lists / analyze_entropy", lists, entropy_time)
    ratio("DataFrame from lists / full_report", lists, report_time)

    # The counts agree where value keys and exact values coincide (integers).
    for f, (_, _, unique_count, _, kind, _) in enumerate(entropy):
        if KINDS[f % len(KINDS)] != "continuous" and unique_count != nunique[f]:
            print(f"MISMATCH feature {f}: {unique_count} distinct keys, pandas nunique {nunique[f]} ({kind})", file=sys.stderr)
            return 1
    if f"  NaN count: {int(missing.sum())}\n" not in report:
        print("MISMATCH in the NaN count", file=sys.stderr)
        return 1
    OUT.finish()
    return 0


if __name__ == "__main__":
    sys.exit(main())
