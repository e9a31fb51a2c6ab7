"""Every kernel variant of the scoring core gives the same bits.

The module runs only the variant it was built with, so the core's scoring
sources are built here twice into a small native program, once with the
portable sums and once with the AVX2 ones (only that file built for AVX2 and
FMA, as in the module). Each program checks its sums against their
definition and prints the bits of every score of seeded data sets.
"""

import hashlib
import platform
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
CORE = ROOT / "src" / "core" / "native"
FLAGS = ["g++", "-std=c++17", "-O2", "-Wall", "-Wextra", "-Werror", "-ffp-contract=off", "-I", str(CORE)]
SHARED = ["kernels", "scoring", "combos", "buffers", "rank_sort"]
VARIANTS = {"portable": ("lane_partials", []), "AVX2": ("lane_partials_avx2", ["-mavx2", "-mfma"])}

# Digest of the portable program's output: the scores of today's definitions.
# A change here is a change of results and must be deliberate.
SCORE_DIGEST = "7e3cee1116e340231952c4c1312c627020c4c2c56ceda4c472d68080139ca6d2"

pytestmark = pytest.mark.skipif(shutil.which("g++") is None, reason="needs g++")


def _runs_avx2():
    if platform.machine() != "x86_64":
        return False
    flags = set()
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("flags"):
            flags.update(line.split(":", 1)[1].split())
    return {"avx2", "fma"} <= flags


@pytest.fixture(scope="module")
def programs(tmp_path_factory):
    build = tmp_path_factory.mktemp("variant_sums")
    jobs = [(CORE / f"{name}.cpp", build / f"{name}.o", []) for name in SHARED]
    jobs.append((Path(__file__).with_name("variant_sums_test.cpp"), build / "driver.o", []))
    variants = {v: spec for v, spec in VARIANTS.items() if v == "portable" or _runs_avx2()}
    jobs += [(CORE / f"{unit}.cpp", build / f"{unit}.o", extra) for unit, extra in variants.values()]
    compiles = [subprocess.Popen([*FLAGS, *extra, "-c", str(src), "-o", str(obj)]) for src, obj, extra in jobs]
    assert all(p.wait() == 0 for p in compiles)
    shared = [str(build / f"{name}.o") for name in [*SHARED, "driver"]]
    built = {}
    for variant, (unit, _) in variants.items():
        built[variant] = build / variant
        subprocess.run(["g++", *shared, str(build / f"{unit}.o"), "-o", str(built[variant])], check=True)
    return built


@pytest.fixture(scope="module")
def outputs(programs):
    return {variant: subprocess.run([str(path)], capture_output=True, text=True) for variant, path in programs.items()}


@pytest.mark.parametrize("variant", list(VARIANTS))
def test_variant_sums_match_their_definition(outputs, variant):
    if variant not in outputs:
        pytest.skip("the processor lacks AVX2 or FMA")
    run = outputs[variant]
    assert run.returncode == 0, run.stdout[:2000]


def test_variants_score_the_same_bits(outputs):
    if "AVX2" not in outputs:
        pytest.skip("the processor lacks AVX2 or FMA")
    portable, vector = outputs["portable"].stdout.splitlines(), outputs["AVX2"].stdout.splitlines()
    assert len(portable) == len(vector) == 144
    assert [line for line in zip(portable, vector) if line[0] != line[1]] == []


def test_scores_keep_their_bits(outputs):
    assert hashlib.sha256(outputs["portable"].stdout.encode()).hexdigest() == SCORE_DIGEST
