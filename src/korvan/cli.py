"""The ``korvan`` command: ``korvan mine --data TABLE --target NAME ...``.

``mine`` takes a CSV or Parquet table with a header row and runs its steps in order:

1. load (``_load``): the target (the last column unless named), the rows with a target, the
   feature columns; string columns with a different value in every row are left out;
2. report (``_report``): the data quality of the raw columns by name, and what is done with each;
3. search: an :class:`~korvan.InteractionMiner`, through its public API;
4. rank (``_report``): the best candidates, one line per set of columns;
5. cross-validate (``_crossval``): a ridge regression without and with the new columns;
6. write (``_outputs``, ``_plot``): the ranked candidates, the report and a heatmap of the
   pairwise scores, each file whole or not at all.

Only the standard library is imported before the arguments are read, so that ``--help``
answers at once; the rules of the options that set the miner's parameters are the miner's own
parameter constraints.
"""

from __future__ import annotations

import argparse
import importlib.util
import signal
import sys
import time
from pathlib import Path
from typing import Any

from korvan import __version__
from korvan._errors import ClusterLost, UsageError, WriteFailed
from korvan._rules import DEFAULT_SEED, threads

# The modules of the mine extra, and the packages that provide them.
MINE_EXTRA = {"pandas": "pandas", "sklearn": "scikit-learn", "matplotlib": "matplotlib", "tqdm": "tqdm"}
# Options that set a parameter of InteractionMiner, and that parameter.
MINER_OPTIONS = {"interactions": "n_interactions", "max_arity": "max_arity", "mi_bins": "mi_bins",
                 "threads": "n_jobs", "seed": "random_state", "chunk": "chunk_size", "rank_by": "rank_by",
                 "max_candidates": "max_candidates", "budget": "budget", "task": "task",
                 "model": "model"}
# Seconds to reach a Dask scheduler and hear its greeting.
CONNECT_SECONDS = 10
EXIT_USAGE, EXIT_FAILED, EXIT_INTERRUPTED, EXIT_TERMINATED = 2, 1, 130, 128 + signal.SIGTERM


class OneLineParser(argparse.ArgumentParser):
    def error(self, message: str) -> None:  # argparse would print the usage block too
        raise UsageError(message)


class Terminated(BaseException):
    """SIGTERM, raised where the process is, like Ctrl-C's KeyboardInterrupt."""


def count_or_word(text: str) -> int | str:
    # A word is left for the option's rule to accept or name as wrong.
    return int(text) if text.lstrip("-").isdigit() else text


