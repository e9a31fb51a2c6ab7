import subprocess
import sys

import pytest

from pathlib import Path

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


def test_planted_interaction_comes_out_on_top(mine, tmp_path, capsys):
    heatmap = tmp_path / "heatmap.png"
    data = mine.run(mine.parse_args(["--synthetic", "3000", "12", "--no-progress", "--heatmap", str(heatmap)]))
    out = capsys.readouterr().out
    assert f"Planted interaction {data.planted}: found on top" in out
    assert "=== Data Quality Report ===" in out and "GPU launch plan" in out
    assert "the pair enumerator handed out the same 66 pairs" in out
    assert heatmap.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_default_run_on_the_diabetes_data(mine, tmp_path, capsys):
    if not mine.SKLEARN_DATA.joinpath("diabetes_data_raw.csv.gz").exists():
        pytest.skip("python3-sklearn's diabetes data is not installed")
    assert mine.main(["--no-progress", "--heatmap", str(tmp_path / "h.png")]) == 0
    out = capsys.readouterr().out
    assert "Shape: 10 features \u00d7 442 samples" in out
    assert "Target encoding of 'sex' (2 categories" in out
    assert "Enumerated 175 combinations" in out
    assert out.count("\n  batch ") >= 1


def test_custom_files_are_read(mine, tmp_path, capsys):
    data, target = tmp_path / "x.csv", tmp_path / "y.txt"
    data.write_text("".join(f"{i},{(i * 7) % 5},{i % 3}\n" for i in range(40)))
    target.write_text("".join(f"{i * 0.5}\n" for i in range(40)))
    args = ["--data", str(data), "--target", str(target), "--no-progress", "--top", "3",
            "--heatmap", str(tmp_path / "h.png")]
    assert mine.main(args) == 0
    assert "x.csv: 40 samples x 3 features" in capsys.readouterr().out


@pytest.mark.parametrize("argv, message", [
    (["--bogus"], "unrecognized arguments: --bogus"),
    (["--synthetic", "100"], "argument --synthetic: expected 2 arguments"),
    (["--synthetic", "100", "x"], "invalid int value: 'x'"),
    (["--synthetic", "2", "5"], "--synthetic needs at least 4 samples and 3 features"),
    (["--top", "0"], "--top must be at least 1"),
    (["--max-arity", "4"], "invalid choice: 4"),
    (["--data", "/nonexistent/korvan.csv"], "cannot read /nonexistent/korvan.csv"),
])
def test_bad_options_give_one_line_and_exit_code_2(mine, argv, message, capsys):
    assert mine.main(argv) == 2
    captured = capsys.readouterr()
    assert captured.out == ""
    assert captured.err.count("\n") == 1 and message in captured.err


def test_unreadable_inputs_as_a_process(tmp_path):
    garbage = tmp_path / "garbage.csv"
    garbage.write_text("1 2 three\n")
    result = subprocess.run([sys.executable, str(EXAMPLES / "mine_interactions.py"), "--data", str(garbage)],
                            capture_output=True, text=True)
    assert result.returncode == 2
    assert result.stderr == f"mine_interactions.py: error: {garbage} is not a table of numbers\n"
