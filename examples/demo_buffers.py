"""Build native fp32 buffers from the diabetes data set and print their column statistics.

The data ships with Debian's python3-sklearn; it is read directly, without sklearn.
"""

import csv
import gzip
import sys
from pathlib import Path

import korvan_core

DATA_DIR = Path("/usr/lib/python3/dist-packages/sklearn/datasets/data")
FEATURE_NAMES = ["age", "sex", "bmi", "bp", "s1", "s2", "s3", "s4", "s5", "s6"]


def read_rows(name):
    with gzip.open(DATA_DIR / name, "rt", newline="") as f:
        return [[float(v) for v in row] for row in csv.reader(f, delimiter=" ")]


def main():
    if not DATA_DIR.is_dir():
        sys.exit(f"diabetes data not found in {DATA_DIR}: install python3-sklearn")
    X = korvan_core.NativeMatrixBuffer(read_rows("diabetes_data_raw.csv.gz"))
    y = korvan_core.NativeVectorBuffer([row[0] for row in read_rows("diabetes_target.csv.gz")])

    print(f"X: {X.n_samples} samples x {X.n_features} features, {X.nbytes} bytes "
          f"({korvan_core.precision_name()}, kernels {korvan_core.cpu_dispatch_target()})")
    print(f"y: {len(y)} values")
    print(f"{'feature':>8} {'mean':>12} {'std':>12}")
    for j, (name, mean) in enumerate(zip(FEATURE_NAMES, X.column_means())):
        print(f"{name:>8} {mean:12.4f} {X.column_std(j):12.4f}")


if __name__ == "__main__":
    main()