def directory(text: str) -> Path:
    # Path("") is the current folder, which an empty name never meant.
    if not text:
        raise argparse.ArgumentTypeError("an empty name is no directory")
    return Path(text)


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = OneLineParser(prog="korvan", description="Feature-interaction mining for tables.")
    parser.add_argument("--version", action="version", version=f"korvan {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND",
                                     parser_class=OneLineParser)
    mine = commands.add_parser(
        "mine", help="mine the feature interactions of a table",
        description="Find the new columns (products and other interactions of features) that add most to "
                    "a table's features in explaining its target, and check that a model gets better.")
    source = mine.add_argument_group("the table")
    source.add_argument("--data", type=Path, metavar="TABLE",
                        help="a CSV file with a header row, or a Parquet file (.parquet, .pq), one sample per row "
                             "(default: the diabetes data that ships with scikit-learn)")
    source.add_argument("--target", metavar="NAME", help="target column (default: the last column, announced)")
    source.add_argument("--task", help="what the target is: auto (labels, booleans and integers of at most 10 "
                                       "values are classes), regression or classification (default: auto)")
    source.add_argument("--exclude", nargs="+", default=[], metavar="NAME",
                        help="columns to leave out, such as identifiers")
    source.add_argument("--keep", nargs="+", default=[], metavar="NAME",
                        help="string columns to search although they hold a different value in every row "
                             "(left out by default)")
    source.add_argument("--categorical", nargs="+", metavar="NAME",
                        help="numeric columns to target-encode like the non-numeric ones "
                             "(default on the diabetes data: sex)")
    source.add_argument("--sep", metavar="CHAR",
                        help="field separator of a CSV table (default: sniffed among , ; tab |)")
    source.add_argument("--decimal", default=".", metavar="CHAR", help="decimal mark of a CSV table (default: .)")
    source.add_argument("--synthetic", nargs=2, type=int, metavar=("N_SAMPLES", "N_FEATURES"),
                        help="use a seeded synthetic data set with a planted pairwise interaction instead")
    source.add_argument("--sample", type=int, metavar="N",
                        help="search a seeded sample of N rows, for a quick first answer (default: every row)")
    search = mine.add_argument_group("the search (the options of InteractionMiner, with its defaults)")
    search.add_argument("--seed", type=int, default=DEFAULT_SEED,
                        help=f"seed of the sample, the synthetic data, the target encoding and the folds "
                             f"(default: {DEFAULT_SEED})")
    search.add_argument("--max-arity", type=int, help="largest combination size to score, 1 to 3 (default: 2)")
    search.add_argument("--rank-by", help="rank candidates by what they add beyond the raw features (gain: "
                                          "operators and interaction types too, only significant ones added) or by "
                                          "R² against the target (r2: products only) (default: gain)")
    search.add_argument("--model", help="the model the new columns are for: linear (a least-squares fit) or "
                                         "boosted (gradient-boosted trees) (default: linear)")
    search.add_argument("--budget", type=float, metavar="SECONDS",
                        help="stop drawing operator candidates after this many seconds (default: no limit)")
    search.add_argument("--max-candidates", type=int, metavar="N",
                        help="stop the search after this many candidates (default: all)")
    search.add_argument("--interactions", type=count_or_word, metavar="K",
                        help="most new columns to add, or auto: as many as lower the leave-one-out error, "
                             "5 with --rank-by r2 (default: auto)")
    search.add_argument("--threads", type=int, metavar="N", help="scoring threads (default: every processor)")
    search.add_argument("--chunk", type=int,
                        help="combinations per scoring call (default: up to 256, at least 8 chunks per thread)")
    search.add_argument("--mi-bins", type=int, help="requested mutual information bins (default: 96)")
    search.add_argument("--scheduler", metavar="ADDRESS",
                        help="screen the candidates on the Dask cluster of this scheduler (tcp://host:8786); "
                             "the picks are those of one machine")
    report = mine.add_argument_group("the report")
    report.add_argument("--top", type=int, default=20, help="candidates to print and plan (default: 20)")
    report.add_argument("--folds", type=int, default=5,
                        help="cross-validation folds; 0 skips the cross-validation (default: 5)")
    report.add_argument("--plan", action="store_true", help="print the GPU launch plan of the top candidates")
    report.add_argument("--max-blocks", type=int, default=96, help="GPU launch limit for --plan (default: 96)")
    report.add_argument("--out", type=directory, default=Path("out"), metavar="DIR",
                        help="where to write candidates.csv, quality_report.txt and pairwise_heatmap.png "
                             "(default: out)")
    report.add_argument("--no-progress", action="store_true", help="hide the progress bars")
    args = parser.parse_args(argv)
    if args.synthetic is not None and args.data is not None:
        parser.error("--synthetic and --data exclude each other")
    for name in ("sep", "decimal"):
        value = getattr(args, name)
        if value is not None and len(value) != 1:
            parser.error(f"--{name} must be one character")
    if args.out.exists() and not args.out.is_dir():
        parser.error(f"--out: {args.out} is not a directory")
    return args


def require_mine_extra() -> None:
    missing = [package for module, package in MINE_EXTRA.items() if importlib.util.find_spec(module) is None]
    if missing:
        raise UsageError(f"korvan mine needs {', '.join(missing)}: pip install \"korvan[mine]\"")


def command_constraints() -> dict[str, list[Any]]:
    """The rules of the options that are the command's own, in the estimators' form."""
    from numbers import Integral

    from korvan._sklearn import Interval, Options

    at_least_one = [Interval(Integral, 1, None, closed="left")]
    return {"top": at_least_one, "max_blocks": at_least_one, "sample": at_least_one,
            "folds": [Options(Integral, {0}), Interval(Integral, 2, None, closed="left")],
            "synthetic_samples": [Interval(Integral, 4, None, closed="left")],
            "synthetic_features": [Interval(Integral, 3, None, closed="left")]}


def check_options(args: argparse.Namespace) -> None:
    """Each option against its rule, before any work: the miner's parameter constraints for the
    options that set its parameters, the command's own for the others."""
    from korvan._sklearn import make_constraint

    from korvan.miner import InteractionMiner

    values = {name: getattr(args, name) for name in ("top", "max_blocks", "sample", "folds")}
    if args.synthetic is not None:
        values["synthetic_samples"], values["synthetic_features"] = args.synthetic
    rules = command_constraints()
    for option, parameter in MINER_OPTIONS.items():
        values[option] = getattr(args, option)
        rules[option] = InteractionMiner._parameter_constraints[parameter]
    for name, value in values.items():
        if value is None:
            continue  # not given: the default
        constraints = [make_constraint(rule) for rule in rules[name]]
        if not any(c.is_satisfied_by(value) for c in constraints):
            allowed = [str(c) for c in constraints if not getattr(c, "hidden", False) and str(c) != "None"]
            option = f"--synthetic N_{name.split('_')[1].upper()}" if name.startswith("synthetic") \
                else "--" + name.replace("_", "-")
            raise UsageError(f"{option} must be {' or '.join(allowed)}, got {value!r}")


