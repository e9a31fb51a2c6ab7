"""NumPy array inputs against list inputs, and against NumPy doing the same conversion.

Every function named case_* is one benchmark printing its own lines; main() runs
them in the order they are defined, so a new case is just another function
(defined above main()).
"""

import time

import numpy as np

REPEATS = 3
ROWS, FEATURES = 1_000_000, 20


def best_time(fn, *args):
    best = float("inf")
    for _ in range(REPEATS):
        start = time.perf_counter()
        fn(*args)
        best = min(best, time.perf_counter() - start)
    return best


def report(title, rows):
    print(title)
    for label, value in rows:
        print(f"  {label:<44}: {value}")


def ms(seconds):
    return f"{seconds * 1e3:9.1f} ms"


def float64_matrix():
    return np.random.default_rng(2024).normal(size=(ROWS, FEATURES))


def case_core_matrix_from_array():
    """NativeMatrixBuffer from a float64 array against NumPy's own rounding and finiteness check."""
    import korvan_core as kc

    a = float64_matrix()

    def numpy_peer(values):
        rounded = np.asarray(values, np.float32)
        return bool(np.isfinite(rounded).all())

    native = best_time(kc.NativeMatrixBuffer, a)
    peer = best_time(numpy_peer, a)
    report(
        f"NativeMatrixBuffer from a {ROWS:,} x {FEATURES} float64 array, best of {REPEATS}",
        [
            ("NativeMatrixBuffer(array)", ms(native)),
            ("np.asarray(a, np.float32) + isfinite().all()", ms(peer)),
            ("native / numpy (goal: at most 2x)", f"{native / peer:9.2f}x"),
        ],
    )


def case_core_matrix_list_vs_array():
    """The same rows as nested lists, as an array read element by element, and as an array."""
    import korvan_core as kc

    a = float64_matrix()
    rows = a.tolist()
    # A Fortran-ordered array is not C-contiguous: it is read element by element.
    fortran = np.asfortranarray(a)
    as_lists = best_time(kc.NativeMatrixBuffer, rows)
    elementwise = best_time(kc.NativeMatrixBuffer, fortran)
    direct = best_time(kc.NativeMatrixBuffer, a)
    report(
        f"NativeMatrixBuffer, {ROWS:,} x {FEATURES}: list input against array input",
        [
            ("nested lists of floats", ms(as_lists)),
            ("Fortran-ordered array (element by element)", ms(elementwise)),
            ("C-contiguous array", ms(direct)),
            ("lists / array", f"{as_lists / direct:9.1f}x"),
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
            ("NativeVectorBuffer(list)", ms(best_time(kc.NativeVectorBuffer, values_list))),
            ("NativeVectorBuffer(array)", ms(best_time(kc.NativeVectorBuffer, values))),
            ("select_rows(list)", ms(best_time(X.select_rows, indices_list))),
            ("select_rows(int64 array)", ms(best_time(X.select_rows, indices))),
        ],
    )


def main():
    cases = [fn for name, fn in globals().items() if name.startswith("case_") and callable(fn)]
    for case in cases:
        case()


if __name__ == "__main__":
    main()
