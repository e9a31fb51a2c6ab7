"""The default search (InteractionMiner().fit, rank_by="gain") against what it sits on and a numpy peer.

Each case runs once, in a child process of its own, so that its peak resident memory is its own;
the figures are CPU seconds (the process's, every thread), wall seconds and peak RSS, side by
side in one run:

- 200,000 x 50, y = x3*x17 + 0.5*x5 + noise: the default search; the native R² of all singles and
  products (rank_by="r2", score_all=False), which the search's cost is a ratio of; and a strong
  numpy peer of the search's first round: per pair of columns, every operator variant built as a
  (rows x variants) array on the same 20,000 sampled rows, clipped to percentiles of 1,024 of
  them, and scored against the residual by one matrix product.
- 1,000,000 x 50 and 1,000,000 x 20: the default search on two threads, its time and its memory,
  beside the native R² of all products of the same table.
- A Dask LocalCluster of two single-threaded workers against one process: the same picks, and
  the time of each.
- Ctrl-C: the seconds from SIGINT to the end of a million-row search.
- The screen alone (DerivedScreen.score on one thread, every pair of 60 columns and all its
  operator variants): the microseconds per candidate at 3,355 rows (the sample of a
  1,000-column search) and at 20,000, and from the two the fixed cost of a candidate (what it
  costs before its rows: its bounds, learned on 1,024 rows) and the cost per candidate-row.

    python bench/bench_search.py [--quick] [--screen] [--json]
    (--quick: 50,000 rows where a case has more; --screen: the screen's figures alone)
"""

import json
import os
import signal
import subprocess
import sys
import time

from harness import AS_JSON

CASES = {}


def case(function):
    CASES[function.__name__] = function
    return function


def planted(n, p, seed=0):
    import numpy as np

    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, p))
    return X, X[:, 3] * X[:, 17 % p] + 0.5 * X[:, 5] + rng.standard_normal(n)


def measured(fit):
    """CPU and wall seconds of fit(), its result, and the peak RSS of the process."""
    from memory import peak_rss_mib, reset_peak

    reset_peak()
    cpu, wall = time.process_time(), time.perf_counter()
    result = fit()
    return {"cpu": time.process_time() - cpu, "wall": time.perf_counter() - wall, "rss": peak_rss_mib()}, result


def picks(miner, p):
    return [str(name) for name in miner.get_feature_names_out()[p:]]


@case
def default_search(n, p):
    from korvan import InteractionMiner

    X, y = planted(n, p)
    figures, miner = measured(lambda: InteractionMiner(n_jobs=2).fit(X, y))
    return {**figures, "picks": picks(miner, p), "candidates": miner.n_candidates_}


@case
def native_products(n, p):
    from korvan import InteractionMiner

    X, y = planted(n, p)
    figures, _ = measured(lambda: InteractionMiner(n_jobs=2, rank_by="r2", score_all=False).fit(X, y))
    return figures


@case
def numpy_peer(n, p):
    """The first round as a strong numpy user writes it: per pair, all variants at once."""
    import numpy as np

    X, y = planted(n, p)

    def screen():
        rows = np.linspace(0, n - 1, min(n, 20_000)).astype(np.int64)
        Xs, ys = X[rows], y[rows]
        design = np.column_stack([np.ones(len(rows)), Xs])
        residual = ys - design @ np.linalg.lstsq(design, ys, rcond=None)[0]
        residual -= residual.mean()
        sample = np.linspace(0, len(rows) - 1, min(len(rows), 1024)).astype(np.int64)
        operators = [lambda x: x, lambda x: np.sign(x) * np.log1p(np.abs(x)),
                     lambda x: np.sign(x) * np.sqrt(np.abs(x)), np.square]
        operands = np.stack([[op(Xs[:, j]) for op in operators] for j in range(p)])  # p x ops x rows
        centred = operands - operands.mean(axis=2, keepdims=True)
        best = []
        for a in range(p):
            for b in range(a + 1, p):
                products = (centred[a][:, None, :] * centred[b][None, :, :]).reshape(-1, len(rows))
                sums = (operands[a][:, None, :] + operands[b][None, :, :]).reshape(-1, len(rows))
                differences = (operands[a][:, None, :] - operands[b][None, :, :]).reshape(-1, len(rows))
                variants = np.concatenate([products, sums, differences]).T
                lower, upper = np.percentile(variants[sample], [0.5, 99.5], axis=0)
                variants = np.clip(variants, lower, upper)
                variants -= variants.mean(axis=0)
                r2 = (variants.T @ residual) ** 2 / ((variants**2).sum(axis=0) * (residual @ residual))
                best.append(float(np.nanmax(r2)))
        return best

    figures, _ = measured(screen)
    return figures


@case
def dask_cluster(n, p):
    from dask.distributed import Client, LocalCluster

    from korvan import InteractionMiner

    X, y = planted(n, p)
    alone, one = measured(lambda: InteractionMiner(n_jobs=1).fit(X, y))
    with LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=None) as cluster, Client(cluster) as client:
        InteractionMiner(client=client, max_candidates=1000).fit(X, y)  # workers warmed up
        spread, two = measured(lambda: InteractionMiner(client=client).fit(X, y))
    return {"one process wall": alone["wall"], "two workers wall": spread["wall"],
            "same picks": picks(one, p) == picks(two, p) and one.candidates_.equals(two.candidates_)}


@case
def screen_candidates(n, p):
    """Seconds of one thread's screen of every pair's candidates, best of three."""
    import numpy as np

    import korvan_core as kc

    X, y = planted(n, p)
    flags = kc.operand_facts(X, np.zeros(0, np.int64))[1]
    screen = kc.DerivedScreen(X, y - y.mean(), flags)
    units = np.array([[a, b, -1] for a in range(p) for b in range(a + 1, p)])
    runs = []
    for _ in range(3):
        start = time.perf_counter()
        scored = screen.score(units, 0, 10**12, 100)[3]
        runs.append(time.perf_counter() - start)
    return {"seconds": min(runs), "candidates": scored}


