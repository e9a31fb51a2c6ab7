"""The `korvan mine` command end to end, and its answers to bad input."""

import csv
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest
from sklearn.model_selection import KFold, cross_val_score
from threadpoolctl import threadpool_limits

import korvan
from korvan import InteractionMiner, _crossval, _outputs, cli

HOUSES = Path(__file__).resolve().parents[2] / "examples" / "data" / "houses.csv"
KORVAN = Path(sys.executable).parent / "korvan"


def read_candidates(out: Path) -> list[dict]:
    with open(out / "candidates.csv", newline="") as handle:
        return list(csv.DictReader(handle))


def mine(*argv: str):
    return cli.mine(cli.parse_args(["mine", *argv]))


def cross_validated(printed: str) -> dict[str, tuple[float, float, float]]:
    """Each model's raw, raw + new and gain figures of the cross-validation's table."""
    lines = printed.split("cross-validated ")[1].split("\n\n")[0].split(" raw + ")[1].splitlines()[1:]
    figures = {}
    for line in lines:
        if line.startswith("  ") and not line.startswith("  ("):
            *model, raw, added, gain = line.split()
            figures[" ".join(model)] = (float(raw), float(added), float(gain))
    return figures


def test_planted_interaction_is_found_and_pays_off_in_cross_validation(tmp_path, capsys):
    out = tmp_path / "out"
    data = mine("--synthetic", "3000", "12", "--max-arity", "3", "--no-progress", "--threads", "2", "--out", str(out))
    printed = capsys.readouterr().out
    assert f"Planted interaction {data.planted}: found on top" in printed
    assert "Data quality of 12 feature columns x 3000 rows:" in printed and "GPU launch plan" not in printed
    figures = cross_validated(printed)
    assert list(figures) == ["Ridge regression", "Gradient boosting"]
    raw, _, gain = figures["Ridge regression"]
    assert raw < 0.1 and gain > 0.7
    assert " raw features  raw + new columns      gain\n" in printed  # as many as each fold's miner keeps
    assert "R² on held-out rows; each fold's miner learns from its training rows\nalone and adds " in printed
    assert sorted(p.name for p in out.iterdir()) == ["candidates.csv", "pairwise_heatmap.png", "quality_report.txt"]
    assert (out / "pairwise_heatmap.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert (out / "quality_report.txt").read_text(encoding="utf-8").startswith("Data quality of 12 feature columns")
    rows = read_candidates(out)
    # The shortlist of the best candidates is written, the products of the planted pair among them.
    assert 0 < len(rows) <= 128 + 32
    assert sum(r["members"] == rows[0]["members"] for r in rows) > 1
    assert rows[0]["members"].split(";") == sorted(data.planted, key=lambda n: int(n[1:]))
    assert rows[0]["expression"] == "(f1-mean)*(f10-mean)"
    # The picks first, then by R² against the residual of the raw features.
    gains = [float(r["residual"]) for r in rows[1:]]
    assert gains[10:] == sorted(gains[10:], reverse=True)
    # Each score is written with the digits its float32 needs, and reads back as that float32.
    for row in rows[:50]:
        for metric in ("pearson", "spearman", "mutual_info", "r2"):
            assert row[metric] == str(np.float32(row[metric]))
            digits = row[metric].lstrip("-").split("e")[0]  # the significant digits, not the exponent
            assert len(digits.replace(".", "").lstrip("0")) <= 9


def test_shipped_csv_with_a_string_column_and_missing_values(tmp_path, capsys):
    out = tmp_path / "out"
    assert cli.main(["mine", "--data", str(HOUSES), "--target", "price", "--exclude", "id",
                     "--no-progress", "--plan", "--out", str(out)]) == 0
    printed = capsys.readouterr().out
    assert "houses.csv: 397 samples x 6 features, target 'price' (3 rows without a target dropped)" in printed
    assert "Target: " not in printed  # named, so not announced
    assert "  missing values: 18; 379 of 397 rows complete\n" in printed
    assert "    replaced by the column's mean: age 12, distance_km 6\n" in printed
    assert "  constant or all missing: listing_fee -> left out of the search\n" in printed
    assert "  categories: city -> target-encoded as city[ots]\n" in printed
    assert printed.count("\n  batch ") >= 1
    assert cross_validated(printed)["Ridge regression"][2] > 0.02
    rows = read_candidates(out)
    members = {name for row in rows for name in row["members"].split(";")}
    assert members == {"area", "rooms", "age", "distance_km", "city[ots]"}
    assert {"(city[ots]-mean)*(area-mean)", "(age-mean)*(distance_km-mean)"} <= {r["expression"] for r in rows}
    # The scores against y are computed for the shortlist that the greedy picking considers.
    assert all(np.isfinite([float(r[m]) for m in ("pearson", "spearman", "mutual_info", "r2", "residual")]).all()
               for r in rows[:128])
    # The longest expression is printed whole.
    longest = max((r["expression"] for r in rows[:2]), key=len)
    assert f"  {longest} " in printed


def test_command_figures_are_the_pipelines_cross_validated(capsys):
    # One miner per fold gives both figures of a model: its prepared columns are those of a miner
    # that adds nothing.
    args = cli.parse_args(["mine", "--data", str(HOUSES), "--exclude", "id", "listing_fee", "--max-arity", "2",
                           "--interactions", "3", "--folds", "4", "--threads", "2", "--no-progress"])
    data = cli.load(args)
    result = _crossval.cross_validate(data, cli.miner_for(args, data, score_all=False),
                                      _crossval.plan(data, 4, args.seed), args.seed, threads=2)
    folds = KFold(4, shuffle=True, random_state=args.seed)
    assert result.folds == 4 and result.new_columns == [3, 3, 3, 3]
    for score, make in zip(result.scores, (_crossval.linear_pipeline, _crossval.boosted_pipeline)):
        for n_interactions, figure in ((0, score.raw), (3, score.added)):
            miner = InteractionMiner(n_interactions=n_interactions, max_arity=2, random_state=args.seed, n_jobs=1)
            with threadpool_limits(1):  # as each fold runs
                scores = cross_val_score(make(miner, classification=False), data.features, data.y, cv=folds,
                                         scoring="r2")
            assert scores.mean() == figure


@pytest.mark.parametrize("labels, task, measure", [
    (lambda y: np.where(y > np.median(y), "dear", "cheap"), None, "ROC AUC"),
    (lambda y: np.digitize(y, np.quantile(y, [0.33, 0.66])), None, "log-loss"),
    (lambda y: (y > np.median(y)).astype(float), "classification", "ROC AUC"),
])
def test_a_classification_target_is_cross_validated_with_a_logistic_regression(tmp_path, capsys, labels, task,
                                                                                   measure):
    import pandas as pd

    table = pd.read_csv(HOUSES).drop(columns=["id"])
    table["price"] = labels(table["price"].fillna(table["price"].mean()).to_numpy())
    path = tmp_path / "classes.csv"
    table.to_csv(path, index=False)
    argv = ["mine", "--data", str(path), "--target", "price", "--folds", "3", "--no-progress", "--threads", "2",
            "--out", str(tmp_path / "out")]
    assert cli.main(argv + (["--task", task] if task else [])) == 0
    printed = capsys.readouterr().out
    assert f"3-fold cross-validated {measure} on held-out rows" in printed
    figures = cross_validated(printed)
    assert list(figures) == ["Logistic regression", "Gradient boosting"]
    # The price classes are easy: every model separates them well.
    for raw, added, _ in figures.values():
        assert (min(raw, added) > 0.9) if measure == "ROC AUC" else (0 < max(raw, added) < 0.7)


def test_a_regression_task_refuses_labels(tmp_path, capsys):
    path = tmp_path / "labels.csv"
    path.write_text("a,b,y\n1,2,x\n2,3,y\n3,1,x\n4,4,y\n", encoding="utf-8")
    assert cli.main(["mine", "--data", str(path), "--task", "regression", "--out", str(tmp_path / "out")]) == 2
    assert "task='regression' needs a numeric target" in capsys.readouterr().err


def test_target_defaults_to_the_last_column_and_ids_are_pointed_out(tmp_path, capsys):
    assert cli.main(["mine", "--data", str(HOUSES), "--no-progress", "--out", str(tmp_path)]) == 0
    printed = capsys.readouterr().out
    assert "Target: 'price', the last column (choose another with --target).\n" in printed
    assert "Left out: id (whole numbers, a different one in every row, like a row number or an identifier; " \
           "search it anyway with --keep).\n" in printed and "identifier-like" not in printed


def test_numeric_column_named_categorical_is_encoded(tmp_path, capsys):
    assert cli.main(["mine", "--data", str(HOUSES), "--exclude", "id", "city", "--categorical", "rooms",
                     "--max-arity", "2", "--no-progress", "--out", str(tmp_path)]) == 0
    assert "  categories: rooms -> target-encoded as rooms[ots]\n" in capsys.readouterr().out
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
    assert "Data quality of 10 feature columns x 442 rows:" in printed
    assert "  categories: sex -> target-encoded as sex[ots]\n" in printed
    assert set(cross_validated(printed)) == {"Ridge regression", "Gradient boosting"}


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
          "{wide}": WIDE, "{repeated}": "a,y,c,y\n1,2,3,4\n5,6,7,8\n",
          "{names}": "name,y\n" + "".join(f"n{i},{i}\n" for i in range(8))}


