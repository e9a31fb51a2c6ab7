"""The kernel variant is chosen at import: the one the processor runs, or the
one KORVAN_CPU_DISPATCH names. Whichever runs, the scores have the same bits.

Each case imports the module in a fresh process (the variant is chosen once
per process) and compares the digest of a seeded problem's scores with the
one of an import left to choose.
"""

import os
import platform
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import korvan_core as kc

SCRIPT = Path(__file__).with_name("score_digest.py")
VARIABLE = "KORVAN_CPU_DISPATCH"
QEMU = shutil.which("qemu-x86_64")


def _import_and_score(dispatch=None, emulate=None):
    env = {key: value for key, value in os.environ.items() if key != VARIABLE}
    if dispatch is not None:
        env[VARIABLE] = dispatch
    command = [sys.executable, str(SCRIPT), "--screening"]
    if emulate is not None:
        command = [QEMU, "-cpu", emulate, *command]
    return subprocess.run(command, capture_output=True, text=True, env=env)


@pytest.fixture(scope="module")
def chosen():
    run = _import_and_score()
    assert run.returncode == 0, run.stderr
    target, digest = run.stdout.split()
    assert target == kc.available_cpu_dispatch_targets()[-1] or target == "Default"
    return target, digest


@pytest.mark.parametrize("dispatch", ["", "Default"])
def test_dispatch_variable_picks_the_variant_and_keeps_the_bits(chosen, dispatch):
    run = _import_and_score(dispatch)
    assert run.returncode == 0, run.stderr
    # An empty value is no choice.
    assert run.stdout.split() == [dispatch or chosen[0], chosen[1]]


@pytest.mark.parametrize("dispatch", ["avx2", "SSE4", "Default,AVX2", " Default"])
def test_dispatch_variable_must_name_a_variant_of_the_build(dispatch):
    run = _import_and_score(dispatch)
    assert run.returncode != 0
    names = ", ".join(kc.available_cpu_dispatch_targets())
    assert f"ImportError: {VARIABLE} must name a kernel variant of this build ({names}), not '{dispatch}'" in run.stderr


@pytest.mark.skipif(platform.machine() != "x86_64", reason="emulates an x86-64 processor")
@pytest.mark.skipif(QEMU is None, reason="needs qemu-x86_64 (Debian package qemu-user)")
def test_processor_without_avx2_runs_the_portable_variant(chosen):
    # Nehalem has SSE4.2 but no AVX: a VEX instruction at start-up would be
    # an illegal instruction, and the AVX2 variant is refused when asked for.
    run = _import_and_score(emulate="Nehalem")
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["Default", chosen[1]]
    refused = _import_and_score("AVX2", emulate="Nehalem")
    assert f"ImportError: {VARIABLE} asks for the AVX2 kernels, which this processor cannot run" in refused.stderr
