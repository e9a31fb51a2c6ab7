"""Inputs at the edges of what the estimators and the command read: each gets a sound answer,
a clear ValueError in Python and one line from the command."""

import csv
import decimal
import re
import socket
import subprocess
import sys
import threading
import time

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from korvan import InteractionMiner, OrderedTargetEncoder, _derive, _plot, cli
from korvan._errors import ClusterLost

N = 60
RNG = np.random.default_rng(41)
A, B = RNG.normal(size=N), RNG.normal(size=N)


def frame_with(**columns):
    return pd.DataFrame({"a": A, **columns})


# ---- what the estimators refuse, by name ----


@pytest.mark.parametrize("X, y, params, message", [
    # Nested values as features: Parquet lists, structs and maps as pandas reads them, arrays.
    (frame_with(d=[{"x": 1}] * N), A, {}, r"^column 'd' holds mappings such as \{'x': 1\}: a feature holds one"),
    (frame_with(l=[[1, 2]] * N), A, {}, r"^column 'l' holds lists such as \[1, 2\]"),
    (frame_with(m=[None] + [[("k", 1)]] * (N - 1)), A, {}, r"^column 'm' holds lists such as \[\('k', 1\)\]"),
    (frame_with(v=[np.arange(3)] * N), A, {}, r"^column 'v' holds arrays such as \[0, 1, 2\]"),
    (frame_with(s=pd.Series([[1.0]] * N, dtype=pd.ArrowDtype(pa.list_(pa.float64())))), A, {},
     r"^column 's' holds "),
    (np.array([[1.0, [2]]] * N, dtype=object), A, {}, r"^column '1' holds lists such as \[2\]"),
    # Nested values as the target.
    (frame_with(), pd.Series([[1, 2]] * N), {}, r"^the target holds lists such as \[1, 2\]: a target holds one"),
    (frame_with(), [[1, 2], [3]] * (N // 2), {}, r"^the target holds lists such as \[1, 2\]"),
    # Classes that no run could learn from: one per row, more than a sane count, a class per two rows.
    (frame_with(), A, {"task": "classification"}, r"^the target has 60 classes in 60 rows: classification needs at "
                                                   r"least two rows per class on average$"),
    (frame_with(), np.array([f"id{i}" for i in range(N)], dtype=object), {}, "^the target has 60 classes in 60 rows"),
    (pd.DataFrame({"a": np.arange(400.0)}), np.arange(400) % 150, {"task": "classification"},
     r"^the target has 150 classes: classification takes at most 100 \(a target of more values is a measurement"),
    (frame_with(), np.arange(N) % 31, {"task": "classification"}, "^the target has 31 classes in 60 rows"),
    # Booleans and labels with a missing value: every row needs its class.
    (frame_with(), np.array([True, None, False] * (N // 3), dtype=object), {},
     r"^the target has 20 missing value\(s\): classification needs the class of every row$"),
    (frame_with(), pd.Series([True, pd.NA, False] * (N // 3), dtype="boolean"), {}, "^the target has 20 missing"),
    (frame_with(), pd.Series([True, None, False] * (N // 3), dtype=object), {"task": "classification"},
     "^the target has 20 missing"),
])
@pytest.mark.parametrize("estimator", [InteractionMiner, OrderedTargetEncoder])
def test_inputs_that_cannot_be_learned_from_are_refused_by_name(estimator, X, y, params, message):
    with pytest.raises(ValueError, match=message):
        estimator(**params).fit(X, y)


DAYS = pd.date_range("2020-01-01", periods=N)


@pytest.mark.parametrize("X, y, message", [
    (pd.DataFrame({"city": list("pqr") * (N // 3), "city[ots]": A}), B, "columns 'city' and 'city[ots]' both give an "
                                                                          "output named 'city[ots]'"),
    (pd.DataFrame({"t": DAYS, "t.year": A}), B, "columns 't' and 't.year' both give an output named 't.year'"),
    (pd.DataFrame({"t.days": A, "t": DAYS}), B, "columns 't.days' and 't' both give an output named 't.days'"),
    (pd.DataFrame({"g": list("pqr") * (N // 3), "g[ots:v]": A}), np.array(list("uvw") * (N // 3), dtype=object),
     "columns 'g' and 'g[ots:v]' both give an output named 'g[ots:v]'"),
])
def test_a_name_that_an_output_would_repeat_is_refused_naming_both_columns(X, y, message):
    with pytest.raises(ValueError, match="^" + re.escape(message)):
        InteractionMiner(n_interactions=0).fit(X, y)
    # Apart from their names the columns are learned from as ever.
    names = InteractionMiner(n_interactions=0).fit(X.set_axis(["one", "two"], axis=1), y).get_feature_names_out()
    assert len(set(names)) == len(names)


def test_integers_of_few_rows_per_value_read_as_a_measurement():
    # At most 10 integer values read as classes only when each has rows to learn from.
    miner = InteractionMiner(n_interactions=0).fit(frame_with(), np.arange(N) % 8)
    assert miner.target_type_ == "multiclass"
    miner = InteractionMiner(n_interactions=0).fit(frame_with()[:12], np.arange(12) % 8)
    assert miner.target_type_ == "continuous"


def test_decimal_columns_are_searched_as_the_floats_they_hold():
    rng = np.random.default_rng(14)
    a, b = rng.normal(size=300), rng.normal(size=300)
    y = a * b + 0.1 * rng.normal(size=300)
    as_floats = pd.DataFrame({"a": a.round(6), "b": b.round(6)})
    as_decimals = as_floats.map(lambda v: decimal.Decimal(f"{v:.6f}")).astype(object)
    as_decimals.loc[3, "a"] = None  # missing, filled by the mean as a float's NaN is
    as_floats.loc[3, "a"] = np.nan
    miners = [InteractionMiner(random_state=0).fit(X, y) for X in (as_floats, as_decimals)]
    assert list(miners[1].get_feature_names_out()) == list(miners[0].get_feature_names_out())
    assert "(a-mean)*(b-mean)" in miners[1].get_feature_names_out()
    assert np.array_equal(miners[1].transform(as_decimals), miners[0].transform(as_floats))


# ---- the heatmap ----


@pytest.mark.parametrize("name", ["$a_{$", "$x$", "cost ($)", "a\\$b$", "$\\alpha^{$"])
def test_heatmap_draws_math_text_characters_of_a_name_literally(tmp_path, name):
    names = [name, "b", "c"]
    members = [(0, 1), (0, 2), (1, 2)]
    candidates = pd.DataFrame({"expression": [f"({names[a]}-mean)*({names[b]}-mean)" for a, b in members],
                               "members": [(names[a], names[b]) for a, b in members], "kind": "product",
                               "operators": [("identity", "identity")] * 3, "gain": [0.5, 0.2, 0.1]})
    _plot.write_heatmap(candidates, members, names, tmp_path / "map.png")
    assert (tmp_path / "map.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


# ---- the command: one line and exit code 2 for what it cannot read ----


def parquet(path, **columns):
    pq.write_table(pa.table({"a": A, "b": B, **columns}), path)


def nested_parquet(kind):
    values = {"list": pa.array([[1, 2]] * N), "struct": pa.array([{"x": 1}] * N),
              "map": pa.array([[("k", 1)]] * N, pa.map_(pa.string(), pa.int64()))}[kind]
    return lambda path: pq.write_table(pa.table({"a": A, kind: values, "y": A * B}), path)


def text(content):
    return lambda path: path.write_text(content)


@pytest.mark.parametrize("table, options, message", [
    (nested_parquet("list"), [], "column 'list' of table.parquet holds arrays such as [1, 2]: a feature holds one "
                                 "number, string, date or category per row"),
    (nested_parquet("struct"), [], "column 'struct' of table.parquet holds mappings such as {'x': 1}"),
    (nested_parquet("map"), [], "column 'map' of table.parquet holds lists such as [('k', 1)]"),
    (lambda path: parquet(path, y=pa.array([[1.0]] * N)), [],
     "the target column 'y' of table.parquet holds arrays such as [1.0]: a target holds one number or label per row"),
    (text("a,b,y\n" + "".join(f"{i % 7},{i % 5},{i * 0.37:.2f}\n" for i in range(300))),
     ["--task", "classification"],
     "the target column 'y' of table.csv has 300 classes: classification takes at most 100"),
    (text("a,b,y\n" + "".join(f"{i % 7},{i % 5},c{i % 40}\n" for i in range(60))), [],
     "the target column 'y' of table.csv has 40 classes in 60 rows: classification needs at least two rows"),
    (text(",".join(f"c{j}" for j in range(10**6)) + "\n\n"), [], "table.csv has a header but no rows"),
    (lambda path: pq.write_table(pa.table({"a": pa.array([], pa.float64()), "y": pa.array([], pa.float64())}), path),
     [], "table.parquet has columns but no rows"),
    (text("city,city[ots],y\n" + "".join(f"{'pqr'[i % 3]},{i % 7},{i % 5}.5\n" for i in range(30))), [],
     "table.csv: columns 'city' and 'city[ots]' both give an output named 'city[ots]' (a column's own name, its "
     "encoding or its date part): rename one of them"),
    (None, ["--out", ""], "argument --out: an empty name is no directory"),
    (None, ["--scheduler", "not an address"], "--scheduler: 'not an address' is not the address of a Dask scheduler "
                                              "(tcp://host:port): missing port number"),
    (None, ["--scheduler", "tcp://"], "--scheduler: 'tcp://' is not the address of a Dask scheduler"),
    (None, ["--scheduler", "tcp://127.0.0.1:notaport"], "'tcp://127.0.0.1:notaport' is not the address of a Dask"),
    (None, ["--scheduler", "tcp://127.0.0.1:70000"], "port 70000 is not among 1 to 65535"),
    (None, ["--scheduler", "bogus://x"], "--scheduler: 'bogus://x' is not the address of a Dask scheduler"),
])
def test_what_the_command_cannot_read_gives_one_line_and_exit_code_2(tmp_path, capsys, table, options, message):
    argv = ["mine", "--no-progress", "--folds", "2", *options]
    if table is not None:
        path = tmp_path / ("table.parquet" if "parquet" in message else "table.csv")
        table(path)
        argv += ["--data", str(path)]
    else:
        argv += ["--synthetic", "100", "4"]
    out = tmp_path / "out"
    if "--out" not in options:
        argv += ["--out", str(out)]
    assert cli.main(argv) == 2
    captured = capsys.readouterr()
    assert captured.err.count("\n") == 1 and captured.err.startswith("korvan: error: ")
    assert message in captured.err
    assert not out.exists() and list(tmp_path.iterdir()) == ([path] if table is not None else [])


# ---- the command: Parquet types read as what they hold ----


def test_parquet_decimals_durations_and_times_of_day_are_numbers(tmp_path, capsys):
    rng = np.random.default_rng(17)
    n = 400
    a, b = rng.normal(size=n), rng.normal(size=n)
    seconds = rng.uniform(0, 86_399, n).round(3)
    table = pa.table({
        "a": pa.array([decimal.Decimal(f"{v:.4f}") for v in a], pa.decimal128(12, 4)),
        "b": pa.array((b * 1e6).round().astype(np.int64), pa.duration("us")),
        "clock": pa.array((seconds * 1000).astype(np.int32), pa.time32("ms")),
        "late": pa.array([None] + list((seconds[1:] * 1e9).astype(np.int64)), pa.time64("ns")),
        "y": a.round(4) * (b * 1e6).round() / 1e6 + 0.1 * rng.normal(size=n)})
    pq.write_table(table, tmp_path / "typed.parquet")
    assert cli.main(["mine", "--data", str(tmp_path / "typed.parquet"), "--folds", "0", "--no-progress",
                     "--out", str(tmp_path / "out")]) == 0
    printed = capsys.readouterr().out
    assert "typed.parquet: 400 samples x 4 features" in printed and "Left out" not in printed
    assert "Read as seconds: b (a duration), clock (a time of day), late (a time of day).\n" in printed
    assert "target-encoded" not in printed
    with open(tmp_path / "out" / "candidates.csv", newline="") as handle:
        assert next(csv.DictReader(handle))["expression"] == "(a-mean)*(b-mean)"


def test_a_parquet_boolean_target_with_nulls_drops_the_rows_without_one(tmp_path, capsys):
    rng = np.random.default_rng(8)
    a, b = rng.normal(size=300), rng.normal(size=300)
    labels = [None if i % 10 == 0 else bool(v > 0) for i, v in enumerate(a * b + 0.3 * rng.normal(size=300))]
    pq.write_table(pa.table({"a": a, "b": b, "y": pa.array(labels, pa.bool_())}), tmp_path / "flags.parquet")
    assert cli.main(["mine", "--data", str(tmp_path / "flags.parquet"), "--folds", "3", "--no-progress",
                     "--threads", "2", "--out", str(tmp_path / "out")]) == 0
    printed = capsys.readouterr().out
    assert "270 samples x 2 features, target 'y' (30 rows without a target dropped), 2 classes: False, True" in printed
    assert "3-fold cross-validated ROC AUC on held-out rows" in printed
    logistic = next(line for line in printed.splitlines() if line.startswith("  Logistic regression"))
    assert float(logistic.split()[-1]) > 0.1


# ---- the command and a Dask scheduler that is not there, or not one ----


@pytest.fixture
def listener(request):
    """The address of a socket that accepts connections and answers each with the given bytes
    (none: it never speaks)."""
    server = socket.create_server(("127.0.0.1", 0))
    accepted = []

    def serve():
        while True:
            try:
                connection, _ = server.accept()
            except OSError:
                return
            accepted.append(connection)
            connection.sendall(request.param)

    threading.Thread(target=serve, daemon=True).start()
    yield f"tcp://127.0.0.1:{server.getsockname()[1]}"
    server.close()
    for connection in accepted:
        connection.close()


@pytest.mark.parametrize("listener, message", [
    (b"", "no answer from a Dask scheduler at {address} within 1 s"),
    (b"\xff" * 64, "what answers at {address} is no Dask scheduler (its reply reads as: "),
    (b"HTTP/1.1 200 OK\r\n\r\nhello", "what answers at {address} is no Dask scheduler (its reply reads as: Unable to "
                                      "allocate"),
], indirect=["listener"])
def test_a_listener_that_is_no_scheduler_is_refused_within_the_connect_timeout(tmp_path, listener, message):
    pytest.importorskip("dask.distributed")
    out = tmp_path / "out"
    argv = ["mine", "--synthetic", "100", "4", "--no-progress", "--scheduler", listener, "--out", str(out)]
    # In a process of its own: the attempt given up on keeps Dask's event loop until its listener
    # closes, which would upset the clusters of the tests after it.
    code = f"import sys; from korvan import cli; cli.CONNECT_SECONDS = 1; sys.exit(cli.main({argv!r}))"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 2
    # Lines of a sanitizer's runtime (the build under AddressSanitizer notes the huge allocation) are not the command's.
    said = [line for line in done.stderr.splitlines() if not line.startswith("==")]
    assert len(said) == 1 and message.format(address=listener) in said[0]
    assert not out.exists()


SCORE_ON_WORKER = _derive._score_on_worker


def lose_the_worker(*args):
    """The screening's task, on a worker that closes as it runs (its scattered rows lost)."""
    from dask.distributed import get_worker

    worker = get_worker()
    worker.loop.add_callback(worker.close)
    time.sleep(0.5)
    return SCORE_ON_WORKER(*args)


def test_a_cluster_that_loses_every_worker_mid_run_says_it_in_one_line(tmp_path, capsys, monkeypatch):
    distributed = pytest.importorskip("dask.distributed")
    monkeypatch.setattr(_derive, "_score_on_worker", lose_the_worker)
    out = tmp_path / "out"
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=False, protocol="tcp",
                                  dashboard_address=None) as cluster:
        argv = ["mine", "--synthetic", "500", "5", "--folds", "0", "--no-progress", "--threads", "1",
                "--scheduler", cluster.scheduler_address, "--out", str(out)]
        assert cli.main(argv) == 1
        captured = capsys.readouterr()
        assert captured.err.count("\n") == 1
        assert captured.err.startswith("korvan: error: the Dask cluster lost its workers during the screening (")
        # A cluster left without workers is said at once, not after the scatter's wait for one.
        client = distributed.Client(cluster)
        with pytest.raises(ClusterLost, match="^the Dask cluster has no workers to screen"):
            InteractionMiner(client=client).fit(frame_with(b=B), A * B)
        client.close()
    assert not out.exists()


def test_a_synthetic_table_read_as_classes_is_refused_as_any_target_is(tmp_path, capsys):
    # Continuous values under --task classification: one class per row, refused before any work.
    assert cli.main(["mine", "--synthetic", "400", "4", "--task", "classification", "--no-progress",
                     "--out", str(tmp_path / "out")]) == 2
    captured = capsys.readouterr()
    assert captured.err.startswith("korvan: error: the synthetic target has 400 classes")
    assert captured.err.count("\n") == 1


def test_a_search_beyond_memory_is_refused_with_its_figures_and_a_long_one_is_announced(tmp_path, capsys, monkeypatch):
    from korvan import _derive, _search

    X = frame_with(b=B)
    monkeypatch.setattr(_search, "available_memory", lambda: 10**6)
    with pytest.raises(ValueError, match=r"^2 features need about [0-9.]+ GB to search .* but 0.0 GB are available"):
        InteractionMiner().fit(X, A * B)
    assert cli.main(["mine", "--synthetic", "300", "4", "--no-progress", "--out", str(tmp_path / "out")]) == 2
    assert "need about" in capsys.readouterr().err
    monkeypatch.undo()
    # A screen that costs a minute a candidate: the command says how long before it starts.
    monkeypatch.setattr(_derive, "SECONDS_PER_CANDIDATE", 60.0)
    assert cli.main(["mine", "--synthetic", "300", "4", "--folds", "0", "--no-progress", "--out",
                     str(tmp_path / "out")]) == 0
    printed = capsys.readouterr().out
    assert re.search(r"The search screens up to [0-9,]+ candidates: about [0-9,]+ minute\(s\) on [0-9]+ thread\(s\) "
                     r"\(--budget or --max-candidates bound it\)", printed)
