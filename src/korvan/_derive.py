"""The search for new columns that add to the prepared features.

Every candidate (a column under an operator, a pair of columns under operators joined by an
interaction type, a product of three centred columns) is built and scored natively against the
residual of the prepared features, on a sample of rows and in chunks that keep only the best;
the best form a shortlist that is picked greedily (see _gain). The native core builds the picked
columns in fit and transform alike.
"""

from __future__ import annotations

import math
import time
import uuid
from collections import deque
from collections.abc import Callable, Iterator, Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, replace
from typing import Any, Protocol

import numpy as np

from korvan import _gain, _groups, _native
from korvan._errors import ClusterLost
from korvan._operators import Recipe

# Candidates of the first round that reach the greedy picking: enough that near-copies of one
# strong candidate do not crowd out the next best idea.
SHORTLIST = 128
# Rows on which the picks are made (evenly spaced through a larger table): the evidence of a
# pick on this many rows is ample, and the picking then costs the same on a million rows.
PICK_ROWS = 20_000
# Rows of those on which the first round screens every candidate, fewer when the operands of
# every column would exceed SCREEN_VALUES doubles.
SCREEN_ROWS = 20_000
SCREEN_VALUES = 2**24
# Work of one native call of the first round, in candidate-rows: about 20 ms.
CHUNK_WORK = 2**25
# What the screen costs here (bench_search.py --screen, one thread): a fixed part per candidate
# and a part per candidate-row. Only an estimate told to the user, never a limit.
SECONDS_PER_CANDIDATE = 3e-6
SECONDS_PER_CANDIDATE_ROW = 0.4e-9
# Rows of the derived columns built per native call.
BUILD_ROWS = 65_536
# Candidates of one unit at most: a column under 4 operators, a pair under 5 x 5 operators and 5
# interaction types, a triple's product.
CANDIDATES_PER_UNIT = (4, 125, 1)


@dataclass(frozen=True)
class NewColumn:
    """A new column as fitted on the training rows: its key, the training means that centre a
    product's factors, and its bounds."""

    key: Recipe
    centres: tuple[float, ...]  # one per operand slot of the key
    lower: float
    upper: float
    fill: float

    @property
    def members(self) -> tuple[int, ...]:
        return self.key.members

    @property
    def kind(self) -> str:
        return self.key.kind

    def name(self, names: list[str]) -> str:
        return self.key.name(names)


def learned(X: np.ndarray, keys: Sequence[Recipe]) -> list[NewColumn]:
    """The keys as new columns, their centres and bounds learned on X's rows."""
    if not keys:
        return []
    centres = _native.learn_centres(X, keys)
    bounds = _native.learn_bounds(_native.derived_columns(X, keys, centres))
    return [NewColumn(key, tuple(map(float, c)), *map(float, b)) for key, c, b in zip(keys, centres, bounds)]


def fitted(X: np.ndarray, keys: Sequence[Recipe]) -> tuple[list[NewColumn], np.ndarray]:
    """The keys as new columns learned on X's rows, and their bounded columns over those rows
    (rows x keys)."""
    new = learned(X, keys)
    return new, build(X, new)


def build(X: np.ndarray, columns: Sequence[NewColumn | _groups.NewGroupColumn],
          groups: _groups.GroupRows | None = None, training: bool = False,
          out: np.ndarray | None = None) -> np.ndarray:
    """The new columns over X's rows (rows x columns), into `out` if given: derived ones within
    their training bounds, group ones from the rows' category codes (training: cross-fitted)."""
    out = np.empty((len(X), len(columns))) if out is None else out
    derived = [k for k, c in enumerate(columns) if isinstance(c, NewColumn)]
    grouped = [k for k, c in enumerate(columns) if not isinstance(c, NewColumn)]
    if derived:
        picked = [c for c in columns if isinstance(c, NewColumn)]
        # Only the operands, and a block of rows at a time: a column's value is its row's alone.
        operands = sorted({j for c in picked for j in c.members})
        at = {j: k for k, j in enumerate(operands)}
        keys = [replace(c.key, a=at[c.key.a], b=None if c.key.b is None else at[c.key.b],
                        c=None if c.key.c is None else at[c.key.c]) for c in picked]
        centres = np.array([c.centres for c in picked])
        bounds = np.array([(c.lower, c.upper, c.fill) for c in picked])
        for start in range(0, len(X), BUILD_ROWS):
            rows = slice(start, start + BUILD_ROWS)
            out[rows, derived] = _native.derived_columns(X[rows][:, operands], keys, centres, bounds)
    if grouped:
        assert groups is not None  # given whenever a group column is
        out[:, grouped] = _groups.build(groups, X, [c for c in columns if not isinstance(c, NewColumn)], training)
    return out


