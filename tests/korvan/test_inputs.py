"""Inputs at the edges of what the estimators and the command read: each gets a sound answer,
a clear ValueError in Python and one line from the command."""

from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from korvan import _plot


@pytest.mark.parametrize("name", ["$a_{$", "$x$", "cost ($)", "a\\$b$", "$\\alpha^{$"])
def test_heatmap_draws_math_text_characters_of_a_name_literally(tmp_path, name):
    names = [name, "b", "c"]
    members = [(0, 1), (0, 2), (1, 2)]
    candidates = pd.DataFrame({"expression": [f"({names[a]}-mean)*({names[b]}-mean)" for a, b in members],
                               "members": [(names[a], names[b]) for a, b in members], "gain": [0.5, 0.2, 0.1]})
    _plot.write_heatmap(candidates, members, names, tmp_path / "map.png")
    assert (tmp_path / "map.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
