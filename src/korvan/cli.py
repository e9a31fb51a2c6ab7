"""The ``korvan`` command: ``korvan mine --data TABLE --target NAME ...``.

``mine`` takes a CSV or Parquet table with a header row and runs its steps in order:

1. load (``_load``): the target (the last column unless named), the rows with a target, the
   feature columns; string columns with a different value in every row are left out;
2. report (``_report``): the data quality of the raw columns by name, and what is done with each;
3. search: an :class:`~korvan.InteractionMiner`, through its public API;
4. rank (``_report``): the best candidates, one line per set of columns;
5. cross-validate (``_crossval``): a linear and a boosted model without and with the new columns;
6. write (``_outputs``, ``_plot``): the ranked candidates, the report and a heatmap of the
   pairwise scores, each file whole or not at all.

Only the standard library is imported before the arguments are read, so that ``--help``
answers at once; the rules of the options that set the miner's parameters are the miner's own
parameter constraints.
"""

from __future__ import annotations

import argparse
import importlib.util
import math
import signal
import sys
import time
from pathlib import Path
from typing import Any, NoReturn

from korvan import __version__, _rules
from korvan._errors import ClusterLost, UsageError, WriteFailed
from korvan._rules import DEFAULT_SEED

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
    def error(self, message: str) -> NoReturn:  # argparse would print the usage block too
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
    progress = report.add_mutually_exclusive_group()
    progress.add_argument("--progress", action="store_true",
                          help="draw the progress bar even when standard error is not a terminal")
    progress.add_argument("--no-progress", action="store_true",
                          help="hide the progress bar (default: drawn when standard error is a terminal)")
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
        n_samples, n_features = args.synthetic
        _load.check_synthetic_size(n_samples, n_features, _search.available_memory())
        data = _load.make_synthetic(n_samples, n_features, seed=args.seed, task=request.task)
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
    miner = miner_for(args, data, verbose=_progress_wanted(args))
    try:
        miner._check_search_size(len(data.y), len(keep))
    except _search.SearchTooLarge as exc:
        raise UsageError(f"{len(data.y)} rows x {exc}: give a smaller --max-arity or --exclude columns") from None
    client = connect(args.scheduler)
    created = _outputs.prepare_out(args.out)
    try:
        miner.set_params(client=client)
        from threadpoolctl import threadpool_limits

        # --threads bounds the linear algebra of the cross-validation too, not only the search.
        with threadpool_limits(_rules.threads(miner.n_jobs)):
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


def _progress_wanted(args: argparse.Namespace) -> bool:
    from korvan import _progress

    return _progress.wanted(args.progress, args.no_progress)


# Shares of the run's steps on its overall bar, as measured on tables of 400 to 300,000 rows (the
# cross-validation's on two threads and five folds: each fold searches again).
STEP_SHARES = {"preparing": 0.06, "screening": 0.14, "picking": 0.07, "learning": 0.03, "cross-validation": 0.70}
# Seconds of an estimated search from which the command says how long it will take.
LONG_SEARCH = 60
# A cross-validated gain below this is no gain: the folds' figures vary by as much.
NO_GAIN = 0.001


def run(args: argparse.Namespace, data: Any, quality: Any, keep: list[str], miner: Any) -> Any:
    """The search, its report and the files, once the input and the options have been checked."""
    from korvan import _progress

    print(f"Data: {data.description}")
    for notice in data.notices:
        print(notice)
    print()
    print("\n".join(quality.lines))
    data.features = data.features[keep]
    data.categorical = [name for name in data.categorical if name in keep]
    cross_validating = bool(args.folds) and miner.max_arity >= 2 and len(keep) >= 2
    shares = STEP_SHARES if cross_validating else {k: v for k, v in STEP_SHARES.items() if k != "cross-validation"}
    with _progress.overall(shares, show=miner.verbose):
        return report(args, data, quality, keep, miner, cross_validating)


def print_estimate(miner: Any, n_rows: int, n_features: int, args: argparse.Namespace) -> None:
    """Before a search long enough to wait for: how many candidates, and about how long."""
    estimate = miner._estimate(n_rows, n_features)
    if estimate.seconds < LONG_SEARCH:
        return
    minutes = estimate.seconds / 60
    bound = " (--budget or --max-candidates bound it)" if args.budget is None and args.max_candidates is None else ""
    print(f"\nThe search screens up to {estimate.candidates:,} candidates: about {minutes:,.0f} minute(s) on "
          f"{_rules.threads(miner.n_jobs)} thread(s){bound}, before the cross-validation.")


