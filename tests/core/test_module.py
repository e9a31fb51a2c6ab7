import os
import platform
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import korvan_core as kc
import sub_interpreters

ROOT = Path(__file__).resolve().parents[2]

# Attributes every module object has before its body runs.
MODULE_STANDARD = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}

REGISTRATION_ORDER = [
    "NativeVectorBuffer",
    "NativeMatrixBuffer",
    "NativeReportTable",
    "MetricId",
    "Pearson",
    "Spearman",
    "MutualInfo",
    "R2",
    "pack_combos",
    "interaction_matrix",
    "score_combos_buffer",
    "cpu_dispatch_target",
    "available_cpu_dispatch_targets",
    "precision_name",
    # The search's derived columns, after the scoring core's own attributes.
    "operand_facts",
    "learn_centres",
    "derived_columns",
    "learn_bounds",
    "rank_correlations",
    "boosted_gains",
    "DerivedScreen",
    "boosted_screen",
    # The category groups' columns.
    "group_columns",
    "learn_group_tables",
    "apply_group_tables",
]


def test_module_registers_its_attributes_in_order():
    assert kc.__doc__ == "Native C++ kernels for KORVAN interaction and metric scoring."
    assert [name for name in vars(kc) if name not in MODULE_STANDARD] == REGISTRATION_ORDER


def test_classes_carry_no_docstring_and_only_the_binding_base():
    for cls in (kc.NativeVectorBuffer, kc.NativeMatrixBuffer, kc.NativeReportTable):
        assert cls.__doc__ is None
        assert [base.__name__ for base in cls.__bases__] == ["pybind11_object"]


@pytest.mark.parametrize(
    "name, docstring",
    [
        ("cpu_dispatch_target", "Runtime CPU SIMD dispatch target."),
        ("available_cpu_dispatch_targets", "CPU SIMD dispatch targets available on this host."),
        ("precision_name", "Native C++ Core real_t precision."),
    ],
)
def test_build_description_docstrings(name, docstring):
    doc = getattr(kc, name).__doc__
    assert doc.startswith(name + "()")
    assert doc.endswith("\n\n" + docstring + "\n")


def test_build_description():
    assert kc.precision_name() == "float32"
    targets = kc.available_cpu_dispatch_targets()
    assert targets[0] == "Default"
    assert kc.cpu_dispatch_target() in targets
    if platform.machine() == "x86_64":
        assert targets == ["Default", "AVX2"]
        forced = os.environ.get("KORVAN_CPU_DISPATCH")
        expected = forced or ("AVX2" if {"avx2", "fma"} <= _cpu_flags() else "Default")
        assert kc.cpu_dispatch_target() == expected
    if platform.machine() in ("aarch64", "arm64"):
        assert targets == ["Default", "NEON"]
        assert kc.cpu_dispatch_target() == "NEON"


def test_available_targets_is_a_new_list_each_call():
    first = kc.available_cpu_dispatch_targets()
    first.append("Other")
    assert kc.available_cpu_dispatch_targets() != first
    assert kc.available_cpu_dispatch_targets() is not kc.available_cpu_dispatch_targets()


FAKE_VERSION_SHIM = 'extern "C" const char* Py_GetVersion(void) { return "3.110.2 (fake build)"; }\n'


@pytest.mark.skipif(shutil.which("g++") is None or platform.system() != "Linux", reason="needs g++ and LD_PRELOAD")
def test_import_under_another_interpreter_version_fails(tmp_path):
    shim = tmp_path / "fake_version.so"
    source = tmp_path / "fake_version.cpp"
    source.write_text(FAKE_VERSION_SHIM)
    subprocess.run(["g++", "-shared", "-fPIC", str(source), "-o", str(shim)], check=True)
    probe = (
        "import sys\n"
        "try:\n"
        "    import korvan_core\n"
        "except ImportError as e:\n"
        "    print(e)\n"
        "print('korvan_core' in sys.modules)\n"
    )
    env = {**os.environ, "LD_PRELOAD": str(shim), "PYTHONPATH": str(Path(kc.__file__).parent)}
    run = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, env=env, check=True)
    assert run.stdout.splitlines() == [
        f"Python version mismatch: module was compiled for Python {sys.version_info[0]}.{sys.version_info[1]}, "
        "but the interpreter version is incompatible: 3.110.2 (fake build).",
        "False",
    ]


def _cpu_flags():
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("flags"):
            return set(line.split(":", 1)[1].split())
    return set()


def _vex_instruction_addresses(path):
    """Addresses of VEX-encoded (v-prefixed or ymm) instructions, with the
    enclosing symbol where the module keeps its symbol table."""
    listing = subprocess.run(["objdump", "-d", "-C", "--no-show-raw-insn", str(path)],
                             capture_output=True, text=True, check=True).stdout
    label = None
    found = []
    for line in listing.splitlines():
        symbol = re.match(r"^[0-9a-f]+ <(.*)>:$", line)
        if symbol:
            label = symbol.group(1)
            continue
        instruction = re.match(r"^\s+([0-9a-f]+):\s+(\S+)\s*(.*)$", line)
        if instruction and (instruction.group(2).startswith("v") or "%ymm" in instruction.group(3)):
            found.append((int(instruction.group(1), 16), instruction.group(2), label))
    return found


@pytest.mark.skipif(shutil.which("objdump") is None or platform.machine() != "x86_64",
                    reason="needs objdump on x86-64")
def test_only_the_vector_kernel_uses_vex_instructions():
    # Start-up must run on any x86-64 processor, which it probes before it
    # runs a kernel: vector instructions live in the unit of AVX2 sums alone.
    found = _vex_instruction_addresses(kc.__file__)
    if "AVX2" not in kc.available_cpu_dispatch_targets():
        assert found == []
        return
    assert "vfmadd231ps" in {mnemonic for _, mnemonic, _ in found}
    addresses = [address for address, _, _ in found]
    assert max(addresses) - min(addresses) < 4096  # the two small units of AVX2 sums, even when stripped
    labels = {label for _, _, label in found}
    if any(label.startswith("korvan::") for label in labels):
        assert {label for label in labels if not label.startswith("korvan::avx2::")} <= {
            "korvan::(anonymous namespace)::sequential_sums_in_order(float const*, float const*, unsigned long)"}


@pytest.mark.parametrize("imported_by_main_first", [True, False], ids=["after the main interpreter", "first"])
def test_import_in_a_sub_interpreter_is_refused(imported_by_main_first):
    probe = (
        ("import korvan_core\n" if imported_by_main_first else "")
        + sub_interpreters.probe("import korvan_core")
        + "import korvan_core\n"
        "print(korvan_core.precision_name())\n"
    )
    env = {**os.environ, "PYTHONPATH": str(Path(kc.__file__).parent)}
    # A hang would end in TimeoutExpired.
    run = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, env=env, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [
        "<class 'ImportError'>: korvan_core does not support sub-interpreters: it can be imported by the main "
        "interpreter only",
        "float32",
    ]