def miner_for(args: argparse.Namespace, data: Any, **settings: Any) -> Any:
    """An InteractionMiner with the options given; the others keep the estimator's defaults,
    except the threads (every processor)."""
    from korvan.miner import InteractionMiner

    given = {parameter: getattr(args, option) for option, parameter in MINER_OPTIONS.items()
             if getattr(args, option) is not None}
    given.setdefault("n_jobs", -1)
    return InteractionMiner(categorical=data.categorical, **{**given, **settings})


def load(args: argparse.Namespace) -> Any:
    from korvan import _load, _search

    request = _load.Request(args.target, args.exclude, args.categorical or [], args.keep, args.task or "auto")
    if args.synthetic is not None:
        _load.check_synthetic_size(*args.synthetic, _search.available_memory())
        data = _load.make_synthetic(*args.synthetic, seed=args.seed)
    elif args.data is not None:
        data = _load.load_table(args.data, request, args.sep, args.decimal)
    else:
        data = _load.load_diabetes(request, args.categorical is not None)
    if args.sample is not None:
        _load.sample_rows(data, args.sample, args.seed)
    if args.folds and len(data.y) < args.folds:
        raise UsageError(f"{len(data.y)} rows with a target are too few for {args.folds}-fold cross-validation")
    return data


def mine(args: argparse.Namespace) -> Any:
    require_mine_extra()
    check_options(args)
    from korvan import _outputs, _report, _search

    data = load(args)
    quality = _report.analyse_quality(data)
    keep = [name for name in data.features.columns if name not in quality.empty]
    if not keep:
        raise UsageError("every feature is constant or all missing: nothing to search")
    miner = miner_for(args, data, verbose=not args.no_progress)
    try:
        miner._check_search_size(len(keep))
    except _search.SearchTooLarge as exc:
        raise UsageError(f"{len(data.y)} rows x {exc}: give a smaller --max-arity or --exclude columns") from None
    client = connect(args.scheduler)
    created = _outputs.prepare_out(args.out)
    try:
        miner.set_params(client=client)
        from threadpoolctl import threadpool_limits

        # --threads bounds the linear algebra of the cross-validation too, not only the search.
        with threadpool_limits(threads(miner.n_jobs)):
            return run(args, data, quality, keep, miner)
    except BaseException:
        if created:
            _outputs.remove_if_empty(args.out)
        raise
    finally:
        if client is not None:
            client.close()


def connect(address: str | None) -> Any:
    """A client of the Dask scheduler at address (None: none), or within CONNECT_SECONDS a
    UsageError saying why not: an address that is none, nothing answering there, or an answer
    that is no scheduler's."""
    if address is None:
        return None
    try:
        from dask.distributed import Client
        from distributed.comm.addressing import get_address_host_port
    except ImportError:
        raise UsageError('--scheduler needs Dask\'s distributed scheduler: pip install "dask[distributed]"') from None
    try:
        _, port = get_address_host_port(address)
        if not 0 < port < 65536:
            raise ValueError(f"port {port} is not among 1 to 65535")
    except ValueError as exc:
        raise UsageError(f"--scheduler: {address!r} is not the address of a Dask scheduler (tcp://host:port): "
                         f"{exc}") from None
    import threading

    outcome: dict[str, Any] = {}
    settled = threading.Lock()

    def attempt() -> None:
        try:
            # Reaching the address takes at most 4/5 of the time, so that nothing listening there
            # is told apart from a listener that stays silent.
            client = Client(address, timeout=0.8 * CONNECT_SECONDS)
        except Exception as exc:  # whatever decoding a reply that is no scheduler's raises, MemoryError too
            outcome["error"] = exc
            return
        with settled:
            given_up = "given up" in outcome
            if not given_up:
                outcome["client"] = client
        if given_up:
            client.close()

    # Dask's timeout bounds reaching the address, not the greeting after it, which a listener
    # that never speaks withholds for ever: the attempt runs apart and is waited on for a bounded
    # time. One given up ends when its listener closes, closing any client it still makes.
    thread = threading.Thread(target=attempt, name="korvan-connect", daemon=True)
    thread.start()
    try:
        thread.join(CONNECT_SECONDS)
    finally:
        with settled:
            outcome["given up"] = True
    if "client" in outcome:
        return outcome["client"]
    error = outcome.get("error")
    if error is None:
        raise UsageError(f"--scheduler: no answer from a Dask scheduler at {address} within {CONNECT_SECONDS} s")
    reason = (str(error).strip().splitlines() or [type(error).__name__])[0]
    if isinstance(error, (OSError, TimeoutError)):
        raise UsageError(f"--scheduler: cannot reach the Dask scheduler at {address}: {reason}")
    raise UsageError(f"--scheduler: what answers at {address} is no Dask scheduler (its reply reads as: {reason})")


