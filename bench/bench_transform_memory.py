"""Peak memory of InteractionMiner's fit_transform and transform beside the size of their output.

1,000,000 rows x 20 columns (18 numbers, a categorical and a string column of categories), a
planted product and a category effect. Each call runs in a fresh process, so that its peak is
its own: the figure is the peak resident memory above the process's size once the table is
made (and, for transform, the miner fitted), as a multiple of the output's bytes. The peer is
what a scikit-learn user writes for the prepared columns alone, without any new column:
scikit-learn's TargetEncoder on the two category columns beside the numbers as float64.
One timed run per process (the peak needs a process of its own).
"""

import subprocess
import sys
import time

import numpy as np
import pandas as pd

from harness import Output
from memory import current_rss_mib, peak_rss_mib, reset_peak

N_ROWS = 1_000_000
N_NUMBERS = 18
CALLS = ("fit_transform", "transform", "peer fit_transform")


def table():
    rng = np.random.default_rng(0)
    frame = pd.DataFrame(rng.standard_normal((N_ROWS, N_NUMBERS)), columns=[f"x{j}" for j in range(N_NUMBERS)])
    frame["g"] = pd.Categorical(rng.integers(0, 50, N_ROWS).astype(str))
    frame["h"] = rng.integers(0, 20, N_ROWS).astype(str).astype(object)
    y = frame["x0"] * frame["x1"] + (frame["g"].cat.codes % 3) * frame["x2"] + rng.standard_normal(N_ROWS)
    return frame, y.to_numpy()


def peer(frame, y):
    from sklearn.preprocessing import TargetEncoder

    encoded = TargetEncoder(random_state=0).fit_transform(frame[["g", "h"]], y)
    return np.hstack([frame.iloc[:, :N_NUMBERS].to_numpy(np.float64), encoded])


def measure(call):
    """In the child: seconds, output MiB and peak MiB above the start of the call."""
    from korvan import InteractionMiner

    frame, y = table()
    miner = InteractionMiner(n_jobs=2, random_state=0)
    if call == "transform":
        miner.fit(frame, y)
    base = current_rss_mib()
    reset_peak()
    start = time.perf_counter()
    if call == "peer fit_transform":
        out = peer(frame, y)
    else:
        out = getattr(miner, call)(frame, y) if call == "fit_transform" else miner.transform(frame)
    seconds = time.perf_counter() - start
    print(seconds, out.nbytes / 2**20, peak_rss_mib() - base, out.shape[1])


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--child":
        measure(sys.argv[2])
        return
    output = Output(f"InteractionMiner peak memory on {N_ROWS:,} x {N_NUMBERS + 2} (two category columns)")
    for call in CALLS:
        done = subprocess.run([sys.executable, __file__, "--child", call], capture_output=True, text=True, check=True)
        seconds, out_mib, peak_mib, width = (float(v) for v in done.stdout.split())
        output.record(call, seconds=round(seconds, 3), output_mib=round(out_mib), peak_mib=round(peak_mib),
                      peak_over_output=round(peak_mib / out_mib, 2),
                      text=f"{seconds:.2f} s (one run), output {out_mib:.0f} MiB ({int(width)} columns), peak "
                           f"{peak_mib:.0f} MiB = {peak_mib / out_mib:.2f}x the output")
    output.finish()


if __name__ == "__main__":
    main()
