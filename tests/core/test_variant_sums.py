"""Every kernel variant of the scoring core gives the same bits.

The core's scoring sources are built here into a small native program as in
the module (every variant, only the AVX2 file built for AVX2 and FMA), which
is run once per variant, selected by name. Each run checks the variant's
sums against their definition and prints the bits of every score of seeded
data sets.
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
X86_64 = platform.machine() == "x86_64"
if X86_64:
    FLAGS.append("-DKORVAN_AVX2_KERNELS=1")
UNITS = {name: [] for name in ["kernels", "scoring", "combos", "buffers", "rank_sort", "kernel_variant",
                               "lane_partials"]}
if X86_64:
    UNITS["lane_partials_avx2"] = ["-mavx2", "-mfma"]
VARIANTS = ["Default", "AVX2"]

# Digest of the portable program's output: the scores of today's definitions.
# A change here is a change of results and must be deliberate.
SCORE_DIGEST = "7e3cee1116e340231952c4c1312c627020c4c2c56ceda4c472d68080139ca6d2"

pytestmark = pytest.mark.skipif(shutil.which("g++") is None, reason="needs g++")


def _runs_avx2():
    if not X86_64:
        return False
    flags = set()
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("flags"):
            flags.update(line.split(":", 1)[1].split())
    return {"avx2", "fma"} <= flags


@pytest.fixture(scope="module")
def program(tmp_path_factory):
    build = tmp_path_factory.mktemp("variant_sums")
    jobs = [(CORE / f"{unit}.cpp", build / f"{unit}.o", extra) for unit, extra in UNITS.items()]
    jobs.append((Path(__file__).with_name("variant_sums_test.cpp"), build / "driver.o", []))
    compiles = [subprocess.Popen([*FLAGS, *extra, "-c", str(src), "-o", str(obj)]) for src, obj, extra in jobs]
    assert all(p.wait() == 0 for p in compiles)
    subprocess.run(["g++", *(str(obj) for _, obj, _ in jobs), "-o", str(build / "variant_sums")], check=True)
    return build / "variant_sums"


@pytest.fixture(scope="module")
def outputs(program):
    runnable = [v for v in VARIANTS if v == "Default" or _runs_avx2()]
    return {variant: subprocess.run([str(program), variant], capture_output=True, text=True) for variant in runnable}


@pytest.mark.parametrize("variant", VARIANTS)
def test_variant_sums_match_their_definition(outputs, variant):
    if variant not in outputs:
        pytest.skip("the processor lacks AVX2 or FMA")
    run = outputs[variant]
    assert run.returncode == 0, run.stdout[:2000]


def test_variants_score_the_same_bits(outputs):
    if "AVX2" not in outputs:
        pytest.skip("the processor lacks AVX2 or FMA")
    portable, vector = outputs["Default"].stdout.splitlines(), outputs["AVX2"].stdout.splitlines()
    assert len(portable) == len(vector) == 144
    assert [line for line in zip(portable, vector) if line[0] != line[1]] == []


def test_scores_keep_their_bits(outputs):
    assert hashlib.sha256(outputs["Default"].stdout.encode()).hexdigest() == SCORE_DIGEST
