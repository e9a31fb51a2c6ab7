"""Columns of category groups: the core's group_columns against what a strong pandas user writes.

- Cross-fitted encoding, 1,000,000 rows x 2 string columns of 20 and 1,000 categories, 10 folds:
  OrderedTargetEncoder(cv=10).fit_transform (one native pass per column) against pandas: the
  sums and counts per (category, fold) by one groupby, each fold's totals of the other folds
  by subtraction, mapped back to the rows; then the same on the categories as integer codes.
- The group candidates the miner screens on 20,000 rows of 10 numbers and 10 categories
  (shares, target means of every pair of categories, each number's mean, deviation and rank
  within each category): one group_columns call per chunk against pandas groupby-transform
  per candidate.

Peak resident memory beside each time.

    python bench/bench_groups.py [--json]
"""

import numpy as np
import pandas as pd

from harness import Output, measure
from korvan import _groups, _native, _prepare
from korvan.encoder import OrderedTargetEncoder
from memory import peak_rss_mib, reset_peak

FOLDS = 10
WEIGHT = 10.0


def encoding_table(n):
    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"region": rng.choice([f"r{k}" for k in range(20)], n),
                          "shop": rng.choice([f"s{k}" for k in range(1000)], n)})
    y = frame.region.str[1:].astype(float) + rng.standard_normal(n)
    return frame, y.to_numpy()


def pandas_cross_fitted(frame, y, fold):
    """Per column: each row's smoothed mean of y over its category's rows in the other folds."""
    out = np.empty(frame.shape)
    fold_sums = pd.Series(y).groupby(fold).agg(["sum", "count"])
    for j, name in enumerate(frame.columns):
        stats = pd.DataFrame({"c": frame[name], "f": fold, "y": y}).groupby(["c", "f"])["y"].agg(["sum", "count"])
        totals = stats.groupby(level=0).sum()
        rows = pd.MultiIndex.from_arrays([frame[name], fold])
        own = stats.reindex(rows).to_numpy()
        whole = totals.reindex(frame[name]).to_numpy()
        rest = whole - own
        prior = ((fold_sums["sum"].sum() - fold_sums["sum"]) / (len(y) - fold_sums["count"])).to_numpy()[fold]
        out[:, j] = (rest[:, 0] + WEIGHT * prior) / (rest[:, 1] + WEIGHT)
    return out


def candidate_table(n):
    rng = np.random.default_rng(1)
    codes = np.column_stack([rng.integers(0, 3 + 4 * g, n) for g in range(10)]).astype(np.int64)
    X = rng.lognormal(0.0, 1.0, (n, 10))
    y = X[:, 0] * (codes[:, 0] == 1) + rng.standard_normal(n)
    return codes, X, y


def pandas_candidates(codes, X, y, fold):
    """Every candidate's column by pandas, as the screening builds them."""
    frame = pd.DataFrame(codes, columns=[f"g{g}" for g in range(codes.shape[1])])
    columns = []
    for g in frame.columns:
        columns.append(frame[g].map(frame[g].value_counts(normalize=True)).to_numpy())
    pairs = [(a, b) for i, a in enumerate(frame.columns) for b in frame.columns[i + 1:]]
    for a, b in pairs:
        pair = frame[a] * 1000 + frame[b]
        columns.append(pandas_cross_fitted(pd.DataFrame({"p": pair}), y, fold)[:, 0])
    for g in frame.columns:
        for j in range(X.shape[1]):
            x = pd.Series(X[:, j])
            by = x.groupby(frame[g])
            mean = ((by.transform("sum") + WEIGHT * x.mean()) / (by.transform("size") + WEIGHT)).to_numpy()
            columns += [mean, X[:, j] - mean, ((by.rank() - 0.5) / by.transform("size")).to_numpy()]
    return np.column_stack(columns)


def native_candidates(codes, X, y, fold):
    levels = codes.max(axis=0) + 2
    # Encoded grouping columns, placed past the numbers so that every number is grouped by each.
    group_columns = [_groups.GroupingColumn(X.shape[1] + g, g, None, int(levels[g])) for g in range(codes.shape[1])]
    keys = _groups.candidates(group_columns, list(range(X.shape[1])), ["ots"], len(X))
    return _native.group_columns(codes, levels, keys, X, y[:, None], fold)


def timed(out, label, fn, *args):
    reset_peak()
    timing, result = measure(fn, *args)
    out.record(label, timing, text=f"{timing.text()}  peak RSS {peak_rss_mib():,.0f} MiB", peak_rss_mib=peak_rss_mib())
    return timing, result


def main():
    out = Output("bench_groups: columns of category groups against pandas")
    n = 1_000_000
    frame, y = encoding_table(n)
    out.say(f"cross-fitted encoding, {n:,} rows x 2 string columns, {FOLDS} folds")
    encoder = OrderedTargetEncoder(cv=FOLDS, random_state=0)
    native, encoded = timed(out, "OrderedTargetEncoder(cv=10).fit_transform", encoder.fit_transform, frame, y)
    # The folds the encoder deals from its seed.
    fold = _prepare.folds(n, FOLDS, _prepare.seed(0))
    peer, expected = timed(out, "pandas groupby per (category, fold), strings", pandas_cross_fitted, frame, y, fold)
    np.testing.assert_allclose(encoded, expected, rtol=1e-9)
    out.record("pandas / encoder", text=f"{peer.best / native.best:.1f}x", ratio=peer.best / native.best)
    # The arithmetic alone, on the categories as integer codes: most of the encoder's time above
    # is reading the string columns.
    codes = frame.apply(lambda column: pd.factorize(column)[0])
    kernel, alone = timed(out, "native cross-fitted means, integer codes", lambda: np.column_stack([
        _groups.cross_fitted_means(codes[name].to_numpy(), int(codes[name].max()) + 1, y[:, None], fold, WEIGHT, None)
        for name in codes.columns]))
    peer, expected = timed(out, "pandas groupby per (category, fold), integer codes", pandas_cross_fitted, codes, y,
                           fold)
    np.testing.assert_allclose(alone, expected, rtol=1e-9)
    out.record("pandas / native, integer codes", text=f"{peer.best / kernel.best:.1f}x", ratio=peer.best / kernel.best)

    n = 20_000
    codes, X, y = candidate_table(n)
    fold = np.random.default_rng(2).integers(0, FOLDS, n).astype(np.int32)
    out.say(f"group candidates of the screening, {n:,} rows x 10 numbers x 10 categories")
    native, built = timed(out, "group_columns, every candidate", native_candidates, codes, X, y, fold)
    peer, expected = timed(out, "pandas groupby-transform per candidate", pandas_candidates, codes, X, y, fold)
    np.testing.assert_allclose(built, expected, rtol=1e-9, atol=1e-12)
    out.record(f"candidates: {built.shape[1]}; pandas / native", text=f"{peer.best / native.best:.1f}x",
               ratio=peer.best / native.best)
    out.finish()


if __name__ == "__main__":
    main()
