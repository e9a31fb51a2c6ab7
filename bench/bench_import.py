"""How long `from korvan import InteractionMiner` takes in a fresh interpreter, and what of it
is whose (python -X importtime): a fresh process per run, timed by the harness's rule.

    python bench/bench_import.py

Measured on the development machine (15 processors shared, load about 8; warm file cache),
best of 5 fresh processes:

    before (scipy.stats imported by korvan._gain at import):   1.54 s (median 1.65 s)
    after  (scipy.stats imported by the search when it runs):  1.63 s (median 1.67 s)

the same within the machine's noise: of either, scikit-learn 0.93-0.98 s, pandas 0.32-0.36 s,
numpy 0.13-0.15 s and korvan's own modules about 0.03 s.
scikit-learn's own import already loads scipy.stats (through sklearn.utils.fixes), and pandas
loads pyarrow: those two are the floor of an estimator that is a scikit-learn one and
reads data frames. tqdm, matplotlib and the cross-validation's models load when first used.
"""

import re
import subprocess
import sys

from harness import Output, timing

STATEMENT = "from korvan import InteractionMiner"
# The modules whose import is reported, as their cumulative share.
PARTS = ("sklearn", "pandas", "numpy", "scipy.stats", "korvan.miner")
LAZY = ("tqdm", "matplotlib", "sklearn.ensemble", "sklearn.linear_model", "dask")


def fresh_import() -> None:
    subprocess.run([sys.executable, "-c", STATEMENT], check=True)


def cumulative_seconds() -> dict[str, float]:
    """Each part's cumulative import time in one fresh process (its first import only)."""
    result = subprocess.run([sys.executable, "-X", "importtime", "-c", STATEMENT], capture_output=True, text=True,
                            check=True)
    seconds: dict[str, float] = {}
    for line in result.stderr.splitlines():
        match = re.match(r"import time:\s+\d+ \|\s+(\d+) \|(\s*)(\S+)$", line)
        if match and match.group(3) in PARTS:
            seconds.setdefault(match.group(3), int(match.group(1)) / 1e6)
    return seconds


def loaded_after_import() -> list[str]:
    probe = f"import sys\n{STATEMENT}\nprint(' '.join(m for m in {LAZY!r} if m in sys.modules))"
    return subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True).stdout.split()


def main() -> None:
    output = Output(f"`{STATEMENT}` in a fresh interpreter")
    whole = timing(fresh_import)
    started = timing(lambda: subprocess.run([sys.executable, "-c", "pass"], check=True))
    output.record("whole import (a fresh process)", whole, text=f"{whole.text()}; start-up alone {started.best * 1e3:.4g} ms",
                  started=started.best)
    for part, seconds in cumulative_seconds().items():
        output.record(f"  of which {part} (cumulative, -X importtime)", text=f"{seconds * 1e3:9.4g} ms",
                      seconds=seconds)
    lazy = loaded_after_import()
    output.record("loaded by the import among the lazy ones", text=", ".join(lazy) or "none", modules=lazy)
    output.finish()


if __name__ == "__main__":
    main()