def screen_figures(out):
    """The screen's cost per candidate at two sample sizes, and its fixed and per-row parts."""
    p, rows = 60, (3355, 20_000)
    out.say(f"the screen, one thread: every pair of {p} columns and its variants")
    micro = {}
    for n in rows:
        figures = run_case("screen_candidates", n, p)
        micro[n] = figures["seconds"] / figures["candidates"] * 1e6
        out.record(f"screen of {figures['candidates']:,} candidates x {n:,} rows",
                   text=f"{figures['seconds']:.3f} s, {micro[n]:.2f} us per candidate", **figures,
                   us_per_candidate=micro[n])
    per_row = (micro[rows[1]] - micro[rows[0]]) / (rows[1] - rows[0])
    fixed = micro[rows[0]] - per_row * rows[0]
    out.record("screen cost per candidate", text=f"fixed {fixed:.2f} us + {per_row * 1e3:.3f} ns per row",
               fixed_us=fixed, per_row_ns=per_row * 1e3)


# Every process, the peer's BLAS included, gets the two threads the search is given.
THREADS = {name: "2" for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")}


class Output:
    """Text lines as the cases end, or (--json) one JSON document of every record at the end."""

    def __init__(self, title):
        self.title, self.records = title, []
        self.say(title)

    def say(self, text):
        if not AS_JSON:
            print(text, flush=True)

    def record(self, label, text, **figures):
        self.records.append({"label": label, **figures})
        self.say(f"  {label:<44}: {text}")

    def finish(self):
        if AS_JSON:
            print(json.dumps({"title": self.title, "records": self.records}, indent=1))


def run_case(name, n, p):
    """Runs a case in a child process and returns its figures."""
    done = subprocess.run([sys.executable, __file__, "--case", name, str(n), str(p)], capture_output=True,
                          text=True, cwd=os.path.dirname(os.path.abspath(__file__)), env={**os.environ, **THREADS})
    if done.returncode != 0:
        raise RuntimeError(f"{name} {n} x {p} failed:\n{done.stderr}")
    return json.loads(done.stdout.splitlines()[-1])


def interrupt_seconds(n, p):
    """Seconds from SIGINT, sent once the search runs, to the end of the process."""
    script = ("import numpy as np, sys\nfrom korvan import InteractionMiner\n"
              f"X = np.random.default_rng(0).standard_normal(({n}, {p}))\n"
              "print('ready', flush=True)\n"
              "try:\n    InteractionMiner(n_jobs=2).fit(X, X[:, 0] * X[:, 1])\nexcept KeyboardInterrupt:\n"
              "    print('interrupted', flush=True)\n")
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True,
                             env={**os.environ, **THREADS})
    assert child.stdout.readline().strip() == "ready"
    time.sleep(3.0)
    sent = time.perf_counter()
    child.send_signal(signal.SIGINT)
    last = child.stdout.readline().strip()
    child.wait()
    return time.perf_counter() - sent, last


def line(figures):
    return f"{figures['cpu']:7.2f} s CPU {figures['wall']:7.2f} s wall  peak RSS {figures['rss']:7,.0f} MiB"


def main():
    if sys.argv[1:2] == ["--case"]:
        name, n, p = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
        figures = CASES[name](n, p)
        print(json.dumps(figures))
        return
    quick = "--quick" in sys.argv
    big = 50_000 if quick else 1_000_000
    mid = 50_000 if quick else 200_000
    out = Output(f"bench_search: the default search; one run per case, each in its own process with two "
                 f"threads ({os.cpu_count()} processors, load average {os.getloadavg()[0]:.1f})")
    if "--screen" in sys.argv:
        screen_figures(out)
        out.finish()
        return
    out.say(f"{mid:,} x 50, y = x3*x17 + 0.5*x5 + noise")
    search = run_case("default_search", mid, 50)
    products = run_case("native_products", mid, 50)
    peer = run_case("numpy_peer", mid, 50)
    out.record("default search", text=line(search) + f"  picks {search['picks']} of {search['candidates']:,}",
               **search)
    out.record("native R² of all singles and products", text=line(products), **products)
    out.record("numpy peer of the first round", text=line(peer), **peer)
    out.record("search / native products, CPU", text=f"{search['cpu'] / products['cpu']:.2f}x",
               ratio=search["cpu"] / products["cpu"])
    out.record("numpy peer / search, CPU", text=f"{peer['cpu'] / search['cpu']:.1f}x", ratio=peer["cpu"] / search["cpu"])
    for p in (50, 20):
        figures = run_case("default_search", big, p)
        native = run_case("native_products", big, p)
        out.record(f"default search {big:,} x {p}", text=line(figures) + f"  picks {figures['picks']}", **figures)
        out.record(f"native R² of all products {big:,} x {p}", text=line(native), **native)
    dask = run_case("dask_cluster", mid, 50)
    out.record("Dask, two local workers vs one process",
               text=f"{dask['two workers wall']:.2f} s vs {dask['one process wall']:.2f} s wall, speed-up "
                    f"{dask['one process wall'] / dask['two workers wall']:.2f}x, same picks: {dask['same picks']}",
               **dask)
    seconds, last = interrupt_seconds(big, 50)
    out.record(f"Ctrl-C of a {big:,} x 50 search", text=f"ended {seconds:.2f} s after SIGINT ({last})",
               seconds=seconds)
    screen_figures(out)
    out.finish()


if __name__ == "__main__":
    main()
