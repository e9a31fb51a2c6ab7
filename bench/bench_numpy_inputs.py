"""NumPy array inputs against list inputs, and against NumPy doing the same conversion.

Every function named case_* is one benchmark printing its own lines; main() runs
them in the order they are defined, so a new case is just another function
(defined above main()).
"""

import numpy as np

from harness import Output, Timing, timing

ROWS, FEATURES = 1_000_000, 20


OUT = None


def report(title, rows):
    """Rows of (label, Timing), (label, ratio) and (label, note)."""
    OUT.say(title)
    for label, value in rows:
        if isinstance(value, Timing):
            OUT.record(label, value)
        elif isinstance(value, str):
            OUT.record(label, text=value, note=value)
        else:
            OUT.record(label, text=f"{value:9.2f}x", ratio=value)


def float64_matrix():
    return np.random.default_rng(2024).normal(size=(ROWS, FEATURES))


def case_core_matrix_from_array():
    """NativeMatrixBuffer from a float64 array against NumPy's own rounding and finiteness check."""
    import korvan_core as kc

    a = float64_matrix()

    def numpy_peer(values):
        rounded = np.asarray(values, np.float32)
        return bool(np.isfinite(rounded).all())

    native = timing(kc.NativeMatrixBuffer, a)
    peer = timing(numpy_peer, a)
    report(
        f"NativeMatrixBuffer from a {ROWS:,} x {FEATURES} float64 array",
        [
            ("NativeMatrixBuffer(array)", native),
            ("np.asarray(a, np.float32) + isfinite().all()", peer),
            ("native / numpy (goal: at most 2x)", native.best / peer.best),
        ],
    )


def case_core_matrix_list_vs_array():
    """The same rows as nested lists, as an array read element by element, and as an array."""
    import korvan_core as kc

    a = float64_matrix()
    rows = a.tolist()
    # A Fortran-ordered array is not C-contiguous: it is read element by element.
    fortran = np.asfortranarray(a)
    as_lists = timing(kc.NativeMatrixBuffer, rows)
    elementwise = timing(kc.NativeMatrixBuffer, fortran)
    direct = timing(kc.NativeMatrixBuffer, a)
    report(
        f"NativeMatrixBuffer, {ROWS:,} x {FEATURES}: list input against array input",
        [
            ("nested lists of floats", as_lists),
            ("Fortran-ordered array (element by element)", elementwise),
            ("C-contiguous array", direct),
            ("lists / array", as_lists.best / direct.best),
        ],
    )


def case_core_vector_and_indices():
    """NativeVectorBuffer from a float64 vector and select_rows with an int64 index array."""
    import korvan_core as kc

    rng = np.random.default_rng(7)
    values = rng.normal(size=ROWS)
    X = kc.NativeMatrixBuffer(rng.normal(size=(ROWS, 4)))
    indices = rng.integers(0, ROWS, size=ROWS)
    values_list, indices_list = values.tolist(), indices.tolist()
    report(
        f"NativeVectorBuffer and select_rows, {ROWS:,} elements",
        [
            ("NativeVectorBuffer(list)", timing(kc.NativeVectorBuffer, values_list)),
            ("NativeVectorBuffer(array)", timing(kc.NativeVectorBuffer, values)),
            ("select_rows(list)", timing(X.select_rows, indices_list)),
            ("select_rows(int64 array)", timing(X.select_rows, indices)),
        ],
    )


def case_cpu_ots_encoder_arrays():
    """OTSEncoder.fit_transform with a uint32 and a float32 array against lists and the NumPy peer."""
    import korvan_cpu
    from bench_ots import N_CATEGORIES, N_PERMUTATIONS, N_ROWS, make_data, numpy_ordered_statistics, rejected_fit

    categories, targets = make_data()
    category_list, target_list = categories.tolist(), targets.tolist()
    encoder = korvan_cpu.OTSEncoder(n_permutations=N_PERMUTATIONS)
    # A length mismatch is found right after both arguments are converted.
    convert_lists = timing(rejected_fit, encoder, category_list, target_list[:-1])
    convert_arrays = timing(rejected_fit, encoder, categories, targets[:-1])
    fit_lists = timing(encoder.fit_transform, category_list, target_list)
    fit_arrays = timing(encoder.fit_transform, categories, targets)
    peer = timing(numpy_ordered_statistics, categories, targets)
    report(
        f"OTSEncoder.fit_transform, {N_ROWS:,} rows, {N_CATEGORIES:,} categories, "
        f"{N_PERMUTATIONS} permutations",
        [
            ("argument conversion, lists", convert_lists),
            ("argument conversion, arrays", convert_arrays),
            ("fit_transform(lists) (list out)", fit_lists),
            ("fit_transform(arrays) (list out)", fit_arrays),
            ("numpy peer, arrays (array out)", peer),
            ("lists / arrays", fit_lists.best / fit_arrays.best),
            ("numpy peer / arrays", peer.best / fit_arrays.best),
        ],
    )


def case_cpu_data_quality_arrays():
    """DataQualityAnalyzer.full_report with a 2-D array (one row per feature) against lists and pandas."""
    import korvan_cpu
    from bench_quality import N_FEATURES, N_SAMPLES, make_columns, pandas_counts

    columns = make_columns(np.random.default_rng(20240611))
    matrix = np.stack(columns)  # float32, one row per feature
    lists = [column.tolist() for column in columns]
    analyzer = korvan_cpu.DataQualityAnalyzer()
    rows = [
        ("full_report(lists)", timing(analyzer.full_report, lists)),
        ("full_report(float32 array)", timing(analyzer.full_report, matrix)),
        ("full_report(list of float32 rows)", timing(analyzer.full_report, columns)),
        ("analyze_nan_inf(lists) (conversion, one scan)", timing(analyzer.analyze_nan_inf, lists)),
        ("analyze_nan_inf(float32 array)", timing(analyzer.analyze_nan_inf, matrix)),
    ]
    del lists
    wide = matrix.astype(np.float64)
    rows.append(("analyze_nan_inf(float64 array)", timing(analyzer.analyze_nan_inf, wide)))
    del wide
    try:
        import pandas as pd
    except ImportError:
        rows.append(("pandas peer", "pandas is not installed"))
    else:
        frame = pd.DataFrame(matrix.T)
        rows.append(("pandas nunique + value_counts + isna", timing(pandas_counts, frame)))
    report(f"DataQualityAnalyzer, {N_FEATURES} features x {N_SAMPLES:,} samples", rows)


def main():
    global OUT
    OUT = Output("NumPy array inputs against list inputs and NumPy peers")
    cases = [fn for name, fn in globals().items() if name.startswith("case_") and callable(fn)]
    for case in cases:
        case()
    OUT.finish()


if __name__ == "__main__":
    main()
