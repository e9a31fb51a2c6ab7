"""The reader of buffer formats shared by both modules, built and tested without the interpreter.

The program beside this file is compiled with no Python include path, so the shared format
header stops the build if it reaches for Python.h.
"""

import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


@pytest.mark.skipif(shutil.which("g++") is None, reason="needs g++")
def test_buffer_formats_and_half_widening(tmp_path):
    binary = tmp_path / "buffer_format_test"
    source = Path(__file__).with_name("buffer_format_test.cpp")
    build = subprocess.run(
        ["g++", "-std=c++17", "-O1", "-Wall", "-Wextra", "-Werror", "-ffp-contract=off",
         "-I", str(ROOT / "src" / "common"), str(source), "-o", str(binary)],
        capture_output=True, text=True,
    )
    assert build.returncode == 0, build.stdout + build.stderr
    run = subprocess.run([str(binary)], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stdout[:2000]
