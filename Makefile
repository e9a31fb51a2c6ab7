# One entry point for a fresh machine: every target installs what it needs first.
PYTHON      ?= python3
VENV        := .venv
PY          := $(VENV)/bin/python
DEB_PACKAGES := g++ libtbb-dev
# CI only: the emulator that imports the core on a processor without AVX2.
CI_DEB_PACKAGES := qemu-user
SYS_STAMP   := $(VENV)/.deb-packages
PY_STAMP    := $(VENV)/.python-packages
BUILD_STAMP := $(VENV)/.built

SOURCES := $(shell find src stubs tests/native -type f) CMakeLists.txt pyproject.toml

.PHONY: setup ci-setup build wheel test lint sanitize demo bench format clean

setup: $(SYS_STAMP) $(PY_STAMP)

ci-setup: setup
	@$(call install_debs,$(CI_DEB_PACKAGES))

$(VENV)/bin/python:
	$(PYTHON) -m venv $(VENV)

# Installs those of the Debian packages $(1) that are missing.
define install_debs
missing=""; for p in $(1); do \
  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
done; \
if [ -n "$$missing" ]; then \
  echo "installing Debian packages:$$missing"; \
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
fi
endef

$(SYS_STAMP): | $(VENV)/bin/python
	@$(call install_debs,$(DEB_PACKAGES))
	@touch $@

$(PY_STAMP): requirements-dev.txt | $(VENV)/bin/python
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q -r requirements-dev.txt
	@touch $@

# Developer build: installs both modules into the venv and builds the native
# test programs beside them; its CMake tree is kept in build/dev, so a rebuild
# only recompiles what changed. Nothing else builds there: a wheel builds in a
# temporary folder.
DEV_BUILD_DIR := build/dev

build: $(BUILD_STAMP)

$(BUILD_STAMP): $(SYS_STAMP) $(PY_STAMP) $(SOURCES)
	$(PY) -m pip install -q --no-build-isolation --no-deps -Cbuild-dir=$(DEV_BUILD_DIR) \
	  -Ccmake.define.KORVAN_NATIVE_TESTS=ON .
	@touch $@

# One wheel per supported Python minor version, each as a user's pip builds it
# (isolated, in a temporary folder, with that version's interpreter: pyenv's,
# else python3.N on the PATH), then repaired: auditwheel copies libtbb into it
# and gives it the manylinux tag of the oldest glibc it runs on. The results
# are the wheels in dist/.
WHEEL_DIR     := dist
WHEEL_PYTHONS ?= 3.10 3.11 3.12 3.13

wheel: $(SYS_STAMP) $(PY_STAMP)
	rm -rf $(WHEEL_DIR)
	for v in $(WHEEL_PYTHONS); do \
	  python=$$(ls -d $$(pyenv root 2>/dev/null)/versions/$$v.*/bin/python$$v 2>/dev/null | sort -V | tail -1); \
	  [ -n "$$python" ] || python=$$(command -v python$$v) || { echo "no Python $$v to build its wheel"; exit 1; }; \
	  echo "wheel for $$($$python -V)"; \
	  $$python -m pip wheel -q --no-deps -w $(WHEEL_DIR)/unrepaired . || exit 1; \
	done
	PATH="$(abspath $(VENV))/bin:$$PATH" $(VENV)/bin/auditwheel repair -w $(WHEEL_DIR) $(WHEEL_DIR)/unrepaired/*.whl
	rm -rf $(WHEEL_DIR)/unrepaired

# The native tests (ctest) first, then the suite.
test: build
	$(VENV)/bin/ctest --test-dir $(DEV_BUILD_DIR) --output-on-failure -j2
	$(PY) -m pytest -q

# The package's types against the native modules' stubs (settings in pyproject.toml), then the
# lint of the code, the tests and the benchmarks; neither needs a build.
lint: $(PY_STAMP)
	$(PY) -m mypy
	$(VENV)/bin/ruff check src tests bench

# Sanitizer build: both modules with AddressSanitizer and UndefinedBehaviorSanitizer in a tree of
# their own, and the suite run against them; any report ends the run with a failure. The
# interpreter is not instrumented, so the sanitizer runtime is preloaded (with the C++ runtime,
# whose exception throwing the sanitizer intercepts from the start), and leak detection is
# off because the interpreter keeps objects until it exits (the leak checks measure RSS instead,
# which the sanitizer's quarantine would inflate: they are deselected here as slow). The examples
# train and score on a Dask cluster, far too slow under the sanitizers; the version-check test
# preloads its own library in place of the sanitizer runtime, which an instrumented module refuses,
# the instruction-set test reads the machine code of the optimised build, not of this one, and
# the emulator of the processor test cannot run the interpreter with the sanitizer preloaded.
SANITIZE_DIR   := build/sanitize
SANITIZE_FLAGS := -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined

sanitize: $(SYS_STAMP) $(PY_STAMP)
	$(VENV)/bin/cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVAN_OPTIMIZE=-O1 \
	  -DCMAKE_CXX_FLAGS="$(SANITIZE_FLAGS)" -DPython_EXECUTABLE=$(abspath $(PY)) \
	  -Dpybind11_DIR="$$($(PY) -m pybind11 --cmakedir)" -DKORVAN_NATIVE_TESTS=ON
	$(VENV)/bin/cmake --build $(SANITIZE_DIR) -j2
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(VENV)/bin/ctest --test-dir $(SANITIZE_DIR) --output-on-failure -j2
	PYTHONPATH=$(abspath $(SANITIZE_DIR)):$(abspath src) \
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libstdc++.so)" \
	ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:allocator_may_return_null=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(PY) -m pytest -q -m "not slow" --ignore=tests/examples -p no:cacheprovider \
	  --deselect tests/core/test_module.py::test_import_under_another_interpreter_version_fails \
	  --deselect tests/core/test_module.py::test_only_the_vector_kernel_uses_vex_instructions \
	  --deselect tests/core/test_dispatch.py::test_processor_without_avx2_runs_the_portable_variant

demo: build
	$(VENV)/bin/korvan mine --data examples/data/houses.csv --target price --exclude id --no-progress --out build/demo

bench: build
	@for b in bench/bench_*.py; do echo "== $$b"; $(PY) $$b || exit 1; done

# Formats every C++ source with the style of .clang-format.
format: $(PY_STAMP)
	$(VENV)/bin/clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build $(WHEEL_DIR) $(BUILD_STAMP)
