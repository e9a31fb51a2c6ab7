"""Columns that mislead the search: identifiers left out, leaks and copies warned of, and every
column's fate in the report as the fitted miner has it."""

import datetime as dt

import numpy as np
import pandas as pd
import pytest

from korvan import _columns, cli

N = 200
RNG = np.random.default_rng(7)
NOISE = RNG.standard_normal(N)


@pytest.mark.parametrize("name, values, named, left_out", [
    ("rownames", np.arange(1, N + 1), [], True),
    ("row_number", np.arange(N, 0, -1), [], True),
    ("number", np.delete(np.arange(1, N + 3), [5, 50]), [], True),  # rows without a target dropped
    ("id", RNG.permutation(N) * 7 + 1000, [], True),
    ("customerID", RNG.permutation(N).astype(np.float64), [], True),
    ("Unnamed: 0", np.arange(N), [], True),
    ("tweet_id", RNG.permutation(N) + 1_234_567_890_123_456_789, [], True),  # not whole in doubles
    ("rownames", np.arange(1, N + 1), ["rownames"], False),  # --keep or --categorical
    ("id", np.r_[np.arange(N - 1), 0], [], False),  # a repeated value
    ("id", np.r_[np.arange(N - 1.0), np.nan], [], False),
    ("id", pd.array([*range(N - 1), None], dtype="Int64"), [], False),
    ("id", pd.array(np.arange(N), dtype="Int64"), [], True),
    ("pop", np.cumsum(RNG.integers(100, 300, N)), [], False),  # a trend, steps of hundreds
    ("year", np.arange(1820, 1820 + N), [], False),  # a yearly series' time
    ("paid", RNG.permutation(N) + 10, [], False),
    ("x", np.arange(N) + 0.5, [], False),
    ("flag", np.arange(N) % 2 == 0, [], False),
])
def test_numeric_identifiers(name, values, named, left_out):
    frame = pd.DataFrame({name: values, "x2": NOISE})
    assert _columns.identifiers(frame, named) == ([name] if left_out else [])


def classes_of(y):
    return np.unique(y)


BINARY = np.where(NOISE > 0, "Yes", "No")
THREE = np.array(["a", "b", "c"])[RNG.integers(0, 3, N)]


