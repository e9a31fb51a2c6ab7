"""What the build says when oneTBB is missing: where to get it."""

import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
CMAKE = shutil.which("cmake", path=str(Path(sys.executable).parent)) or shutil.which("cmake")


@pytest.mark.skipif(CMAKE is None or shutil.which("g++") is None, reason="needs cmake and g++")
def test_configure_without_onetbb_names_the_packages_that_provide_it(tmp_path):
    pybind11_dir = subprocess.run([sys.executable, "-m", "pybind11", "--cmakedir"], capture_output=True, text=True,
                                  check=True).stdout.strip()
    run = subprocess.run(
        [CMAKE, "-S", str(ROOT), "-B", str(tmp_path), f"-DPython_EXECUTABLE={sys.executable}",
         f"-Dpybind11_DIR={pybind11_dir}", "-DCMAKE_DISABLE_FIND_PACKAGE_TBB=ON"],
        capture_output=True, text=True,
    )
    assert run.returncode != 0
    message = " ".join(run.stderr.split())
    assert "korvan_cpu needs oneTBB" in message
    assert "apt-get install libtbb-dev" in message
    assert "pip install tbb-devel" in message
