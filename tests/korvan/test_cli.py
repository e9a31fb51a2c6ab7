"""The `korvan mine` command end to end, and its answers to bad input."""

import csv
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from sklearn.model_selection import KFold, cross_val_score

import korvan
from korvan import InteractionMiner, cli

HOUSES = Path(__file__).resolve().parents[2] / "examples" / "data" / "houses.csv"
KORVAN = Path(sys.executable).parent / "korvan"


def read_candidates(out: Path) -> list[dict]:
    with open(out / "candidates.csv", newline="") as handle:
        return list(csv.DictReader(handle))


def mine(*argv: str):
    return cli.mine(cli.parse_args(["mine", *argv]))


def test_planted_interaction_is_found_and_pays_off_in_cross_validation(tmp_path, capsys):
    out = tmp_path / "out"
    data = mine("--synthetic", "3000", "12", "--no-progress", "--threads", "2", "--out", str(out))
    printed = capsys.readouterr().out
    assert f"Planted interaction {data.planted}: found on top" in printed
    assert "=== Data Quality Report ===" in printed and "GPU launch plan" not in printed
    assert "the pair enumerator handed out the same 66 pairs" in printed
    raw = float(printed.split("raw features:")[1].split()[0])
    gain = float(printed.split("gain:")[1].split()[0])
    assert raw < 0.1 and gain > 0.7
    assert sorted(p.name for p in out.iterdir()) == ["candidates.csv", "pairwise_heatmap.png", "quality_report.txt"]
    assert (out / "pairwise_heatmap.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert (out / "quality_report.txt").read_text(encoding="utf-8").startswith("=== Data Quality Report ===\n")
    rows = read_candidates(out)
    # The shortlist of the best candidates is written, the products of the planted pair among them.
    assert 0 < len(rows) <= 128
    assert sum(r["members"] == rows[0]["members"] for r in rows) > 1
    assert rows[0]["members"].split(";") == sorted(data.planted, key=lambda n: int(n[1:]))
    assert rows[0]["expression"] == "(f1-mean)*(f10-mean)"
    # The picks first, then by R² against the residual of the raw features.
    gains = [float(r["gain"]) for r in rows[1:]]
    assert gains[10:] == sorted(gains[10:], reverse=True)
    # Each score is written with the digits its float32 needs, and reads back as that float32.
    for row in rows[:50]:
        for metric in ("pearson", "spearman", "mutual_info", "r2"):
            assert row[metric] == str(np.float32(row[metric]))
            assert len(row[metric].lstrip("-").replace(".", "").lstrip("0")) <= 9


def test_shipped_csv_with_a_string_column_and_missing_values(tmp_path, capsys):
    out = tmp_path / "out"
    assert cli.main(["mine", "--data", str(HOUSES), "--target", "price", "--exclude", "id",
                     "--no-progress", "--plan", "--out", str(out)]) == 0
    printed = capsys.readouterr().out
    assert "houses.csv: 397 samples x 6 features, target 'price' (3 rows without a target dropped)" in printed
    assert "  NaN count: 18\n" in printed
    assert "Left out of the search (constant or all missing): listing_fee" in printed
    assert "18 missing or non-finite values replaced by their column's mean." in printed
    assert "Target encoding of 'city' (5 categories" in printed
    assert printed.count("\n  batch ") >= 1
    assert float(printed.split("gain:")[1].split()[0]) > 0.02
    rows = read_candidates(out)
    members = {name for row in rows for name in row["members"].split(";")}
    assert members == {"area", "rooms", "age", "distance_km", "city[ots]"}
    assert {"(city[ots]-mean)*(area-mean)", "(age-mean)*(distance_km-mean)"} <= {r["expression"] for r in rows}
    # The scores against y are computed for the shortlist that the greedy picking considers.
    assert all(np.isfinite([float(r[m]) for m in ("pearson", "spearman", "mutual_info", "r2", "gain")]).all()
               for r in rows[:128])
    # The longest expression is printed whole.
    longest = max((r["expression"] for r in rows[:20]), key=len)
    assert f"  {longest} " in printed


def test_command_figures_are_the_pipelines_cross_validated(capsys):
    args = cli.parse_args(["mine", "--data", str(HOUSES), "--exclude", "id", "listing_fee", "--max-arity", "2",
                           "--interactions", "3", "--folds", "4", "--threads", "2", "--no-progress"])
    data = cli.load(args)
    raw, added = cli.cross_validate(data, args)
    folds = KFold(4, shuffle=True, random_state=args.seed)
    for n_interactions, figure in ((0, raw), (3, added)):
        miner = InteractionMiner(n_interactions=n_interactions, max_arity=2, random_state=args.seed)
        scores = cross_val_score(cli.ridge_pipeline(miner), data.features, data.y, cv=folds, scoring="r2")
        assert scores.mean() == figure


def test_target_defaults_to_the_last_column_and_ids_are_pointed_out(tmp_path, capsys):
    assert cli.main(["mine", "--data", str(HOUSES), "--max-arity", "2", "--no-progress", "--out", str(tmp_path)]) == 0
    printed = capsys.readouterr().out
    assert "target 'price'" in printed
    assert "Identifier-like (kept; leave out with --exclude): id" in printed


def test_numeric_column_named_categorical_is_encoded(tmp_path, capsys):
    assert cli.main(["mine", "--data", str(HOUSES), "--exclude", "id", "city", "--categorical", "rooms",
                     "--max-arity", "2", "--no-progress", "--out", str(tmp_path)]) == 0
    assert "Target encoding of 'rooms'" in capsys.readouterr().out
    members = {name for row in read_candidates(tmp_path) for name in row["members"].split(";")}
    assert "rooms[ots]" in members and "rooms" not in members and "city[ots]" not in members


@pytest.mark.parametrize("sep, decimal, options", [
    (";", ",", []),                                   # sniffed
    ("\t", ".", []),
    ("|", ",", ["--sep", "|", "--decimal", ","]),
])
def test_separator_is_sniffed_or_given_and_the_decimal_mark_is_read(tmp_path, capsys, sep, decimal, options):
    text = HOUSES.read_text()
    lines = [sep.join(field.replace(".", decimal) for field in line.split(",")) for line in text.splitlines()]
    table = tmp_path / "houses.txt"
    table.write_text("\n".join(lines) + "\n")
    if not options and decimal == ",":
        options = ["--decimal", ","]
    assert cli.main(["mine", "--data", str(table), "--exclude", "id", "--max-arity", "2", "--no-progress",
                     "--rank-by", "r2", "--out", str(tmp_path / "out"), *options]) == 0
    assert "397 samples x 6 features" in capsys.readouterr().out
    assert read_candidates(tmp_path / "out")[0]["expression"] == "area"


def test_default_run_on_the_diabetes_data(tmp_path, capsys):
    assert cli.main(["mine", "--no-progress", "--out", str(tmp_path)]) == 0
    printed = capsys.readouterr().out
    assert "Shape: 10 features \u00d7 442 samples" in printed
    assert "Target encoding of 'sex' (2 categories" in printed
    assert "Enumerated 175 combinations" in printed
    assert "gain:" in printed


def write(tmp_path: Path, text: str) -> str:
    path = tmp_path / "table.csv"
    path.write_text(text)
    return str(path)


WIDE = "\n".join([",".join(f"c{j}" for j in range(1001))]
                 + [",".join(str((i * 7 + j * 13) % 11) for j in range(1001)) for i in range(8)]) + "\n"
TABLES = {"{empty}": "", "{header}": "a,b,y\n", "{one_column}": "y\n1\n2\n",
          "{no_target}": "a,y\n1,\n2,\n", "{few_rows}": "a,y\n1,1\n2,2\n3,\n4,4\n",
          "{huge_feature}": "a,b,y\n1,2,3\n1e39,2,3\n4,5,6\n7,8,9\n1,1,1\n2,2,2\n",
          "{huge_target}": "a,b,y\n1,2,3\n4,2,-1e39\n4,5,6\n7,8,9\n1,1,1\n2,2,2\n",
          "{wide}": WIDE}


@pytest.mark.parametrize("argv, message", [
    (["--bogus"], "unrecognized arguments: --bogus"),
    (["--synthetic", "100"], "argument --synthetic: expected 2 arguments"),
    (["--synthetic", "100", "x"], "invalid int value: 'x'"),
    (["--synthetic", "2", "5"], "--synthetic needs at least 4 samples and 3 features"),
    (["--top", "0"], "--top must be at least 1"),
    (["--threads", "0"], "--threads must be at least 1"),
    (["--folds", "1"], "--folds must be at least 2"),
    (["--mi-bins", "-1"], "--mi-bins must be at least 2"),
    (["--chunk", "-5"], "--chunk must be at least 1"),
    (["--seed", "-1"], "--seed must be at least 0"),
    (["--max-blocks", "0"], "--max-blocks must be at least 1"),
    (["--sep", ";;"], "--sep must be one character"),
    (["--max-arity", "4"], "invalid choice: 4"),
    (["--data", "/nonexistent/korvan.csv"], "cannot read /nonexistent/korvan.csv: No such file or directory"),
    (["--data", str(HOUSES), "--target", "cost"], "--target: houses.csv has no column 'cost'"),
    (["--data", str(HOUSES), "--exclude", "ID"], "--exclude: houses.csv has no column 'ID'"),
    (["--data", str(HOUSES), "--target", "city"], "the target column 'city' of houses.csv is not numeric"),
    (["--data", str(HOUSES), "--exclude", "price"], "the target column 'price' cannot also be excluded"),
    (["--data", str(HOUSES), "--decimal", ","], "the separator and the decimal mark are both ','"),
    (["--data", "{empty}"], "table.csv is empty"),
    (["--data", "{header}"], "table.csv has a header but no rows"),
    (["--data", "{one_column}"], "table.csv has no feature column besides the target 'y'"),
    (["--data", "{no_target}"], "table.csv has no row with a target value"),
    (["--data", "{few_rows}"], "3 rows with a target are too few for 5-fold cross-validation"),
    (["--data", "{huge_feature}"], "column 'a' of table.csv holds 1e+39, beyond the single-precision range"),
    (["--data", "{huge_target}"], "the target column 'y' of table.csv holds -1e+39, beyond the single-precision"),
    (["--data", "{wide}", "--max-arity", "3", "--folds", "2"],
     "8 rows x 1000 features give 166,667,500 combinations up to arity 3"),
    (["--out", "{file}/out"], "--out: cannot write to "),
    (["--out", "/proc/korvan"], "--out: cannot write to /proc/korvan: "),
    (["--out", "{file}"], "is not a directory"),
])
def test_bad_input_gives_one_line_exit_code_2_and_writes_nothing(argv, message, tmp_path, capsys, monkeypatch):
    monkeypatch.setattr(korvan._search, "available_memory", lambda: 8 * 10**9)
    (tmp_path / "file").write_text("")
    argv = [write(tmp_path, TABLES[a]) if a in TABLES else a.replace("{file}", str(tmp_path / "file"))
            for a in argv]
    out = tmp_path / "out"
    if "--out" not in argv:
        argv += ["--out", str(out)]
    assert cli.main(["mine", *argv, "--no-progress"]) == 2
    captured = capsys.readouterr()
    assert captured.out == ""
    assert captured.err.count("\n") == 1 and captured.err.startswith("korvan: error: ")
    assert message in captured.err
    assert not out.exists()


@pytest.mark.parametrize("command", [[str(KORVAN)], [sys.executable, "-m", "korvan"]])
def test_bad_input_as_a_process(tmp_path, command):
    table = write(tmp_path, "a,b,label\n1,2,x\n3,4,y\n")
    result = subprocess.run([*command, "mine", "--data", table, "--out", str(tmp_path / "out")],
                            capture_output=True, text=True)
    assert result.returncode == 2
    assert result.stderr == "korvan: error: the target column 'label' of table.csv is not numeric\n"
    assert result.stdout == "" and not (tmp_path / "out").exists()


def test_version_and_help_as_a_process():
    result = subprocess.run([str(KORVAN), "--version"], capture_output=True, text=True)
    assert result.returncode == 0 and result.stdout == f"korvan {korvan.__version__}\n"
    result = subprocess.run([str(KORVAN), "mine", "--help"], capture_output=True, text=True)
    assert result.returncode == 0 and "--sep CHAR" in result.stdout and "--plan" in result.stdout