@pytest.mark.parametrize("feature, y, warned", [
    (NOISE, NOISE + 0.1 * RNG.standard_normal(N), "|r| = 0.99"),
    (NOISE, NOISE + 0.5 * RNG.standard_normal(N), None),
    (np.r_[NOISE[:-1], np.nan], -NOISE, "|r| = 1.000"),
    (NOISE + 0.01 * RNG.standard_normal(N), BINARY, "its values set class 'Yes' apart: AUC 1.000"),
    (NOISE + 0.5 * RNG.standard_normal(N), BINARY, None),
    (pd.Series(THREE).map({"a": 1.0, "b": 5.0, "c": 3.0}).to_numpy(), THREE, "its values set class 'b' apart"),
    (np.char.add("level-", THREE), THREE, "its categories give the class of 100.0% of the rows"),
    (np.array(["p", "q"])[RNG.integers(0, 2, N)], THREE, None),
    (np.char.add("level-", THREE), pd.Series(THREE).map({"a": 0.0, "b": 10.0, "c": 20.0}).to_numpy()
     + 0.1 * RNG.standard_normal(N), "correlation ratio 1.000"),
    # A level for every other row says nothing beyond its own rows' targets.
    (np.char.add("k", (np.arange(N) // 2).astype(str)), NOISE, None),
    # With 99% of one class every feature is right on 99% of the rows.
    (NOISE, np.where(np.arange(N) < 2, "rare", "common"), None),
], ids=lambda case: case if isinstance(case, str) else None)
def test_a_feature_that_alone_gives_the_target_away_is_warned_of(feature, y, warned):
    frame = pd.DataFrame({"f": feature, "other": RNG.standard_normal(N)})
    classes = np.unique(y) if y.dtype.kind in "OU" else None
    found = _columns.leaks(frame, y, classes, [], {}, {"f": _columns.codes(frame["f"])})
    if warned is None:
        assert found == []
    else:
        assert len(found) == 1 and found[0].startswith(f"possible leak: f alone explains the target ({warned}")


def test_copies_are_warned_of_once_and_a_dates_own_parts_are_not():
    stamps = pd.Series(pd.date_range("2013-01-01", periods=N, freq="37h"))
    transmission = np.array(["A", "M"])[RNG.integers(0, 2, N)]
    frame = pd.DataFrame({
        "transmission": transmission,
        "transmission_desc": np.where(transmission == "A", "automatic", "manual"),
        "time_hour": stamps,
        "month": stamps.dt.month,
        "day": stamps.dt.strftime("%m/%d/%Y"),  # a date of its own, its parts not copies of it
        "a": NOISE,
        "b": 3 * NOISE + 1 + 1e-3 * RNG.standard_normal(N),
        "c": RNG.standard_normal(N),
        "d": RNG.standard_normal(N),
        "constant": 1.0,
        "constant_too": 2.0,
    })
    y = RNG.standard_normal(N)
    found = _columns.warnings(frame, y, None, [])
    assert found == [
        "copies: transmission, transmission_desc group the rows alike (one value of each for one of the others); "
        "search one of them (--exclude the others)",
        "copies: month, time_hour.month, day.month group the rows alike (one value of each for one of the "
        "others); search one of them (--exclude the others)",
        "near-copies: a, b (r = +1.0000); search one of them (--exclude the other)",
    ]
    # Named categorical, a date is a category: its parts are not made, nor compared.
    assert not any("month" in line for line in _columns.warnings(frame, y, None, ["time_hour", "day"]))


def test_near_copies_are_screened_on_a_bounded_sample_and_confirmed_on_every_row():
    # Alike on the screened rows only: not copies.
    n = 50_000
    a = RNG.standard_normal(n)
    b = a.copy()
    spread = _columns.spread(n, _columns.SCREEN_ROWS)
    away = np.setdiff1d(np.arange(n), spread)
    b[away] = RNG.standard_normal(len(away))
    frame = pd.DataFrame({"a": a, "b": b, "c": a + 1e-4 * RNG.standard_normal(n)})
    assert _columns.near_copies(frame, ["a", "b", "c"]) == [("a", "c", pytest.approx(1.0, abs=1e-6))]


def write_table(tmp_path):
    n = 240
    rng = np.random.default_rng(11)
    days = [dt.date(2022, 1, 1) + dt.timedelta(days=int(k)) for k in rng.integers(0, 700, n)]
    weekend = np.array([d.weekday() >= 5 for d in days])
    x = rng.standard_normal(n)
    y = 2 * x + 3 * weekend + rng.standard_normal(n)
    table = pd.DataFrame({
        "rownames": np.arange(1, n + 1),
        "sold": [d.strftime("%d.%m.%Y") for d in days],
        "listed": [d.strftime("%m/%d/%Y") if k % 2 else d.strftime("%d.%m.%Y") for k, d in enumerate(days)],
        "x": x,
        "x_again": x * 100,
        "paid": y + 0.3 * rng.standard_normal(n),
        "rating": np.array(["1", "2.5", "4", "7", "?"])[rng.integers(0, 5, n)],
        "y": y,
    })
    path = tmp_path / "sales.csv"
    table.to_csv(path, index=False)
    return path


def test_the_command_leaves_out_ids_warns_of_leaks_and_copies_and_states_each_columns_fate(tmp_path, capsys):
    path = write_table(tmp_path)
    out = tmp_path / "out"
    assert cli.main(["mine", "--data", str(path), "--no-progress", "--folds", "0", "--threads", "2",
                     "--out", str(out)]) == 0
    printed = capsys.readouterr().out
    assert ("Left out: rownames (whole numbers, a different one in every row, like a row number or an "
            "identifier; search it anyway with --keep).\n") in printed
    report = (out / "quality_report.txt").read_text(encoding="utf-8")
    expected = [
        "  possible leak: paid alone explains the target (|r| = 0.99",
        "  near-copies: x, x_again (r = +1.0000); search one of them (--exclude the other)\n",
        "Columns as searched:\n",
        "  date: sold -> its parts sold.year, sold.month, sold.dayofweek, sold.dayofyear, sold.days "
        "(read as %d.%m.%Y)\n",
        "  categories: listed, rating -> target-encoded as listed[ots], rating[ots]\n",
        "    listed is not read as dates: its values mix date formats (",
        "    rating is not read as numbers: 4 of 5 distinct values are numbers, not '?' (a marker of missing "
        "values? read it as one before mining)\n",
    ]
    for line in expected:
        assert line in printed and line in report
    assert "identifier-like" not in printed and "sold[ots]" not in printed
    members = {name for row in pd.read_csv(out / "candidates.csv").members for name in row.split(";")}
    assert "rownames" not in members and "sold.dayofweek" in members

    assert cli.main(["mine", "--data", str(path), "--no-progress", "--folds", "0", "--threads", "2",
                     "--keep", "rownames", "--out", str(tmp_path / "kept")]) == 0
    printed = capsys.readouterr().out
    assert "Left out" not in printed and "Data quality of 7 feature columns" in printed


def test_dates_of_a_different_string_in_every_row_left_out_say_why(tmp_path, capsys):
    days = pd.date_range("2022-01-01", periods=60, freq="D")
    when = [d.strftime("%m/%d/%Y") if k % 3 else d.strftime("%Y-%m-%d") for k, d in enumerate(days)]
    path = tmp_path / "table.csv"
    pd.DataFrame({"when": when, "x": NOISE[:60], "y": RNG.standard_normal(60)}).to_csv(path, index=False)
    assert cli.main(["mine", "--data", str(path), "--no-progress", "--folds", "0", "--out", str(tmp_path / "out")]) == 0
    printed = capsys.readouterr().out
    assert "Left out: when (a different string in every row" in printed
    assert "\n  when is not read as dates: its values mix date formats ('01/02/2022', '2022-01-01')" in printed


@pytest.mark.parametrize("column", [
    pd.Series(pd.date_range("2021-03-01", periods=120, freq="D").date),  # Parquet date32
    pd.Series(pd.date_range("2021-03-01", periods=120, freq="6h", tz="America/New_York")),
    pd.Series(pd.date_range("2021-03-01", periods=120, freq="D").strftime("%Y-%m-%d")),
], ids=["date32", "zoned timestamps", "ISO text"])
def test_a_parquet_date_column_is_reported_as_its_parts(tmp_path, capsys, column):
    pytest.importorskip("pyarrow")
    rng = np.random.default_rng(2)
    path = tmp_path / "table.parquet"
    pd.DataFrame({"when": column, "x": rng.standard_normal(120), "y": rng.standard_normal(120)}).to_parquet(path)
    assert cli.main(["mine", "--data", str(path), "--no-progress", "--folds", "0", "--threads", "2",
                     "--out", str(tmp_path / "out")]) == 0
    printed = capsys.readouterr().out
    assert "  date: when -> its parts when.year, when.month, when.dayofweek, when.dayofyear, when.days" in printed
    assert "identifier-like" not in printed and "when[ots]" not in printed and "categories" not in printed
