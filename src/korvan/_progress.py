"""Progress bars of the long steps on the standard error stream.

A bar per step (``Bar``), or inside ``overall(...)`` one bar across a run's steps, each step
given its share of the whole ahead, with the time left of the whole. tqdm is imported when a
bar is first drawn.
"""

from __future__ import annotations

import contextlib
import sys
import threading
from collections.abc import Iterator
from typing import Any

# Seconds between redraws of an open bar that no update has redrawn: a long stretch of one step
# (encoding a wide table, say) still shows its time passing.
TICK = 1.0


def wanted(force: bool, hide: bool) -> bool:
    """Whether a command draws bars: asked for, or by default when standard error is a terminal
    (a log file would fill with their redraws)."""
    if hide:
        return False
    return force or sys.stderr.isatty()


class Overall:
    """One bar across steps: a step's share of the bar is given ahead, the position within it
    from the step's own count. A step whose length is known only at its end (total None) moves
    the bar when it ends; a step not named holds the bar where it is."""

    def __init__(self, shares: dict[str, float]) -> None:
        total = sum(shares.values()) or 1.0
        self.shares = {step: share / total for step, share in shares.items()}
        self._lock = threading.Lock()
        self._bar: Any = None
        self._done = 0.0  # the shares of the steps ended
        self._step: str | None = None
        self._total: int | None = None
        self._count = 0
        self._stop = threading.Event()
        self._ticker: threading.Thread | None = None

    def open(self) -> None:
        from tqdm import tqdm

        self._bar = tqdm(total=1000, desc="starting", file=sys.stderr, smoothing=0, mininterval=0.5,
                         bar_format="{desc}: {percentage:3.0f}%|{bar}| {elapsed} elapsed, {remaining} left")
        self._ticker = threading.Thread(target=self._tick, daemon=True)
        self._ticker.start()

    def _tick(self) -> None:
        while not self._stop.wait(TICK):
            with self._lock:
                self._bar.refresh()

    def start(self, step: str, total: int | None, unit: str) -> None:
        with self._lock:
            self._end_step()
            self._step, self._total, self._count = step, total, 0
            self._bar.set_description_str(step, refresh=False)
            self._redraw()

    def update(self, done: int) -> None:
        with self._lock:
            self._count += done
            self._redraw()

    def close(self) -> None:
        """The end of the current step."""
        with self._lock:
            self._end_step()
            self._redraw()

    def clear(self) -> None:
        """Takes the bar off its line, for text of the run's own; the next redraw draws it below."""
        with self._lock:
            self._bar.clear()

    def finish(self) -> None:
        self._stop.set()
        if self._ticker is not None:
            self._ticker.join()
        with self._lock:
            self._bar.close()

    def _end_step(self) -> None:
        if self._step is not None:
            self._done += self.shares.get(self._step, 0.0)
        self._step, self._total, self._count = None, None, 0

    def _redraw(self) -> None:
        within = 0.0
        if self._step is not None and self._total:
            within = self.shares.get(self._step, 0.0) * min(1.0, self._count / self._total)
        position = round(1000 * min(1.0, self._done + within))
        # The bar's time left is its elapsed time over its share done: moved by positions, not by steps.
        self._bar.update(position - self._bar.n)
        if self._step is not None and self._total is None and self._count:
            self._bar.set_description_str(f"{self._step} ({self._count})", refresh=False)
        self._bar.refresh()


# The overall bar of the run under way, if any: the bars of its steps draw on it.
_current: Overall | None = None


@contextlib.contextmanager
def overall(shares: dict[str, float], show: bool = True) -> Iterator[Overall | None]:
    """One bar across the steps named (with their shares of the run) while the block runs."""
    global _current
    if not show:
        yield None
        return
    bar = Overall(shares)
    bar.open()
    _current = bar
    try:
        yield bar
    finally:
        _current = None
        bar.finish()


def make_room() -> None:
    """Before text on a terminal that the overall bar is drawn on: the bar leaves its line."""
    if _current is not None:
        _current.clear()


class Bar:
    """One bar per step (screening, picking, ...), each with its estimate of the time left; under
    an overall bar, a step of it."""

    def __init__(self) -> None:
        self._overall = _current
        self._bar: Any = None
        self._stop: threading.Event | None = None
        self._ticker: threading.Thread | None = None

    def start(self, step: str, total: int | None, unit: str) -> None:
        """total None: a step whose length is known only at its end, shown as a count."""
        if self._overall is not None:
            self._overall.start(step, total, unit)
            return
        from tqdm import tqdm

        self.close()
        self._bar = tqdm(total=total, desc=step, unit=unit, unit_scale=total is not None and total >= 1000,
                         file=sys.stderr, mininterval=0.5)
        self._stop = threading.Event()
        self._ticker = threading.Thread(target=self._tick, args=(self._bar, self._stop), daemon=True)
        self._ticker.start()

    @staticmethod
    def _tick(bar: Any, stop: threading.Event) -> None:
        while not stop.wait(TICK):
            bar.refresh()

    def update(self, done: int) -> None:
        if self._overall is not None:
            self._overall.update(done)
        elif self._bar is not None:
            self._bar.update(done)

    def close(self) -> None:
        if self._overall is not None:
            self._overall.close()
        elif self._bar is not None:
            assert self._stop is not None and self._ticker is not None  # started with the bar
            self._stop.set()
            self._ticker.join()
            self._bar.close()
            self._bar = self._stop = self._ticker = None