def run(args: argparse.Namespace, data: Any, quality: Any, keep: list[str], miner: Any) -> Any:
    """The search, its report and the files, once the input and the options have been checked."""
    from korvan import _crossval, _outputs, _plot, _report

    print(f"Data: {data.description}")
    for notice in data.notices:
        print(notice)
    print()
    print("\n".join(quality.lines))
    data.features = data.features[keep]
    data.categorical = [name for name in data.categorical if name in keep]

    start = time.perf_counter()
    miner.fit(data.features, data.y)
    elapsed = time.perf_counter() - start
    out_names = list(miner.get_feature_names_out())
    names = out_names[:len(out_names) - len(miner.new_columns_)]
    fates = _report.column_fates(quality, data, miner)
    if fates:
        print("\n" + "\n".join(fates))
    threads = "every processor" if miner.n_jobs == -1 else f"{miner.n_jobs} thread(s)"
    candidates = miner.candidates_
    if miner.rank_by == "gain":
        added = ", ".join(f"{name} adds {gain:.4f}" for name, gain in zip(out_names[len(names):], miner.gains_))
        print(f"\nSearched {miner.n_candidates_:,} candidates against the residual of the raw features in {elapsed:.3f} s "
              f"on {threads}; {len(miner.new_columns_)} new column(s) add a significant share of the "
              f"target's variance: {added or 'none'}.")
    else:
        print(f"\nSearched {len(candidates)} combinations x 4 metrics in {elapsed:.3f} s on {threads}.")

    combos = _report.positions(candidates)
    table = _report.record_top(candidates, combos, len(miner.new_columns_), args.top)
    _report.print_table(table)
    if args.plan:
        _report.plan_batches(table, args.max_blocks)

    if args.folds and miner.max_arity >= 2 and len(keep) >= 2:
        score = _crossval.cross_validate(
            data, miner_for(args, data, n_interactions=0),
            miner_for(args, data, score_all=False, client=miner.client),
            args.folds, args.seed, not args.no_progress)
        print(f"\n{score.model}, {args.folds}-fold cross-validated {score.name} on held-out rows:")
        gain = score.added - score.raw if score.higher_is_better else score.raw - score.added
        added = ("raw + new columns" if miner.n_interactions == "auto"
                 else f"raw + up to {miner.n_interactions} new columns")
        rows = [("raw features", f"{score.raw:.4f}"), (added, f"{score.added:.4f}"), ("gain", f"{gain:+.4f}")]
        width = max(len(label) for label, _ in rows) + 1
        for label, value in rows:
            print(f"  {label + ':':<{width}} {value}")
    if data.planted is not None:
        best = list(candidates["members"].iloc[0])
        found = sorted(best) == sorted(data.planted)
        print(f"\nPlanted interaction {data.planted}: {'found on top' if found else f'NOT on top (best {best})'}")

    writers = {"candidates.csv": _outputs.candidates_writer(candidates),
               "quality_report.txt": _outputs.text_writer("\n".join(quality.lines) + "\n")}
    if miner.max_arity >= 2:
        writers["pairwise_heatmap.png"] = lambda path: _plot.write_heatmap(candidates, combos, names, path)
    _outputs.write_all(args.out, writers)
    print(f"\nWritten to {args.out.resolve()}: {', '.join(writers)}")
    return data


def raise_terminated(signum: int, frame: Any) -> None:
    raise Terminated


def main(argv: list[str] | None = None) -> int:
    previous = signal.signal(signal.SIGTERM, raise_terminated)
    try:
        args = parse_args(argv)
        mine(args)
    except UsageError as exc:
        return fail(f"error: {exc}", EXIT_USAGE)
    except (WriteFailed, ClusterLost) as exc:
        return fail(f"error: {exc}", EXIT_FAILED)
    except MemoryError as exc:
        return fail(f"error: {exc or 'out of memory'}", EXIT_FAILED)
    except KeyboardInterrupt:
        return fail("interrupted", EXIT_INTERRUPTED)
    except Terminated:
        return fail("terminated", EXIT_TERMINATED)
    finally:
        signal.signal(signal.SIGTERM, previous)
    return 0


def fail(message: str, code: int) -> int:
    sys.stdout.flush()
    print(f"korvan: {message}", file=sys.stderr)
    return code
