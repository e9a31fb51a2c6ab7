"""Progress bars of the long steps on the standard error stream."""

from __future__ import annotations

import sys
from typing import Any


class Bar:
    """One bar per step (screening, picking, ...), each with its estimate of the time left."""

    def __init__(self) -> None:
        self._bar: Any = None

    def start(self, step: str, total: int, unit: str) -> None:
        from tqdm import tqdm

        self.close()
        self._bar = tqdm(total=total, desc=step, unit=unit, unit_scale=total >= 1000, file=sys.stderr, mininterval=0.5)

    def update(self, done: int) -> None:
        if self._bar is not None:
            self._bar.update(done)

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
            self._bar = None
