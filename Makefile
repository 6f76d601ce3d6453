# Everything a fresh machine needs: `make demo` runs the end-to-end demo,
# `make test` the test suite.  Both create the virtual environment, install
# what is missing and build the extension modules in place.
PYTHON    ?= python3
VENV      ?= .venv
BUILD_DIR ?= build/dev
JOBS      ?= $(shell nproc)
PYTEST_ARGS ?=

PY        := $(VENV)/bin/python
DEPS_HASH := $(shell sha256sum pyproject.toml tools/requirements.py | sha256sum | cut -c1-16)
STAMP     := $(VENV)/.deps-$(DEPS_HASH)

.PHONY: all venv build test demo bench wheel clean

all: build

$(STAMP):
	@test -x $(PY) || $(PYTHON) -m venv $(VENV)
	$(PY) tools/requirements.py --build --extras models,test > $(VENV)/requirements.txt
	$(PY) -m pip install -r $(VENV)/requirements.txt
	@rm -f $(VENV)/.deps-*
	@touch $@

venv: $(STAMP)

build: venv
	@mkdir -p $(dir $(BUILD_DIR))
	$(VENV)/bin/cmake -S . -B $(BUILD_DIR) -G Ninja -DVELKOR_INPLACE=ON \
	    -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja \
	    -DPython_EXECUTABLE=$(abspath $(PY)) > $(BUILD_DIR).configure.log 2>&1 \
	    || { mkdir -p $(dir $(BUILD_DIR)); cat $(BUILD_DIR).configure.log; exit 1; }
	$(VENV)/bin/cmake --build $(BUILD_DIR) -j $(JOBS)

# The in-place build is imported straight from src/.
RUN := PYTHONPATH=$(abspath src) $(PY)

test: build
	$(RUN) -m pytest $(PYTEST_ARGS)

demo: build
	$(RUN) scripts/demo.py

bench: build
	$(RUN) bench/run_all.py

wheel: venv
	$(PY) -m pip wheel --no-deps -w dist .

clean:
	rm -rf build dist
	find src -name '*.so' -delete
