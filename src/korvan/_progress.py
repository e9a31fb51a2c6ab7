"""Progress bars of the long steps on the standard error stream."""

from __future__ import annotations

import sys
import threading
from typing import Any

# Seconds between redraws of an open bar that no update has redrawn: a long stretch of one step
# (encoding a wide table, say) still shows its time passing.
TICK = 1.0


class Bar:
    """One bar per step (screening, picking, ...), each with its estimate of the time left."""

    def __init__(self) -> None:
        self._bar: Any = None
        self._stop: threading.Event | None = None
        self._ticker: threading.Thread | None = None

    def start(self, step: str, total: int | None, unit: str) -> None:
        """total None: a step whose length is known only at its end, shown as a count."""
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
        if self._bar is not None:
            self._bar.update(done)

    def close(self) -> None:
        if self._bar is not None:
            self._stop.set()
            self._ticker.join()
            self._bar.close()
            self._bar = self._stop = self._ticker = None