def report(args: argparse.Namespace, data: Any, quality: Any, keep: list[str], miner: Any,
           cross_validating: bool) -> Any:
    from korvan import _crossval, _outputs, _plot, _progress, _report

    if miner.rank_by == "gain":
        print_estimate(miner, len(data.y), len(keep), args)
    start = time.perf_counter()
    miner.fit(data.features, data.y)
    elapsed = time.perf_counter() - start
    _progress.make_room()
    out_names = list(miner.get_feature_names_out())
    names = out_names[:len(out_names) - len(miner.new_columns_)]
    fates = _report.column_fates(quality, data, miner)
    if fates:
        print("\n" + "\n".join(fates))
    threads = "every processor" if miner.n_jobs == -1 else f"{miner.n_jobs} thread(s)"
    candidates = miner.candidates_
    n_added = len(miner.new_columns_)
    combos = _report.positions(candidates)
    # The rows of the added columns: the first ones of a search by gain, the interactions of a ranking by R².
    added_rows = list(range(n_added)) if miner.rank_by == "gain" else [combos.index(c) for c in miner.interactions_]
    columns = _report.prepared_columns(miner)
    descriptions = [_report.describe(column.key, columns) for column in miner.new_columns_]
    # One figure per new column, wherever it is shown: the share of the target's variance it adds.
    adds = list(miner.gains_) if miner.rank_by == "gain" else [float("nan")] * n_added
    if miner.rank_by == "gain":
        print(f"\nSearched {miner.n_candidates_:,} candidates against the residual of the raw features in "
              f"{elapsed:.3f} s on {threads}.")
        if n_added:
            print(f"{n_added} new column(s) add a significant share of the target's variance; each adds, on the "
                  f"training rows,\nbeyond the raw features and the new columns above it:")
        else:
            print("No new column adds a significant share of the target's variance: none is added.")
    else:
        print(f"\nSearched {len(candidates)} combinations x 4 metrics in {elapsed:.3f} s on {threads}; "
              f"the {n_added} best by R² against the target are added:")
    width = max([len(name) for name in out_names[len(names):]], default=0)
    for name, gain, description in zip(out_names[len(names):], adds, descriptions):
        figure = "" if math.isnan(gain) else f"adds {gain:.4f}  "
        print(f"  {name:<{width}}  {figure}{description}")

    table = _report.record_top(candidates, combos, dict(zip(added_rows, adds)), args.top)
    multiclass = miner.target_type_ == "multiclass"
    _report.print_table(table, _report.legend(bool(miner.categorical_columns_), miner.classes_ is not None,
                                              multiclass and "class" in candidates, miner.rank_by == "gain"))
    if args.plan:
        _report.plan_batches(table, args.max_blocks)

    if cross_validating:
        plan = _crossval.plan(data, args.folds, args.seed)
        print()
        for note in plan.notes:
            print(note)
        if plan.folds:
            progress = _progress.Bar() if miner.verbose else None
            result = _crossval.cross_validate(data, miner_for(args, data, score_all=False, client=miner.client),
                                              plan, args.seed, _rules.threads(miner.n_jobs), progress)
            _progress.make_room()
            print_cross_validation(result, miner)
    if data.planted is not None:
        best = list(candidates["members"].iloc[0])
        found = sorted(best) == sorted(data.planted)
        print(f"\nPlanted interaction {data.planted}: {'found on top' if found else f'NOT on top (best {best})'}")

    writers = {"candidates.csv": _outputs.candidates_writer(candidates, dict(zip(added_rows, adds)),
                                                            dict(zip(added_rows, descriptions))),
               "quality_report.txt": _outputs.text_writer("\n".join(quality.lines) + "\n")}
    if miner.max_arity >= 2:
        picks = [combos[k] for k in added_rows]
        writers["pairwise_heatmap.png"] = lambda path: _plot.write_heatmap(candidates, combos, names, path, picks)
    _outputs.write_all(args.out, writers)
    print(f"\nWritten to {args.out.resolve()}: {', '.join(writers)}")
    return data


def print_cross_validation(result: Any, miner: Any) -> None:
    added = ("raw + new columns" if miner.n_interactions == "auto"
             else f"raw + up to {miner.n_interactions} new")
    fewest, most = min(result.new_columns), max(result.new_columns)
    per_fold = f"{fewest}" if fewest == most else f"{fewest} to {most}"
    print(f"{result.folds}-fold cross-validated {result.measure} on held-out rows; each fold's miner learns from "
          f"its training rows\nalone and adds {per_fold} new column(s):")
    width = max(len(score.model) for score in result.scores)
    print(f"  {'':<{width}}  {'raw features':>12}  {added:>17}  {'gain':>8}")
    for score in result.scores:
        figures = [score.raw, score.added]
        print(f"  {score.model:<{width}}  {number(score.raw):>12}  {number(score.added):>17}  "
              f"{number(score.gain, '+'):>8}")
        if any(math.isnan(value) for value in figures):
            print(f"  ({score.model}: the {result.measure} is not defined on these folds)")
    if most == 0:
        print("No fold's miner added a column: each model's two figures are those of the raw features.")
        return
    no_gain = [score.model.lower() for score in result.scores if not score.gain >= NO_GAIN]
    if no_gain:
        which = f"neither the {' nor the '.join(no_gain)}" if len(no_gain) > 1 else f"the {no_gain[0]}"
        print(f"The new columns improve {which} on held-out rows (a gain below {NO_GAIN}): what they add on the "
              f"training rows does not carry over to new rows for {'these models' if len(no_gain) > 1 else 'it'}.")


def number(value: float, sign: str = "") -> str:
    return "n/a" if math.isnan(value) else f"{value:{sign}.4f}"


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
