import csv
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import sklearn  # noqa: F401  (the script needs it; a missing one must fail, not skip)

import korvan_core as kc

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
HOUSES = EXAMPLES / "data" / "houses.csv"


def read_candidates(out: Path) -> list[dict]:
    with open(out / "candidates.csv", newline="") as handle:
        return list(csv.DictReader(handle))


def test_planted_interaction_is_found_and_pays_off_in_cross_validation(mine, tmp_path, capsys):
    out = tmp_path / "out"
    data = mine.run(mine.parse_args(["--synthetic", "3000", "12", "--no-progress", "--threads", "2",
                                     "--out", str(out)]))
    printed = capsys.readouterr().out
    assert f"Planted interaction {data.planted}: found on top" in printed
    assert "=== Data Quality Report ===" in printed and "GPU launch plan" in printed
    assert "the pair enumerator handed out the same 66 pairs" in printed
    raw = float(printed.split("raw features:")[1].split()[0])
    gain = float(printed.split("gain:")[1].split()[0])
    assert raw < 0.1 and gain > 0.7
    assert sorted(p.name for p in out.iterdir()) == ["candidates.csv", "pairwise_heatmap.png", "quality_report.txt"]
    assert (out / "pairwise_heatmap.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert (out / "quality_report.txt").read_text(encoding="utf-8").startswith("=== Data Quality Report ===\n")
    rows = read_candidates(out)
    assert len(rows) == 12 + 66 + 220
    assert rows[0]["members"].split(";") == sorted(data.planted, key=lambda n: int(n[1:]))
    assert rows[0]["expression"] == "(f1-mean)*(f10-mean)"
    assert [float(r["r2"]) for r in rows] == sorted((float(r["r2"]) for r in rows), reverse=True)


def test_shipped_csv_with_a_string_column_and_missing_values(mine, tmp_path, capsys):
    out = tmp_path / "out"
    assert mine.main(["--data", str(HOUSES), "--target", "price", "--exclude", "id",
                      "--no-progress", "--out", str(out)]) == 0
    printed = capsys.readouterr().out
    assert "houses.csv: 397 samples x 6 features, target 'price' (3 rows without a target dropped)" in printed
    assert "  NaN count: 18\n" in printed
    assert "Left out of the search (constant or low variance): listing_fee" in printed
    assert "18 missing or non-finite values replaced by their column's mean." in printed
    assert "Target encoding of 'city' (5 categories" in printed
    assert float(printed.split("gain:")[1].split()[0]) > 0.02
    rows = read_candidates(out)
    members = {name for row in rows for name in row["members"].split(";")}
    assert members == {"area", "rooms", "age", "distance_km", "city[ots]"}
    assert {"(area-mean)*(city[ots]-mean)", "(age-mean)*(distance_km-mean)"} <= {r["expression"] for r in rows}
    assert all(np.isfinite([float(r[m]) for m in mine.METRIC_NAMES]).all() for r in rows)


def test_target_defaults_to_the_last_column_and_ids_are_pointed_out(mine, tmp_path, capsys):
    assert mine.main(["--data", str(HOUSES), "--max-arity", "2", "--no-progress", "--out", str(tmp_path)]) == 0
    printed = capsys.readouterr().out
    assert "target 'price'" in printed
    assert "Identifier-like (kept; leave out with --exclude): id" in printed


def test_numeric_column_named_categorical_is_encoded(mine, tmp_path, capsys):
    assert mine.main(["--data", str(HOUSES), "--exclude", "id", "city", "--categorical", "rooms",
                      "--max-arity", "2", "--no-progress", "--out", str(tmp_path)]) == 0
    assert "Target encoding of 'rooms'" in capsys.readouterr().out
    members = {name for row in read_candidates(tmp_path) for name in row["members"].split(";")}
    assert "rooms[ots]" in members and "rooms" not in members and "city[ots]" not in members


def test_default_run_on_the_diabetes_data(mine, tmp_path, capsys):
    assert mine.main(["--no-progress", "--out", str(tmp_path)]) == 0
    printed = capsys.readouterr().out
    assert "Shape: 10 features \u00d7 442 samples" in printed
    assert "Target encoding of 'sex' (2 categories" in printed
    assert "Enumerated 175 combinations" in printed
    assert "gain:" in printed
    assert printed.count("\n  batch ") >= 1


@pytest.mark.parametrize("folds", [2, 3])
def test_folds_learn_nothing_from_held_out_rows(mine, folds):
    # Rewriting the held-out rows' features and targets must not change the
    # features that a fold builds for its training rows.
    data = mine.load(mine.parse_args(["--data", str(HOUSES), "--exclude", "id", "--folds", str(folds)]))
    train, test = np.arange(0, 300), np.arange(300, len(data.y))
    (before, _), _ = mine.search_features(data, [0, 1, 2, 3], [0], train, test, 5)
    data.X[test] = 1e6
    data.y[test] = -1e6
    data.codes[test] = 99
    (after, held_out), _ = mine.search_features(data, [0, 1, 2, 3], [0], train, test, 5)
    assert np.array_equal(before, after)
    assert np.isfinite(held_out).all()


def test_held_out_interaction_columns_are_centred_like_the_core(mine):
    X = np.random.default_rng(3).normal(5.0, 2.0, (200, 4))
    combos = [[0, 1], [1, 2, 3], [3, 3]]
    means = kc.NativeMatrixBuffer(X).column_means()
    ours = mine.centred_products(X, means, combos)
    assert np.array_equal(ours, np.array(kc.interaction_matrix(X, combos), dtype=np.float32).T)


def write(tmp_path: Path, text: str) -> str:
    path = tmp_path / "table.csv"
    path.write_text(text)
    return str(path)


@pytest.mark.parametrize("argv, message", [
    (["--bogus"], "unrecognized arguments: --bogus"),
    (["--synthetic", "100"], "argument --synthetic: expected 2 arguments"),
    (["--synthetic", "100", "x"], "invalid int value: 'x'"),
    (["--synthetic", "2", "5"], "--synthetic needs at least 4 samples and 3 features"),
    (["--top", "0"], "--top must be at least 1"),
    (["--threads", "0"], "--threads must be at least 1"),
    (["--folds", "1"], "--folds must be at least 2"),
    (["--max-arity", "4"], "invalid choice: 4"),
    (["--data", "/nonexistent/korvan.csv"], "cannot read /nonexistent/korvan.csv: No such file or directory"),
    (["--data", str(HOUSES), "--target", "cost"], "--target: houses.csv has no column 'cost'"),
    (["--data", str(HOUSES), "--exclude", "ID"], "--exclude: houses.csv has no column 'ID'"),
    (["--data", str(HOUSES), "--target", "city"], "the target column 'city' of houses.csv is not numeric"),
    (["--data", str(HOUSES), "--exclude", "price"], "the target column 'price' cannot also be excluded"),
    (["--data", "{empty}"], "table.csv is empty"),
    (["--data", "{header}"], "table.csv has a header but no rows"),
    (["--data", "{one_column}"], "table.csv has no feature column besides the target 'y'"),
    (["--data", "{no_target}"], "table.csv has no row with a target value"),
    (["--data", "{few_rows}"], "3 rows with a target are too few for 5-fold cross-validation"),
])
def test_bad_input_gives_one_line_exit_code_2_and_writes_nothing(mine, argv, message, tmp_path, capsys):
    tables = {"{empty}": "", "{header}": "a,b,y\n", "{one_column}": "y\n1\n2\n",
              "{no_target}": "a,y\n1,\n2,\n", "{few_rows}": "a,y\n1,1\n2,2\n3,\n4,4\n"}
    argv = [write(tmp_path, tables[a]) if a in tables else a for a in argv]
    out = tmp_path / "out"
    assert mine.main(argv + ["--out", str(out), "--no-progress"]) == 2
    captured = capsys.readouterr()
    assert captured.out == ""
    assert captured.err.count("\n") == 1 and message in captured.err
    assert not out.exists()


def test_bad_input_as_a_process(tmp_path):
    table = write(tmp_path, "a,b,label\n1,2,x\n3,4,y\n")
    result = subprocess.run([sys.executable, str(EXAMPLES / "mine_interactions.py"), "--data", table,
                             "--out", str(tmp_path / "out")], capture_output=True, text=True)
    assert result.returncode == 2
    assert result.stderr == "mine_interactions.py: error: the target column 'label' of table.csv is not numeric\n"
    assert result.stdout == "" and not (tmp_path / "out").exists()
