"""The one timing rule of every bench, and the one form of its output.

Every timed call, of korvan and of its peer alike, runs WARMUPS times untimed and then REPEATS
times timed; the figure is the best of the timed runs (the machine may be shared: the best is
the run least disturbed), printed with their median and their spread, (worst - best) / best.
Each bench prints text lines as it goes; with `--json` on its command line it prints instead one
JSON document at the end: the title, the rule and every record (label, the timed runs in seconds
with their best, median and spread, and any figures the bench adds).
"""

import json
import statistics
import sys
import time
from dataclasses import dataclass

WARMUPS = 1
REPEATS = 5
RULE = f"best of {REPEATS} runs after {WARMUPS} warm-up, median and spread beside"


@dataclass(frozen=True)
class Timing:
    """Seconds of each timed run."""

    runs: tuple

    @property
    def best(self):
        return min(self.runs)

    @property
    def median(self):
        return statistics.median(self.runs)

    @property
    def spread(self):
        return (max(self.runs) - self.best) / self.best if self.best > 0 else 0.0

    def text(self, scale=1e3, unit="ms"):
        return (f"{self.best * scale:9.4g} {unit}  (median {self.median * scale:.4g} {unit}, "
                f"spread {self.spread:4.0%})")

    def as_dict(self):
        return {"runs": list(self.runs), "best": self.best, "median": self.median, "spread": self.spread}


def measure(fn, *args):
    """The Timing of fn(*args) by the rule, and the last run's result.

    The previous result is dropped before each run, so freeing it is not timed.
    """
    result = None
    for _ in range(WARMUPS):
        result = None
        result = fn(*args)
    runs = []
    for _ in range(REPEATS):
        result = None
        start = time.perf_counter()
        result = fn(*args)
        runs.append(time.perf_counter() - start)
    return Timing(tuple(runs)), result


def timing(fn, *args):
    """The Timing of fn(*args) by the rule."""
    return measure(fn, *args)[0]


def _take_json_flag():
    """True when `--json` is on the command line; it is taken off at import, so that the
    bench's own argument parser never sees it."""
    if "--json" in sys.argv:
        sys.argv.remove("--json")
        return True
    return False


AS_JSON = _take_json_flag()


class Output:
    """What a bench prints: text lines as it goes, or one JSON document at the end."""

    def __init__(self, title):
        self.as_json = AS_JSON
        self.title = title
        self.records = []
        self.say(f"{title}; {RULE}")

    def say(self, text=""):
        """A line of the text output (headings, notes); nothing in JSON."""
        if not self.as_json:
            print(text, flush=True)

    def record(self, label, timing=None, text=None, **figures):
        """One figure: a Timing and/or other figures (rates, ratios, MiB). The text line is
        `label: text`, where text defaults to the timing's."""
        entry = {"label": label, **figures}
        if timing is not None:
            entry["timing"] = timing.as_dict()
        self.records.append(entry)
        if text is None:
            text = timing.text() if timing is not None else ", ".join(f"{k} {v}" for k, v in figures.items())
        self.say(f"  {label:<52}: {text}")

    def finish(self):
        if self.as_json:
            print(json.dumps({"title": self.title, "rule": RULE, "records": self.records}, indent=1))
