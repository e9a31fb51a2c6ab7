"""The progress bars: an open step is redrawn while nothing updates it, and nothing after it closes."""

import io
import sys
import time

from korvan import _progress


def test_an_open_bar_shows_time_passing_and_a_closed_one_stays_quiet(monkeypatch):
    stream = io.StringIO()
    monkeypatch.setattr(sys, "stderr", stream)
    monkeypatch.setattr(_progress, "TICK", 0.02)
    bar = _progress.Bar()
    bar.start("preparing", 2, "step")
    time.sleep(0.3)
    redraws = stream.getvalue().count("\r")
    assert redraws >= 3
    bar.close()
    closed = stream.getvalue()
    time.sleep(0.1)
    assert stream.getvalue() == closed and "preparing" in closed


def test_a_step_of_unknown_length_ends_showing_its_count_not_a_fraction(monkeypatch):
    stream = io.StringIO()
    monkeypatch.setattr(sys, "stderr", stream)
    bar = _progress.Bar()
    bar.start("picking", None, "pick")
    bar.update(3)
    bar.close()
    last = stream.getvalue().split("\r")[-1]
    assert last.startswith("picking: 3pick [") and "/" not in last.split("[")[0]


def test_a_verbose_fit_transform_reports_every_step_up_to_its_output(capsys):
    # Learning the picks and building the training rows' columns take seconds on a large
    # table: each has a step of its own, after which nothing is left to run.
    import numpy as np

    from korvan import InteractionMiner

    rng = np.random.default_rng(0)
    X = rng.standard_normal((2000, 4))
    InteractionMiner(verbose=True).fit_transform(X, X[:, 0] * X[:, 1] + rng.standard_normal(2000))
    steps = [line.split(":")[0] for line in capsys.readouterr().err.replace("\r", "\n").splitlines() if line]
    assert list(dict.fromkeys(steps)) == ["preparing", "screening", "picking", "learning", "building"]


def test_under_an_overall_bar_the_steps_move_one_bar_to_its_end_with_the_time_left(monkeypatch):
    stream = io.StringIO()
    monkeypatch.setattr(sys, "stderr", stream)
    with _progress.overall({"preparing": 1, "screening": 3, "cross-validation": 4}):
        bar = _progress.Bar()
        bar.start("preparing", 2, "step")
        bar.update(2)
        bar.start("screening", 10, "candidate")
        bar.update(5)
        bar.start("picking", None, "pick")  # a step not given a share holds the bar
        bar.update(2)
        bar.close()
        folds = _progress.Bar()
        folds.start("cross-validation", 4, "step")
        folds.update(1)
        folds.close()
    draws = [d for d in stream.getvalue().replace("\n", "\r").split("\r") if d.strip()]
    percents = [int(d.split("%")[0].split()[-1]) for d in draws]
    assert percents == sorted(percents) and percents[-1] == 100
    assert {"preparing", "screening", "picking (2)", "cross-validation"} <= {d.split(":")[0] for d in draws}
    # Half the screening is an eighth of the whole past the preparing's: 12% + 19%.
    assert any(d.startswith("screening:  31%") for d in draws)
    assert all(d.rstrip().endswith(" left") for d in draws)


def test_a_command_draws_bars_on_a_terminal_when_asked_and_never_when_hidden(monkeypatch):
    class Stream(io.StringIO):
        def __init__(self, terminal):
            super().__init__()
            self.terminal = terminal

        def isatty(self):
            return self.terminal

    cases = {(False, False, True): True, (False, False, False): False, (True, False, False): True,
             (False, True, True): False}
    for (force, hide, terminal), drawn in cases.items():
        monkeypatch.setattr(sys, "stderr", Stream(terminal))
        assert _progress.wanted(force, hide) is drawn
