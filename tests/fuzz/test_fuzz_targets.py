"""Runs the fuzz targets (fuzz_*.py beside this file) each in a child process.

A crash or an abort inside a module ends only the child; its exit status and its output, with
the fault handler's traceback and hypothesis' smallest failing example, are reported here.
"""

import ast
import importlib
import subprocess
import sys
from pathlib import Path

import pytest

import korvan_core
import korvan_cpu

HERE = Path(__file__).parent
ROOT = HERE.parent.parent
TARGETS = sorted(p.name for p in HERE.glob("fuzz_*.py"))
# Generous: the targets take seconds, several times that under the sanitizers; a call that hangs
# is reported through the fault handler's traceback before the child is killed.
HANG_SECONDS = 300


@pytest.mark.parametrize("target", TARGETS)
def test_fuzz_target(target):
    # Not captured (-s): a sanitizer's report or a fatal error is printed as the process ends.
    command = [sys.executable, "-m", "pytest", "-q", "-s", "-p", "no:cacheprovider", "-o",
               f"faulthandler_timeout={HANG_SECONDS}", str(HERE / target)]
    try:
        run = subprocess.run(command, cwd=ROOT, capture_output=True, text=True, timeout=HANG_SECONDS + 60)
    except subprocess.TimeoutExpired as hung:
        pytest.fail(f"{target} hung:\n{hung.stdout}\n{hung.stderr}")
    if run.returncode != 0:
        output = (run.stdout + run.stderr)[-20000:]
        pytest.fail(f"{target} exited with status {run.returncode}:\n{output}")


def stub_entry_points(module):
    """Classes with their methods and properties, and module functions, as the stubs declare them."""
    tree = ast.parse((ROOT / "stubs" / f"{module.__name__}.pyi").read_text())
    points = {None: set()}
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and not node.name.startswith("_"):
            points[node.name] = {n.name for n in node.body if isinstance(n, ast.FunctionDef)}
        elif isinstance(node, ast.FunctionDef):
            points[None].add(node.name)
    return points


PICKLING = {"__getstate__", "__setstate__", "__reduce__", "__reduce_ex__"}
# Declared for type checkers only: iteration runs through __getitem__, and __buffer__ stands for
# the buffer protocol, which the targets request through the C API.
NOT_CALLED_DIRECTLY = {"__iter__", "__buffer__"}


def module_entry_points(module):
    points = {None: set()}
    for name in dir(module):
        value = getattr(module, name)
        if isinstance(value, type) and value.__module__ == module.__name__:
            points[name] = {n for n, v in vars(value).items()
                            if (callable(v) or isinstance(v, property)) and (not n.startswith("_") or n in PICKLING)}
        elif callable(value) and not isinstance(value, type) and not name.startswith("_"):
            points[None].add(name)
    return points


@pytest.mark.parametrize("module", [korvan_core, korvan_cpu], ids=lambda m: m.__name__)
def test_every_entry_point_is_fuzzed(module):
    covered = {}
    sys.path.insert(0, str(HERE))
    try:
        for target in TARGETS:
            fuzz = importlib.import_module(target[:-3])
            if fuzz.__dict__.get("kc", fuzz.__dict__.get("cc")) is module:
                for cls, names in fuzz.ENTRY_POINTS.items():
                    covered.setdefault(cls, set()).update(names)
    finally:
        sys.path.remove(str(HERE))
    missing = []
    for source in (stub_entry_points(module), module_entry_points(module)):
        for cls, names in source.items():
            missing += [f"{cls or module.__name__}.{name}" for name in names - NOT_CALLED_DIRECTLY - covered.get(cls, set())]
    assert not sorted(set(missing))
