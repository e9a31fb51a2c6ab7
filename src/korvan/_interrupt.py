"""Long library calls that Ctrl-C and SIGTERM can still end.

Python runs a signal's handler on the main thread between its own steps, so a single long
call into a library (a singular value decomposition of a wide table) holds the signal until it
returns. Run on a worker thread while the main thread waits in short slices, the call leaves
the main thread free to raise KeyboardInterrupt (or the command's SIGTERM) at once; the worker,
a daemon, finishes unseen or ends with the process.
"""

from __future__ import annotations

import threading
from collections.abc import Callable
from typing import Any, TypeVar

T = TypeVar("T")
# Seconds between the main thread's looks at a pending signal.
SLICE = 0.05


def interruptible(call: Callable[..., T], *args: Any) -> T:
    """call(*args), ended by a signal on the main thread as soon as it arrives."""
    if threading.current_thread() is not threading.main_thread():
        return call(*args)  # only the main thread receives signals
    outcome: dict[str, Any] = {}

    def run() -> None:
        try:
            outcome["value"] = call(*args)
        except BaseException as exc:  # handed to the caller as it is
            outcome["error"] = exc

    worker = threading.Thread(target=run, name="korvan-interruptible", daemon=True)
    worker.start()
    while worker.is_alive():
        worker.join(SLICE)
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]