@pytest.mark.parametrize("argv, message", [
    (["--bogus"], "unrecognized arguments: --bogus"),
    (["--synthetic", "100"], "argument --synthetic: expected 2 arguments"),
    (["--synthetic", "100", "x"], "invalid int value: 'x'"),
    (["--synthetic", "2", "5"], "--synthetic N_SAMPLES must be an int in the range [4, inf), got 2"),
    (["--synthetic", "5", "2"], "--synthetic N_FEATURES must be an int in the range [3, inf), got 2"),
    (["--synthetic", "1000000000000", "3"], "--synthetic: 1,000,000,000,000 samples x 3 features need about"),
    (["--top", "0"], "--top must be an int in the range [1, inf), got 0"),
    (["--threads", "0"], "--threads must be an int in the range [1, inf) or a int among {-1}, got 0"),
    (["--folds", "1"], "--folds must be a int among {0} or an int in the range [2, inf), got 1"),
    (["--mi-bins", "-1"], "--mi-bins must be an int in the range [2, 2147483647], got -1"),
    (["--mi-bins", str(2**31)], "--mi-bins must be an int in the range [2, 2147483647], got 2147483648"),
    (["--chunk", "-5"], "--chunk must be an int in the range [1, inf), got -5"),
    (["--seed", "-1"], "--seed must be an int in the range [0, 4294967295]"),
    (["--seed", "4294967296"], "--seed must be an int in the range [0, 4294967295]"),
    (["--max-blocks", "0"], "--max-blocks must be an int in the range [1, inf), got 0"),
    (["--sample", "0"], "--sample must be an int in the range [1, inf), got 0"),
    (["--budget", "nan"], "--budget must be a float in the range (0.0, inf), got nan"),
    (["--rank-by", "pearson"], "--rank-by must be a str among"),
    (["--interactions", "many"], "--interactions must be an int in the range [0, inf) or a str among {'auto'}, "
                                 "got 'many'"),
    (["--sep", ";;"], "--sep must be one character"),
    (["--max-arity", "4"], "--max-arity must be an int in the range [1, 3], got 4"),
    (["--data", "{repeated}", "--target", "y"], "target 'y' names columns 2 and 4 of table.csv"),
    (["--data", "{repeated}", "--target", "c", "--exclude", "y"], "--exclude 'y' names columns 2 and 4"),
    (["--data", "{names}"], "table.csv has no feature column besides the target 'y' and the identifiers name"),
    (["--data", "/nonexistent/korvan.csv"], "cannot read /nonexistent/korvan.csv: No such file or directory"),
    (["--data", str(HOUSES), "--target", "cost"], "--target: houses.csv has no column 'cost'"),
    (["--data", str(HOUSES), "--exclude", "ID"], "--exclude: houses.csv has no column 'ID'"),
    (["--data", str(HOUSES), "--target", "city", "--task", "regression"],
     "the target column 'city' of houses.csv: task='regression' needs a numeric target, got labels such as"),
    (["--data", str(HOUSES), "--target", "city", "--task", "guess"], "--task must be"),
    (["--data", str(HOUSES), "--exclude", "price"], "the target column 'price' cannot also be excluded"),
    (["--data", str(HOUSES), "--decimal", ","], "the separator and the decimal mark are both ','"),
    (["--data", "{empty}"], "table.csv is empty"),
    (["--data", "{header}"], "table.csv has a header but no rows"),
    (["--data", "{one_column}"], "table.csv has no feature column besides the target 'y'"),
    (["--data", "{no_target}"], "table.csv has no row with a target value"),
    (["--data", "{few_rows}"], "3 rows with a target are too few for 5-fold cross-validation"),
    (["--data", "{huge_feature}"], "column 'a' of table.csv holds 1e+39, beyond the single-precision range"),
    (["--data", "{huge_target}"], "the target column 'y' of table.csv holds -1e+39, beyond the single-precision"),
    # Only a search that holds every combination is refused: the gain search keeps its best.
    (["--data", "{wide}", "--max-arity", "3", "--folds", "2", "--rank-by", "r2"],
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
    result = subprocess.run([*command, "mine", "--data", table, "--task", "regression", "--out", str(tmp_path / "out")],
                            capture_output=True, text=True)
    assert result.returncode == 2
    assert result.stderr == ("korvan: error: the target column 'label' of table.csv: task='regression' needs a numeric "
                             "target, got labels such as 'x'\n")
    assert result.stdout == "" and not (tmp_path / "out").exists()


def test_version_and_help_as_a_process():
    result = subprocess.run([str(KORVAN), "--version"], capture_output=True, text=True)
    assert result.returncode == 0 and result.stdout == f"korvan {korvan.__version__}\n"
    result = subprocess.run([str(KORVAN), "mine", "--help"], capture_output=True, text=True)
    assert result.returncode == 0 and "--sep CHAR" in result.stdout and "--plan" in result.stdout


def test_help_reads_no_heavy_module():
    # --help answers before numpy, pandas or scikit-learn is imported.
    probe = ("import sys\nfrom korvan import cli\ntry:\n    cli.main(['mine', '--help'])\nexcept SystemExit:\n    pass\n"
             "print(sorted(m for m in ('numpy', 'pandas', 'sklearn', 'matplotlib') if m in sys.modules))")
    result = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True)
    assert result.stdout.splitlines()[-1] == "[]"


def test_the_command_has_the_estimator_defaults():
    from korvan._load import DataSet

    args = cli.parse_args(["mine"])
    data = DataSet(None, np.zeros(1), ["sex"], "")
    params = cli.miner_for(args, data).get_params()
    defaults = InteractionMiner().get_params()
    assert params.pop("n_jobs") == -1  # every processor
    assert params.pop("random_state") == cli.DEFAULT_SEED and params.pop("categorical") == ["sex"]
    assert params == {name: value for name, value in defaults.items()
                      if name not in ("n_jobs", "random_state", "categorical")}
    assert params["max_arity"] == 2


@pytest.mark.parametrize("missing", ["pandas", "sklearn"])
def test_without_the_mine_extra_the_command_and_the_estimators_say_what_to_install(missing):
    hide = f"import sys\nsys.modules[{missing!r}] = None\n"
    command = subprocess.run([sys.executable, "-c", hide + "from korvan import cli\nsys.exit(cli.main(['mine']))"],
                             capture_output=True, text=True)
    assert command.returncode == 2 and command.stdout == ""
    package = {"pandas": "pandas", "sklearn": "scikit-learn"}[missing]
    assert command.stderr == f'korvan: error: korvan mine needs {package}: pip install "korvan[mine]"\n'
    for statement in ("from korvan import InteractionMiner", "import korvan; korvan.OrderedTargetEncoder"):
        result = subprocess.run([sys.executable, "-c", hide + statement], capture_output=True, text=True)
        assert result.returncode == 1
        assert result.stderr.splitlines()[-1].startswith("ImportError: ")
        assert result.stderr.splitlines()[-1].endswith('pip install "korvan[mine]"')


def test_unique_strings_are_left_out_unless_kept(tmp_path, capsys):
    rng = np.random.default_rng(3)
    rows = [f"player{i},{rng.integers(0, 3)},{x:.4f},{2 * x + rng.normal():.4f}" for i, x in enumerate(rng.normal(size=60))]
    table = write(tmp_path, "name,team,x,y\n" + "\n".join(rows) + "\n")
    assert cli.main(["mine", "--data", table, "--no-progress", "--folds", "0", "--out", str(tmp_path / "a")]) == 0
    printed = capsys.readouterr().out
    assert "Left out: name (a different string in every row, like a name or an identifier; " \
           "search it anyway with --keep).\n" in printed
    assert "x 3 features" not in printed and "60 samples x 2 features" in printed
    assert "Ridge regression" not in printed  # --folds 0: no cross-validation
    assert cli.main(["mine", "--data", table, "--keep", "name", "--no-progress", "--folds", "0",
                     "--out", str(tmp_path / "b")]) == 0
    printed = capsys.readouterr().out
    assert "Left out" not in printed and "name -> target-encoded as name[ots]" in printed


def test_parquet_input_gives_the_csv_results(tmp_path, capsys):
    import pandas as pd

    parquet = tmp_path / "houses.parquet"
    pd.read_csv(HOUSES).to_parquet(parquet)
    for data, out in ((HOUSES, "csv"), (parquet, "parquet")):
        assert cli.main(["mine", "--data", str(data), "--exclude", "id", "--folds", "0", "--no-progress",
                         "--out", str(tmp_path / out)]) == 0
    printed = capsys.readouterr().out
    assert "houses.parquet: 397 samples x 6 features, target 'price'" in printed
    assert read_candidates(tmp_path / "csv") == read_candidates(tmp_path / "parquet")


def test_repeated_parquet_column_as_the_target_is_refused(tmp_path, capsys):
    import pyarrow as pa
    import pyarrow.parquet as pq

    path = tmp_path / "t.parquet"
    pq.write_table(pa.table([[1.0, 2.0, 3.0]] * 4, names=["a", "y", "c", "y"]), path)
    assert cli.main(["mine", "--data", str(path), "--target", "y", "--out", str(tmp_path / "out")]) == 2
    assert "target 'y' names columns 2 and 4 of t.parquet" in capsys.readouterr().err


def test_a_sample_of_rows_is_searched(tmp_path, capsys):
    assert cli.main(["mine", "--synthetic", "2000", "6", "--sample", "500", "--folds", "0", "--no-progress",
                     "--out", str(tmp_path)]) == 0
    printed = capsys.readouterr().out
    assert "Searching a sample of 500 of the 2000 rows (--sample).\n" in printed
    assert "Data quality of 6 feature columns x 500 rows:" in printed and "found on top" in printed


def test_ranked_table_marks_the_new_columns_and_collapses_variants(tmp_path, capsys):
    assert cli.main(["mine", "--data", str(HOUSES), "--exclude", "id", "--folds", "0", "--no-progress",
                     "--out", str(tmp_path)]) == 0
    printed = capsys.readouterr().out
    header, _rule, *lines = printed.split("one line per set of columns:\n")[1].split("\nnew: ")[0].splitlines()
    assert header.split()[:4] == ["#", "new", "expression", "family"] and "residual" in header
    assert " gain " not in printed.split("Ridge")[0]  # gain names the cross-validated figure alone
    start = header.index("expression")
    shown = [(line[4:7].strip() == "+", line[start:header.index(" family")].strip()) for line in lines]
    rows = read_candidates(tmp_path)
    n_added = sum(new for new, _ in shown)
    assert n_added >= 1 and all(new for new, _ in shown[:n_added])
    assert [expression for _, expression in shown[:n_added]] == [r["expression"] for r in rows[:n_added]]
    members = {r["expression"]: frozenset(r["members"].split(";")) for r in rows}
    later = [members[expression] for _, expression in shown[n_added:]]
    assert len(later) == len(set(later)) and len(shown) <= 20  # one line per set of columns


def test_heatmap_of_a_hundred_columns_names_the_strongest(tmp_path):
    import pandas as pd

    from korvan import _plot

    names = [f"column_{j}" for j in range(100)]
    members = [(names[a], names[b]) for a in range(100) for b in range(a + 1, 100)]
    candidates = pd.DataFrame({"expression": [f"({a}-mean)*({b}-mean)" for a, b in members],
                               "members": members, "kind": "product", "operators": [("identity",) * 2] * len(members),
                               "gain": [1.0 if {a, b} <= {"column_3", "column_70"} else 0.0 for a, b in members]})
    combos = [(int(a.split("_")[1]), int(b.split("_")[1])) for a, b in members]
    left, right, _ = _plot.pair_matrices(candidates, combos, names)
    shown = _plot.most_relevant(np.fmax(left, right), _plot.MOST_COLUMNS)
    assert len(shown) == _plot.MOST_COLUMNS and {3, 70} <= set(shown)
    _plot.write_heatmap(candidates, combos, names, tmp_path / "map.png")
    assert (tmp_path / "map.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_failed_write_leaves_no_file_and_says_it_in_one_line(tmp_path, capsys, monkeypatch):
    import errno

    real = _outputs.text_writer

    def disk_full(text):
        def write(path):
            real(text[: len(text) // 2])(path)
            raise OSError(errno.ENOSPC, "No space left on device")
        return write

    monkeypatch.setattr(_outputs, "text_writer", disk_full)
    out = tmp_path / "out"
    assert cli.main(["mine", "--synthetic", "200", "4", "--folds", "0", "--no-progress", "--out", str(out)]) == 1
    captured = capsys.readouterr()
    assert captured.err == f"korvan: error: cannot write {out / 'quality_report.txt'}: No space left on device\n"
    assert not out.exists()
    out.mkdir()
    (out / "candidates.csv").write_text("an earlier run's\n")
    assert cli.main(["mine", "--synthetic", "200", "4", "--folds", "0", "--no-progress", "--out", str(out)]) == 1
    assert [p.name for p in out.iterdir()] == ["candidates.csv"]
    assert (out / "candidates.csv").read_text() == "an earlier run's\n"


@pytest.fixture
def tiny_disk(tmp_path):
    """A 64 KiB file system of its own: too small for the files of a run."""
    disk = tmp_path / "disk"
    disk.mkdir()
    if os.geteuid() != 0 or subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(disk)],
                                           capture_output=True).returncode != 0:
        pytest.skip("mounting a tmpfs needs root")
    yield disk
    subprocess.run(["umount", str(disk)], check=True)


def test_a_full_disk_leaves_what_was_there(tiny_disk, capsys):
    (tiny_disk / "kept.txt").write_text("before\n")
    assert cli.main(["mine", "--synthetic", "400", "12", "--max-arity", "3", "--folds", "0", "--no-progress",
                     "--out", str(tiny_disk)]) == 1
    captured = capsys.readouterr()
    assert captured.err.startswith(f"korvan: error: cannot write {tiny_disk}/")
    assert captured.err.endswith(": No space left on device\n") and captured.err.count("\n") == 1
    assert [p.name for p in tiny_disk.iterdir()] == ["kept.txt"]


@pytest.mark.parametrize("signum, code, line", [(signal.SIGINT, 130, "korvan: interrupted\n"),
                                                (signal.SIGTERM, 143, "korvan: terminated\n")])
def test_a_stopped_run_says_one_line_and_writes_nothing(tmp_path, signum, code, line):
    out = tmp_path / "out"
    process = subprocess.Popen([str(KORVAN), "mine", "--synthetic", "200000", "40", "--max-arity", "3", "--no-progress",
                                "--threads", "1", "--out", str(out)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
    deadline = time.monotonic() + 60
    while not out.exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.5)
    process.send_signal(signum)
    stdout, stderr = process.communicate(timeout=60)
    assert process.returncode == code
    assert stderr == line
    assert not out.exists()


def test_a_dask_scheduler_screens_the_search_with_the_picks_of_one_machine(tmp_path, capsys):
    distributed = pytest.importorskip("dask.distributed")
    argv = ["--synthetic", "2000", "6", "--folds", "0", "--no-progress", "--threads", "2"]
    mine(*argv, "--out", str(tmp_path / "alone"))
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=False, protocol="tcp",
                                  dashboard_address=None) as cluster:
        mine(*argv, "--scheduler", cluster.scheduler_address, "--out", str(tmp_path / "cluster"))
    capsys.readouterr()
    assert read_candidates(tmp_path / "cluster") == read_candidates(tmp_path / "alone")


def summary_adds(printed: str) -> dict[str, str]:
    """The added columns of the summary, each with the figure it adds."""
    lines = printed.split("beyond the raw features and the new columns above it:\n")[1].split("\n\n")[0]
    return {line.split()[0]: line.split(" adds ")[1].split()[0] for line in lines.splitlines()}


def table_lines(printed: str) -> tuple[str, list[str]]:
    header, _rule, *lines = printed.split("one line per set of columns:\n")[1].split("\nnew: ")[0].splitlines()
    return header, lines


def test_a_new_column_adds_the_same_figure_in_the_summary_the_table_and_the_file(tmp_path, capsys):
    assert cli.main(["mine", "--data", str(HOUSES), "--exclude", "id", "--folds", "0", "--no-progress",
                     "--out", str(tmp_path)]) == 0
    printed = capsys.readouterr().out
    summary = summary_adds(printed)
    assert len(summary) >= 2
    header, lines = table_lines(printed)
    at = header.index("    adds") + len("    adds")
    table = {line[9:header.index(" family")].strip(): line[at - 8:at].strip() for line in lines if line[4:7].strip()}
    rows = read_candidates(tmp_path)
    written = {r["expression"]: f"{float(r['adds']):.4f}" for r in rows if r["added"] == "1"}
    assert summary == table == written
    assert all(r["adds"] == "" and r["description"] == "" for r in rows if r["added"] == "0")
    # The file holds the whole shortlist: the best derived candidates and the best group ones.
    assert len(rows) <= 128 + 32 and sum(r["added"] == "1" for r in rows) == len(summary)
    described = {r["expression"]: r["description"] for r in rows if r["added"] == "1"}
    assert described["(city[ots]-mean)*(area-mean)"] == "the product of city's target encoding and area, each centred"
    for description in described.values():
        assert f"  {description}\n" in printed
    legend = printed.split("\nnew: ")[1].split("\n\n")[0]
    assert "NAME[ots]: category column NAME target-encoded" in legend and "adds: the share" in legend


def test_the_legend_names_the_class_of_each_score_of_a_multiclass_target(tmp_path, capsys):
    import pandas as pd

    table = pd.read_csv(HOUSES).drop(columns=["id"]).dropna(subset=["price"])
    table["price"] = np.array(["low", "mid", "high"])[np.digitize(table["price"], table["price"].quantile([.33, .66]))]
    path = tmp_path / "classes.csv"
    table.to_csv(path, index=False)
    assert cli.main(["mine", "--data", str(path), "--target", "price", "--folds", "0", "--no-progress",
                     "--out", str(tmp_path / "out")]) == 0
    printed = capsys.readouterr().out
    header, lines = table_lines(printed)
    assert header.endswith("  class")
    assert all(line.split()[-1] in ("low", "mid", "high") for line in lines)
    assert "class: r2, MI, pearson and spearman are against this class's indicator" in printed
    assert "NAME[ots:CLASS]: category column NAME target-encoded (the share of class CLASS" in printed
    rows = read_candidates(tmp_path / "out")
    assert {r["class"] for r in rows} <= {"low", "mid", "high"}


@pytest.mark.parametrize("umask, mode", [(0o022, 0o644), (0o077, 0o600), (0o002, 0o664)])
def test_the_files_take_the_mode_the_umask_gives(tmp_path, capsys, umask, mode):
    previous = os.umask(umask)
    try:
        assert cli.main(["mine", "--synthetic", "300", "4", "--folds", "0", "--no-progress",
                         "--out", str(tmp_path)]) == 0
    finally:
        os.umask(previous)
    modes = {p.name: p.stat().st_mode & 0o777 for p in tmp_path.iterdir()}
    assert modes == dict.fromkeys(["candidates.csv", "quality_report.txt", "pairwise_heatmap.png"], mode)


def test_identical_candidates_are_one_line_of_the_table():
    import pandas as pd

    from korvan import _report

    scores = {"gain": [0.5, 0.4, 0.4, 0.3, 0.3, 0.2], "r2": [0.5, 0.4, 0.4, 0.3, 0.3, 0.1],
              "mutual_info": [0.2, 0.1, 0.1, 0.1, 0.1, 0.1], "pearson": [0.7, 0.6, -0.6, 0.5, 0.5, 0.4],
              "spearman": [0.7, 0.6, -0.6, 0.5, 0.5, 0.4]}
    candidates = pd.DataFrame({
        "expression": ["(a-mean)*(b-mean)", "c - d", "d - c", "(e-mean)*(f-mean)", "(e-mean)*(f-mean)", "g / h"],
        # c - d and d - c: one column up to its sign; e*f twice under other members (duplicate columns).
        "members": [("a", "b"), ("c", "d"), ("g", "k"), ("e", "f"), ("x", "y"), ("g", "h")], **scores})
    shown, variants = _report.collapse_variants(candidates, added={0})
    assert shown == [0, 1, 3, 5] and variants == [0, 1, 1, 0]


def test_new_columns_are_described_from_what_they_are_built_of():
    import pandas as pd

    from korvan import _groups, _report
    from korvan._operators import Recipe

    rng = np.random.default_rng(0)
    X = pd.DataFrame({"area": rng.uniform(50, 200, 300), "rooms": rng.integers(1, 6, 300).astype(float),
                      "city": rng.choice(["a", "b", "c"], 300)})
    y = np.where(X["area"] * (X["city"] == "a") > 100, "yes", "no")
    miner = InteractionMiner(n_interactions=0, random_state=0).fit(X, y)
    columns = _report.prepared_columns(miner)
    assert columns.words == ["area", "rooms", "city's target encoding for class yes"]
    key = _groups.GroupKey(_groups.DEVIATION, 0, None, 0, None, 2, None, (True, False), "ots:yes")
    cases = [
        (Recipe(0, b=2), "the product of area and city's target encoding for class yes, each centred"),
        (Recipe(0, op_a=1, b=1, op_b=2, interaction=2), "log(1 + area) divided by the square root of rooms"),
        (Recipe(0, b=1, interaction=3), "rooms divided by area"),
        (Recipe(1, op_a=4), "the reciprocal of rooms"),
        (Recipe(0, b=1, c=2), "the product of area, rooms and city's target encoding for class yes, each centred"),
        (key, "area less its mean among the rows with the row's city"),
        (_groups.GroupKey(_groups.TARGET_MEAN, 0, 1, None, 0, 2, 1, (True, False), "ots:yes"),
         "the share of class yes among the rows with the row's city and rooms, from other rows (a target encoding)"),
        (_groups.GroupKey(_groups.FREQUENCY, 0, None, None, None, 2, None, (True, False), "ots"),
         "the share of the rows with the row's city"),
    ]
    assert [_report.describe(key, columns) for key, _ in cases] == [text for _, text in cases]


def test_cross_validation_names_both_models_and_runs_its_folds_alike_on_any_thread_count(capsys):
    args = cli.parse_args(["mine", "--data", str(HOUSES), "--exclude", "id", "listing_fee", "--interactions", "3",
                           "--no-progress"])
    data = cli.load(args)
    plan = _crossval.plan(data, 4, args.seed)
    results = [_crossval.cross_validate(data, cli.miner_for(args, data, score_all=False), plan, args.seed, threads)
               for threads in (1, 3)]
    assert results[0] == results[1]
    assert [score.model for score in results[0].scores] == ["Ridge regression", "Gradient boosting"]


@pytest.mark.parametrize("scores, new_columns, said", [
    ([(0.90, 0.99), (0.95, 0.96)], [3, 4], None),
    ([(0.90, 0.99), (0.95, 0.9504)], [3, 4], "The new columns improve the gradient boosting on held-out rows"),
    ([(0.90, 0.9001), (0.95, 0.94)], [1, 2],
     "The new columns improve neither the ridge regression nor the gradient boosting on held-out rows"),
    ([(0.90, 0.90), (0.95, 0.95)], [0, 0], "No fold's miner added a column"),
])
def test_the_output_says_when_the_new_columns_do_not_help_on_held_out_rows(capsys, scores, new_columns, said):
    result = _crossval.Result("R²", 5, [_crossval.ModelScore(model, raw, added, True) for model, (raw, added)
                                        in zip(("Ridge regression", "Gradient boosting"), scores)], new_columns)
    cli.print_cross_validation(result, InteractionMiner())
    printed = capsys.readouterr().out
    assert "Ridge regression" in printed and "Gradient boosting" in printed and "nan" not in printed
    if said is None:
        assert "do not" not in printed and "improve" not in printed.split("\n", 3)[-1]
    else:
        assert said in printed


RARE = {
    "one row of a class": lambda n: np.r_[np.array(["a", "b"])[np.arange(n - 1) % 2], ["rare"]],
    "a single positive": lambda n: (np.arange(n) == 7).astype(int),
    "a label per row": lambda n: np.array([f"label{i}" for i in range(n)]),
    "three positives in 400": lambda n: np.isin(np.arange(n), [5, 150, 333]).astype(int),
}


@pytest.mark.parametrize("case, folds, note", [
    ("one row of a class", 0, "Cross-validation skipped: class 'rare' has a single row, and every class needs at "
                              "least 2 (one to learn from, one to test on)."),
    ("a single positive", 0, "Cross-validation skipped: class '1' has a single row"),
    ("a label per row", 0, "Cross-validation skipped: 400 classes (such as 'label0') have a single row"),
    ("three positives in 400", 3, "Cross-validated on 3 folds, not 5: the rarest class, '1', has 3 rows"),
])
def test_rare_classes_lower_the_folds_or_skip_the_cross_validation_with_a_reason(case, folds, note):
    from korvan._load import DataSet

    y = RARE[case](400)
    data = DataSet(None, y, [], "", classes=np.unique(y))
    plan = _crossval.plan(data, 5, 0)
    assert plan.folds == folds and plan.notes[0].startswith(note) and len(plan.notes) == 1


@pytest.mark.parametrize("case", ["one row of a class", "a single positive", "three positives in 400"])
def test_a_rare_class_gets_a_sound_answer_from_the_command(tmp_path, capsys, case):
    import pandas as pd

    rng = np.random.default_rng(1)
    table = pd.DataFrame({"a": rng.standard_normal(400), "b": rng.standard_normal(400), "y": RARE[case](400)})
    table.to_csv(tmp_path / "rare.csv", index=False)
    assert cli.main(["mine", "--data", str(tmp_path / "rare.csv"), "--task", "classification", "--no-progress",
                     "--threads", "2", "--out", str(tmp_path / "out")]) == 0
    captured = capsys.readouterr()
    assert "nan" not in captured.out.lower() and "Traceback" not in captured.err
    if case == "three positives in 400":
        assert "Cross-validated on 3 folds, not 5" in captured.out
        assert "3-fold cross-validated ROC AUC on held-out rows" in captured.out
    else:
        assert "Cross-validation skipped: class " in captured.out and "cross-validated" not in captured.out


def test_a_large_table_is_cross_validated_on_a_sample_that_keeps_its_rare_classes(monkeypatch):
    from korvan._load import DataSet

    monkeypatch.setattr(_crossval, "MOST_ROWS", 1000)
    y = np.where(np.arange(10_000) % 2000 == 0, "rare", np.where(np.arange(10_000) % 3 == 0, "b", "a"))
    plan = _crossval.plan(DataSet(None, y, [], "", classes=np.unique(y)), 5, 0)
    assert plan.folds == 5 and 1000 <= len(plan.rows) <= 1003 + 5
    assert plan.notes == [f"Cross-validated on a seeded sample of {len(plan.rows):,} of the 10,000 rows."]
    assert np.all(np.diff(plan.rows) > 0) and (y[plan.rows] == "rare").sum() == 5
    assert abs((y[plan.rows] == "b").mean() - (y == "b").mean()) < 0.01


def test_progress_is_drawn_on_a_terminal_or_when_asked_and_never_into_a_log(tmp_path):
    import fcntl
    import pty
    import struct
    import termios

    argv = [str(KORVAN), "mine", "--synthetic", "3000", "6", "--folds", "2", "--threads", "2"]
    piped = subprocess.run([*argv, "--out", str(tmp_path / "a")], capture_output=True, text=True)
    assert piped.returncode == 0 and piped.stderr == ""
    asked = subprocess.run([*argv, "--progress", "--out", str(tmp_path / "b")], capture_output=True, text=True)
    assert asked.returncode == 0 and "100%|" in asked.stderr and "cross-validation" in asked.stderr
    # One bar across the steps: every redraw is of the same line, with the time left.
    draws = [d for d in asked.stderr.replace("\n", "\r").split("\r") if d.strip()]
    assert all(" left" in d for d in draws)
    primary, secondary = pty.openpty()
    fcntl.ioctl(secondary, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))  # a terminal's size
    with subprocess.Popen([*argv, "--out", str(tmp_path / "c")], stdout=subprocess.DEVNULL, stderr=secondary) as run:
        os.close(secondary)
        drawn = b""
        while True:
            try:
                chunk = os.read(primary, 4096)
            except OSError:
                break
            if not chunk:
                break
            drawn += chunk
    os.close(primary)
    assert run.returncode == 0 and b"100%|" in drawn


def test_the_readme_first_screen_gives_both_set_up_commands_with_what_they_need():
    root = HOUSES.parents[2]
    first_screen = "\n".join((root / "README.md").read_text(encoding="utf-8").splitlines()[:25])
    for needed in ("make demo", "make test", "Linux", "Python 3.10 to 3.13", "g++", "libtbb-dev", "apt-get",
                   "root or with sudo"):
        assert needed in first_screen
    makefile = (root / "Makefile").read_text(encoding="utf-8")
    assert "\ndemo: " in makefile and "\ntest: " in makefile
    assert "DEB_PACKAGES := g++ libtbb-dev\n" in makefile


@pytest.mark.parametrize("picks, title", [([(0, 1)], "outlined: the pairs of the added columns"),
                                          ([], "no column was added: no pair adds enough")])
def test_the_heatmap_outlines_the_picks_on_one_colour_scale(tmp_path, monkeypatch, picks, title):
    import matplotlib.figure
    import pandas as pd

    from korvan import _plot

    drawn = []
    monkeypatch.setattr(matplotlib.figure.Figure, "savefig", lambda figure, *args, **kwargs: drawn.append(figure))
    names = ["a", "b", "c"]
    candidates = pd.DataFrame({"expression": ["(a-mean)*(b-mean)", "a / c", "(b-mean)*(c-mean)"],
                               "members": [("a", "b"), ("a", "c"), ("b", "c")], "kind": ["product", "ratio", "product"],
                               "operators": [("identity", "identity")] * 3, "gain": [0.6, 0.2, 0.05]})
    _plot.write_heatmap(candidates, [(0, 1), (0, 2), (1, 2)], names, tmp_path / "map.png", picks)
    figure, = drawn
    panels = [ax for ax in figure.axes if ax.images]
    assert len(panels) == 2 and len(figure.axes) == 3  # one colour bar for both panels
    assert panels[0].images[0].get_clim() == panels[1].images[0].get_clim() == (0.0, 0.6)
    assert [len(ax.patches) for ax in panels] == [2 * len(picks)] * 2  # both cells of each picked pair
    assert figure._suptitle.get_text() == title
