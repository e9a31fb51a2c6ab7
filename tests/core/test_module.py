import os
import platform
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import korvan_core as kc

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
    assert targets in (["Default"], ["Default", "AVX2"], ["Default", "NEON"])
    # The variant reported is the build's own: the vector one when there is one.
    assert kc.cpu_dispatch_target() == targets[-1]
    if platform.machine() in ("aarch64", "arm64"):
        assert kc.cpu_dispatch_target() == "NEON"


def test_available_targets_is_a_new_list_each_call():
    first = kc.available_cpu_dispatch_targets()
    first.append("Other")
    assert kc.available_cpu_dispatch_targets() != first
    assert kc.available_cpu_dispatch_targets() is not kc.available_cpu_dispatch_targets()


@pytest.mark.skipif(shutil.which("g++") is None, reason="needs g++")
def test_python_version_matcher(tmp_path):
    binary = tmp_path / "version_check_test"
    subprocess.run(
        [
            "g++", "-std=c++17", "-Wall", "-Wextra", "-Werror",
            "-I", str(ROOT / "src" / "core"),
            str(Path(__file__).with_name("version_check_test.cpp")),
            "-o", str(binary),
        ],
        check=True,
    )
    run = subprocess.run([str(binary)], capture_output=True, text=True)
    assert run.returncode == 0, run.stdout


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
        "Python version mismatch: module was compiled for Python 3.11, "
        "but the interpreter version is incompatible: 3.110.2 (fake build).",
        "False",
    ]
