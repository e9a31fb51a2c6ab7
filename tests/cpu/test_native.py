"""The backend's inner types, built and tested without the interpreter.

Each component unit is compiled with its Python class left out and with no
Python include path, so an inner type that reaches for Python.h stops the
build. Native programs beside this file then test the ordering engine and the
flat hash table against direct readings of their definitions.
"""

import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BACKEND = ROOT / "src" / "cpu" / "korvan_cpu"
NATIVE = Path(__file__).with_name("native")
FLAGS = ["g++", "-std=c++17", "-O1", "-Wall", "-Wextra", "-Werror", "-ffp-contract=off",
         "-DKORVAN_CPU_WITHOUT_PYTHON", "-I", str(BACKEND)]
UNITS = ["batch_launcher", "cache_scheduler", "smart_scheduler", "ots_encoder", "data_quality"]
# Each program and the units it links.
PROGRAMS = {"ordering_test": ["batch_launcher"], "flat_hash_table_test": []}

pytestmark = pytest.mark.skipif(shutil.which("g++") is None, reason="needs g++")


@pytest.fixture(scope="module")
def objects(tmp_path_factory):
    build = tmp_path_factory.mktemp("native")
    sources = {unit: BACKEND / f"{unit}.cpp" for unit in UNITS}
    sources.update({name: NATIVE / f"{name}.cpp" for name in PROGRAMS})
    jobs = {name: subprocess.Popen([*FLAGS, "-c", str(src), "-o", str(build / f"{name}.o")],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            for name, src in sources.items()}
    return {name: (build / f"{name}.o", job.wait(), job.stdout.read()) for name, job in jobs.items()}


@pytest.mark.parametrize("unit", UNITS)
def test_inner_types_build_without_python(objects, unit):
    _, status, output = objects[unit]
    assert status == 0, output


@pytest.mark.parametrize("program", list(PROGRAMS))
def test_native_program(objects, program, tmp_path):
    parts = [program, *PROGRAMS[program]]
    for name in parts:
        assert objects[name][1] == 0, objects[name][2]
    binary = tmp_path / program
    subprocess.run(["g++", *(str(objects[name][0]) for name in parts), "-o", str(binary)], check=True)
    run = subprocess.run([str(binary)], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout[:2000]
