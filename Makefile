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

.PHONY: all venv kernel6 build test asan demo bench wheel clean

all: build

$(STAMP):
	@test -x $(PY) || $(PYTHON) -m venv $(VENV)
	$(PY) tools/requirements.py --build --extras models,test > $(VENV)/requirements.txt
	$(PY) -m pip install -r $(VENV)/requirements.txt
	@rm -f $(VENV)/.deps-*
	@touch $@

venv: $(STAMP)

# The file upload is tested on a kernel of each supported ipykernel release
# line: the environment's own (7.x) and a 6.x one, whose ipykernel alone is
# installed into KERNEL6 inside the environment (so CI's cache keeps it).
# Such a kernel puts that folder first on its path and takes everything else
# from the environment.
KERNEL6       := $(VENV)/kernel-6
KERNEL6_STAMP := $(KERNEL6)/.deps-$(DEPS_HASH)

$(KERNEL6_STAMP): | $(STAMP)
	@rm -rf $(KERNEL6).new
	$(PY) tools/requirements.py --no-base --extras kernel6 > $(VENV)/kernel6-requirements.txt
	$(PY) -m pip install --no-deps --target $(KERNEL6).new -r $(VENV)/kernel6-requirements.txt
	@touch $(KERNEL6).new/.deps-$(DEPS_HASH)
	@rm -rf $(KERNEL6) && mv $(KERNEL6).new $(KERNEL6)

kernel6: $(KERNEL6_STAMP)

build: venv
	@mkdir -p $(dir $(BUILD_DIR))
	$(VENV)/bin/cmake -S . -B $(BUILD_DIR) -G Ninja -DVELKOR_INPLACE=ON \
	    -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja \
	    -DPython_EXECUTABLE=$(abspath $(PY)) > $(BUILD_DIR).configure.log 2>&1 \
	    || { mkdir -p $(dir $(BUILD_DIR)); cat $(BUILD_DIR).configure.log; exit 1; }
	$(VENV)/bin/cmake --build $(BUILD_DIR) -j $(JOBS)

# The in-place build is imported straight from src/.
RUN := PYTHONPATH=$(abspath src) $(PY)

# The suite runs on TEST_JOBS processes (one per core, at most four), each taking
# whole test files, so that a file's shared fixtures are built once.
TEST_JOBS ?= $(shell n=$$(nproc); [ $$n -gt 4 ] && n=4; echo $$n)

test: build kernel6
	$(RUN) -m pytest -n $(TEST_JOBS) --dist loadfile $(PYTEST_ARGS)

# The checking build: the core and every module built with AddressSanitizer and
# UndefinedBehaviorSanitizer into a copy of the package tree under ASAN_DIR
# (the normal build is left alone), then the tests that reach native code run
# on it (not those that drive a browser or a notebook kernel, which are other
# programs).  It is a debug build without optimisation: it compiles about as
# fast as the normal one.  The interpreter is not instrumented, so the sanitizer runtime is
# preloaded (with the C++ runtime, whose exceptions it must see from the
# start); leak reports are off (the interpreter keeps memory to the end).
# Reports go to files (the test runner holds the standard error of the
# process), printed when the run fails or when a child process reported an error.
ASAN_DIR   ?= build/asan
ASAN_TESTS ?= tests -p no:cacheprovider --durations=10 -m "not browser" -k "not browser" \
              --ignore=tests/test_example_notebooks.py --ignore=tests/test_plotvane_notebook.py \
              --ignore=tests/test_upload_kernels.py
ASAN_LOGS  := $(abspath $(ASAN_DIR))/reports/report
ASAN_ENV   := ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:detect_odr_violation=0:abort_on_error=1:log_path=$(ASAN_LOGS) \
              UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$(ASAN_LOGS) \
              LD_PRELOAD="$(shell $(CXX) -print-file-name=libasan.so) $(shell $(CXX) -print-file-name=libstdc++.so)"

asan: venv
	$(PY) tools/mirror_tree.py src $(ASAN_DIR)/src
	$(VENV)/bin/cmake -S . -B $(ASAN_DIR)/build -G Ninja -DVELKOR_INPLACE=ON -DVELKOR_SANITIZE=ON \
	    -DVELKOR_INPLACE_ROOT=$(abspath $(ASAN_DIR)/src) -DCMAKE_BUILD_TYPE=Debug \
	    -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" \
	    -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja \
	    -DPython_EXECUTABLE=$(abspath $(PY)) > $(ASAN_DIR).configure.log 2>&1 \
	    || { cat $(ASAN_DIR).configure.log; exit 1; }
	$(VENV)/bin/cmake --build $(ASAN_DIR)/build -j $(JOBS)
	@rm -rf $(dir $(ASAN_LOGS)) && mkdir -p $(dir $(ASAN_LOGS))
	$(ASAN_ENV) PYTHONPATH=$(abspath $(ASAN_DIR)/src) $(PY) -m pytest $(if $(PYTEST_ARGS),$(PYTEST_ARGS),$(ASAN_TESTS)) \
	    || { cat $(ASAN_LOGS).* 2>/dev/null; exit 1; }
	@if grep -ls "ERROR: \|runtime error" $(ASAN_LOGS).*; then cat $(ASAN_LOGS).*; exit 1; fi

demo: build
	$(RUN) scripts/demo.py

bench: build
	$(RUN) bench/run_all.py

wheel: venv
	$(PY) -m pip wheel --no-deps -w dist .

clean:
	rm -rf build dist
	find src -name '*.so' -delete
