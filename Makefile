# One entry point for a fresh machine: every target installs what it needs first.
PYTHON      ?= python3
VENV        := .venv
PY          := $(VENV)/bin/python
DEB_PACKAGES := g++ libtbb-dev
SYS_STAMP   := $(VENV)/.deb-packages
PY_STAMP    := $(VENV)/.python-packages
BUILD_STAMP := $(VENV)/.built

SOURCES := $(shell find src stubs -type f) CMakeLists.txt pyproject.toml

.PHONY: setup build test demo bench clean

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

demo: build
	$(PY) examples/mine_interactions.py

bench: build
	@for b in bench/bench_*.py; do echo "== $$b"; $(PY) $$b || exit 1; done

clean:
	rm -rf build $(BUILD_STAMP)
