# One entry point for a fresh machine: every target installs what it needs first.
PYTHON      ?= python3
VENV        := .venv
PY          := $(VENV)/bin/python
DEB_PACKAGES := g++ libtbb-dev
SYS_STAMP   := $(VENV)/.deb-packages
PY_STAMP    := $(VENV)/.python-packages
BUILD_STAMP := $(VENV)/.built

SOURCES := $(shell find src stubs -type f) CMakeLists.txt pyproject.toml

.PHONY: setup build test sanitize demo bench format clean

setup: $(SYS_STAMP) $(PY_STAMP)

$(VENV)/bin/python:
	$(PYTHON) -m venv $(VENV)

$(SYS_STAMP): | $(VENV)/bin/python
	@missing=""; for p in $(DEB_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing Debian packages:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi
	@touch $@

$(PY_STAMP): requirements-dev.txt | $(VENV)/bin/python
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q -r requirements-dev.txt
	@touch $@

# Developer build: installs both modules into the venv; the CMake tree under
# build/ is kept, so a rebuild only recompiles what changed.
build: $(BUILD_STAMP)

$(BUILD_STAMP): $(SYS_STAMP) $(PY_STAMP) $(SOURCES)
	$(PY) -m pip install -q --no-build-isolation --no-deps .
	@touch $@

test: build
	$(PY) -m pytest -q

# Sanitizer build: both modules with AddressSanitizer and UndefinedBehaviorSanitizer in a tree of
# their own, and the suite run against them; any report ends the run with a failure. The
# interpreter is not instrumented, so the sanitizer runtime is preloaded (with the C++ runtime,
# whose exception throwing the sanitizer intercepts from the start), and leak detection is
# off because the interpreter keeps objects until it exits (the leak checks measure RSS instead,
# which the sanitizer's quarantine would inflate: they are deselected here as slow). The examples
# train and score on a Dask cluster, far too slow under the sanitizers; the version-check test
# preloads its own library in place of the sanitizer runtime, which an instrumented module refuses,
# and the instruction-set test reads the machine code of the optimised build, not of this one.
SANITIZE_DIR   := build/sanitize
SANITIZE_FLAGS := -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined

sanitize: $(SYS_STAMP) $(PY_STAMP)
	$(VENV)/bin/cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVAN_OPTIMIZE=-O1 \
	  -DCMAKE_CXX_FLAGS="$(SANITIZE_FLAGS)" -DPython_EXECUTABLE=$(abspath $(PY)) \
	  -Dpybind11_DIR="$$($(PY) -m pybind11 --cmakedir)"
	$(VENV)/bin/cmake --build $(SANITIZE_DIR) -j2
	PYTHONPATH=$(abspath $(SANITIZE_DIR)):$(abspath src) \
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libstdc++.so)" \
	ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:allocator_may_return_null=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(PY) -m pytest -q -m "not slow" --ignore=tests/examples -p no:cacheprovider \
	  --deselect tests/core/test_module.py::test_import_under_another_interpreter_version_fails \
	  --deselect tests/core/test_module.py::test_only_the_vector_kernel_uses_vex_instructions

demo: build
	$(VENV)/bin/korvan mine

bench: build
	@for b in bench/bench_*.py; do echo "== $$b"; $(PY) $$b || exit 1; done

# Formats every C++ source with the style of .clang-format.
format: $(PY_STAMP)
	$(VENV)/bin/clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build $(BUILD_STAMP)