def screened_row_count(pick_rows: int, n_features: int) -> int:
    """Rows of the picking rows that the screen scores every candidate on: fewer on a wide table,
    so that the operands of every column stay within SCREEN_VALUES doubles."""
    return min(pick_rows, SCREEN_ROWS, max(1024, SCREEN_VALUES // (5 * max(n_features, 1))))


@dataclass(frozen=True)
class Estimate:
    """What a search of a table is expected to cost before it starts."""

    candidates: int  # at most: an operator that a column's values refuse is not a candidate
    seconds: float  # of the screen, on the threads given
    bytes: int  # held beside the input: the prepared columns, the picking rows' fit, the shortlist


def estimate(n_rows: int, n_features: int, max_arity: int, threads: int) -> Estimate:
    candidates = sum(units * per for units, per in zip(unit_counts(n_features, max_arity), CANDIDATES_PER_UNIT))
    rows = screened_row_count(min(n_rows, PICK_ROWS), n_features)
    seconds = candidates * (SECONDS_PER_CANDIDATE + rows * SECONDS_PER_CANDIDATE_ROW) / max(threads, 1)
    pick = min(n_rows, PICK_ROWS)
    # The residual fit holds the scaled design, its decomposition and the basis: four copies.
    doubles = n_rows * n_features + 4 * pick * (n_features + 1) + 3 * pick * (SHORTLIST + _groups.GROUP_SHORTLIST)
    return Estimate(candidates, seconds, 8 * (doubles + SCREEN_VALUES))


def evenly(n: int, count: int) -> np.ndarray:
    """count row positions evenly spaced through n rows (all of them when count >= n)."""
    if count >= n:
        return np.arange(n)
    return np.linspace(0, n - 1, count).astype(np.int64)


# ---- the space of units, walked evenly ----

def unit_counts(p: int, max_arity: int) -> list[int]:
    """Units of each kind: columns alone, pairs, triples."""
    return [p, math.comb(p, 2) if max_arity >= 2 else 0, math.comb(p, 3) if max_arity >= 3 else 0]


def spread_stride(total: int) -> int:
    """A step coprime with total near total / golden ratio: position t of the walk is
    t * step mod total, so that every prefix of the walk is spread evenly over the space."""
    step = max(1, round(total * 0.6180339887498949))
    while math.gcd(step, total) != 1:
        step += 1
    return step % total if total > 1 else 0


def unrank(kind: int, ranks: np.ndarray) -> np.ndarray:
    """Units of ranks in the colexicographic order of their kind, as (a, b, c) rows (-1: none)."""
    units = np.full((len(ranks), 3), -1, dtype=np.int64)
    rest = ranks.astype(np.int64)
    if kind == 0:
        units[:, 0] = rest
        return units
    if kind == 2:
        c = np.floor(np.cbrt(6.0 * rest.astype(np.float64))).astype(np.int64) + 1
        c = _settle(c, rest, lambda v: v * (v - 1) * (v - 2) // 6)
        units[:, 2] = c
        rest = rest - c * (c - 1) * (c - 2) // 6
    b = np.floor(np.sqrt(2.0 * rest.astype(np.float64))).astype(np.int64) + 1
    b = _settle(b, rest, lambda v: v * (v - 1) // 2)
    units[:, 1] = b
    units[:, 0] = rest - b * (b - 1) // 2
    return units


def _settle(guess: np.ndarray, rank: np.ndarray, binomial: Callable[[np.ndarray], np.ndarray]) -> np.ndarray:
    """The largest v with binomial(v) <= rank, from a guess off by a few."""
    v = guess.copy()
    for _ in range(4):
        v = np.where(binomial(v) > rank, v - 1, v)
        v = np.where(binomial(v + 1) <= rank, v + 1, v)
    return v


def unit_blocks(p: int, max_arity: int, rows: int) -> Iterator[tuple[int, np.ndarray]]:
    """Blocks of units, columns alone first, then pairs, then triples, each kind walked evenly;
    a block holds about CHUNK_WORK candidate-rows."""
    for kind, total in enumerate(unit_counts(p, max_arity)):
        if total == 0:
            continue
        per_block = max(1, CHUNK_WORK // max(rows, 1) // CANDIDATES_PER_UNIT[kind])
        step = spread_stride(total)
        for start in range(0, total, per_block):
            length = min(per_block, total - start)
            ranks = ((start * step) % total + step * np.arange(length, dtype=np.int64)) % total
            yield kind, unrank(kind, ranks)


def estimated_candidates(screen: _native.Screen, p: int, max_arity: int) -> int:
    """The candidates of the whole space, from the counts of up to 4,096 evenly spread units per kind."""
    total = 0
    for kind, units in enumerate(unit_counts(p, max_arity)):
        if units:
            sample = unrank(kind, evenly(units, 4096))
            total += round(float(screen.candidate_counts(sample).mean()) * units)
    return total


# ---- the first round ----

@dataclass
class Screened:
    keys: list[Recipe]  # best first
    scores: np.ndarray  # R² against the residual on the screened rows
    n_searched: int


class Progress(Protocol):
    """What a long step reports: a total that may be refined (None: not known), and work done."""

    def start(self, step: str, total: int | None, unit: str) -> None: ...

    def update(self, done: int) -> None: ...

    def close(self) -> None: ...


class Silent:
    """The Progress of a search that shows none."""

    def start(self, step: str, total: int | None, unit: str) -> None:
        pass

    def update(self, done: int) -> None:
        pass

    def close(self) -> None:
        pass


# Screens built on a worker of a cluster, kept for the next chunk of the same search.
_WORKER_SCREENS: dict[str, _native.Screen] = {}


def _score_on_worker(token: str, X: np.ndarray, residual: np.ndarray, flags: np.ndarray, hessians: np.ndarray | None,
                     units: np.ndarray, first: int, wanted: int,
                     keep: int) -> tuple[np.ndarray, np.ndarray, np.ndarray, int]:
    screen = _WORKER_SCREENS.get(token)
    if screen is None:
        _WORKER_SCREENS.clear()
        screen = _WORKER_SCREENS[token] = _native.Screen(X, residual, flags, hessians)
    return screen.score(units, first, wanted, keep)


def screen_candidates(X: np.ndarray, residual: np.ndarray, flags: np.ndarray, max_arity: int, limit: int,
                      deadline: float, threads: int, progress: Progress, client: Any = None,
                      hessians: np.ndarray | None = None) -> Screened:
    """Scores every candidate (up to limit, until the deadline) on X's rows against the residual,
    keeping the SHORTLIST best. On a Dask client the chunks run on its workers, the rows sent once.
    Given hessians, the residual is the gradients of a boosted model's loss (see _native.Screen)."""
    screen = _native.Screen(X, residual, flags, hessians)
    p = X.shape[1]
    progress.start("screening", min(limit, estimated_candidates(screen, p, max_arity)), "candidate")
    lost: tuple[type[BaseException], ...] = ()  # what a cluster that lost its workers raises
    if client is not None:
        from distributed.client import FutureCancelledError
        from distributed.comm import CommClosedError
        from distributed.scheduler import KilledWorker

        lost = (FutureCancelledError, KilledWorker, CommClosedError, TimeoutError)
        workers = len(client.scheduler_info().get("workers", {}))
        if workers == 0:  # the scatter would wait for one for half a minute
            raise ClusterLost("the Dask cluster has no workers to screen the candidates on")
        token = uuid.uuid4().hex
        try:
            data = client.scatter([X, residual, flags, hessians], broadcast=True)
        except lost as exc:
            raise ClusterLost(f"the Dask cluster lost its workers before the screening: {exc}") from exc

        def submit(units: np.ndarray, first: int, wanted: int) -> Any:
            return client.submit(_score_on_worker, token, *data, units, first, wanted, SHORTLIST, pure=False)
        in_flight = 4 * workers
        pool = None
    else:
        pool = ThreadPoolExecutor(max_workers=threads)

        def submit(units: np.ndarray, first: int, wanted: int) -> Any:
            return pool.submit(screen.score, units, first, wanted, SHORTLIST)
        in_flight = 2 * threads
    kept = (np.empty((0, _native.KEY_FIELDS), dtype=np.int64), np.empty(0), np.empty(0, dtype=np.int64))
    searched = 0
    futures: deque[Any] = deque()

    def collect() -> None:
        nonlocal kept, searched
        keys, scores, ordinals, scored = futures.popleft().result()
        searched += scored
        progress.update(scored)
        keys, scores, ordinals = (np.concatenate([kept[0], keys]), np.concatenate([kept[1], scores]),
                                  np.concatenate([kept[2], ordinals]))
        best = np.lexsort((ordinals, -scores))[:SHORTLIST]
        kept = (keys[best], scores[best], ordinals[best])

    try:
        submitted = 0
        for _, units in unit_blocks(p, max_arity, X.shape[0]):
            # The first block is always searched: a spent budget still gives the columns under operators.
            if submitted >= limit or (submitted and time.perf_counter() > deadline):
                break
            wanted = int(min(screen.candidate_counts(units).sum(), limit - submitted))
            if wanted == 0:
                continue
            futures.append(submit(units, submitted, wanted))
            submitted += wanted
            while len(futures) >= in_flight:
                collect()
        while futures:
            collect()
    except lost as exc:
        # The rows scattered to the workers went with them: the screening cannot go on.
        raise ClusterLost(f"the Dask cluster lost its workers during the screening ({type(exc).__name__}: "
                          f"{exc})") from exc
    finally:
        for future in futures:
            future.cancel()
        if pool is not None:
            pool.shutdown(wait=True, cancel_futures=True)
        progress.close()
    return Screened(_native.recipes(kept[0]), kept[1], searched)


# ---- the search ----

@dataclass
class Found:
    columns: list[NewColumn | _groups.NewGroupColumn]  # the picks, in pick order
    gains: list[float]  # share of the target's variance each pick adds on the picking rows
    keys: list[Recipe | _groups.GroupKey]  # the shortlist, picks first, then derived, then group ones by first score
    scores: np.ndarray  # R² of each against the residual of the prepared features
    sample_rows: np.ndarray  # positions of the rows of sample_columns
    sample_columns: np.ndarray  # bounded columns of the keys on the sample rows
    n_searched: int


def search(X: np.ndarray, y: np.ndarray, flags: np.ndarray, max_arity: int, k: int, threads: int,
           max_candidates: int | None = None, budget: float | None = None, progress: Progress | None = None,
           client: Any = None, groups: tuple[_groups.GroupRows, list[_groups.GroupKey]] | None = None) -> Found:
    """Scores every candidate against the residual of the prepared features and picks up to k
    greedily. y is one target (n,) or several residuals to explain together (n, K), such as the
    one-vs-rest indicators of a target's classes. groups: the training rows' category codes and
    the group candidates, screened beside the derived ones."""
    deadline = time.perf_counter() + budget if budget is not None else math.inf
    limit = max_candidates if max_candidates is not None else np.iinfo(np.int64).max
    progress = progress or Silent()
    pick_rows = evenly(len(X), PICK_ROWS)
    X_pick = X[pick_rows]
    fit = _gain.ResidualFit(X_pick, y[pick_rows])
    screen_rows = evenly(len(pick_rows), screened_row_count(len(pick_rows), X.shape[1]))
    screened = screen_candidates(X_pick[screen_rows], fit.residual[screen_rows], flags, max_arity, limit, deadline,
                                 threads, progress, client)

    keys: list[Any] = list(screened.keys)
    _, columns = fitted(X_pick, keys)
    scores, n_searched = screened.scores, screened.n_searched
    # The group candidates count in max_candidates and budget too, spread over their kinds.
    remaining = 0 if time.perf_counter() > deadline else limit - n_searched
    if groups is not None and groups[1] and remaining > 0:
        rows, group_keys = groups
        group_keys = [group_keys[i] for i in evenly(len(group_keys), remaining)]
        found = _groups.screen(rows.take(pick_rows), X_pick, fit.residual, group_keys, threads)
        keys += found.keys
        columns = np.hstack([columns, found.columns])
        scores = np.concatenate([scores, found.scores])
        n_searched += len(group_keys)
    picks = _gain.greedy(fit, columns, k, n_searched, progress)
    return finished(X, keys, scores, columns, [p.index for p in picks], [p.gain for p in picks], pick_rows,
                    screen_rows, groups, n_searched, progress)


def finished(X: np.ndarray, keys: list[Any], scores: np.ndarray, columns: np.ndarray, picks: list[int],
             gains: list[float], pick_rows: np.ndarray, screen_rows: np.ndarray,
             groups: tuple[_groups.GroupRows, list[_groups.GroupKey]] | None, n_searched: int,
             progress: Progress) -> Found:
    """The search's result: the picks (positions in keys) learned on every row of X, the shortlist
    ranked picks first, and its columns on the screened rows (of the picking rows)."""
    picked = [keys[p] for p in picks]
    ranked = list(picks) + sorted(set(range(len(keys))).difference(picks))
    derived_picks = [key for key in picked if isinstance(key, Recipe)]
    group_picks = [key for key in picked if not isinstance(key, Recipe)]
    # Learning the picks on every row of a large table takes seconds of its own.
    progress.start("learning", len(picked), "column")
    try:
        built: dict[Any, NewColumn | _groups.NewGroupColumn] = dict(zip(derived_picks, learned(X, derived_picks)))
        progress.update(len(derived_picks))
        if group_picks:
            assert groups is not None  # the group picks come from its keys
            built.update(zip(group_picks, _groups.fitted(groups[0], X, group_picks)))
            progress.update(len(group_picks))
    finally:
        progress.close()
    return Found([built[key] for key in picked], gains,
                 [keys[i] for i in ranked], scores[ranked], pick_rows[screen_rows], columns[screen_rows][:, ranked],
                 n_searched)
