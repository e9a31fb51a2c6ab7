"""Hypothesis profiles of the fuzz targets.

"korvan-ci" is the default: derandomized and without an example database, so every run draws the
same examples and a failure reproduces. "korvan-deep" draws fresh random examples, ten times as
many, for a longer local hunt: pytest --hypothesis-profile=korvan-deep tests/fuzz/fuzz_core.py
"""

from pathlib import Path

import pytest
from hypothesis import HealthCheck, settings

settings.register_profile(
    "korvan-ci",
    max_examples=300,
    derandomize=True,
    database=None,
    deadline=None,
    print_blob=True,
    suppress_health_check=list(HealthCheck),
)
settings.register_profile("korvan-deep", parent=settings.get_profile("korvan-ci"), max_examples=3000,
                          derandomize=False)
settings.load_profile("korvan-ci")

HERE = Path(__file__).parent


def pytest_collection_modifyitems(items):
    # numpy warns when drawn values overflow a narrow dtype; that is the point of drawing them.
    for item in items:
        if item.path.parent == HERE:
            item.add_marker(pytest.mark.filterwarnings("ignore::RuntimeWarning"))
