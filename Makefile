# The two entry points: `make demo` and `make test`. Both install what is missing first, say what
# each stage is doing, and stay quiet about stages that have nothing to do.
SHELL := /bin/bash
PYTHON ?= python3
VENV := .venv
VPY := $(VENV)/bin/python
BUILD := build/py
# Paths relative to the tree let every clone and work tree share one compiler cache.
export CCACHE_BASEDIR ?= $(CURDIR)
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
SYS_PKGS := g++ make ccache pkg-config nlohmann-json3-dev libsimdjson-dev libfyaml-dev libcurl4-openssl-dev \
            libssl-dev libicu-dev libgtest-dev libbenchmark-dev ca-certificates
PY_PKGS := scikit-build-core cmake ninja pytest pyyaml mypy
# What examples/distributed/ and its tests need on top: a PostgreSQL server, Ray and psycopg.
DIST_SYS_PKGS := postgresql
DIST_PY_PKGS := ray psycopg[binary]
# What the installed module is built from; the stamp records whether the C++ tests were built too.
MODULE_SOURCES := CMakeLists.txt pyproject.toml cmake src
STAMP := $(BUILD)/.installed
BUILD_LOG := build/module-build.log

.PHONY: demo test sysdeps dist-deps venv install install-with-tests cpp-test py-test bench bench-cpp clean

demo: install
	@echo "==> running examples/quickstart.py"
	@$(VPY) examples/quickstart.py
	@echo "==> running examples/retrieval_graph.py"
	@$(VPY) examples/retrieval_graph.py

test: sysdeps venv dist-deps install-with-tests
	@$(MAKE) --no-print-directory cpp-test py-test

sysdeps:
	@missing=""; for p in $(SYS_PKGS); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "==> installing system packages with apt-get:$$missing"; \
	  export DEBIAN_FRONTEND=noninteractive; \
	  $(SUDO) apt-get install -y -q $$missing </dev/null || \
	  { $(SUDO) apt-get update -q </dev/null && $(SUDO) apt-get install -y -q $$missing </dev/null; }; \
	fi

$(VENV)/.ready: pyproject.toml Makefile
	@echo "==> preparing the virtual environment $(VENV) with pip: $(PY_PKGS)"
	@$(PYTHON) -m venv $(VENV)
	@$(VPY) -m pip install -q --upgrade pip </dev/null
	@$(VPY) -m pip install -q $(PY_PKGS) </dev/null
	@touch $@

venv: $(VENV)/.ready

dist-deps: venv
	@$(MAKE) --no-print-directory sysdeps SYS_PKGS="$(DIST_SYS_PKGS)"
	@$(VPY) -c 'import ray, psycopg' 2>/dev/null || { \
	  echo "==> installing the distributed example's packages with pip: $(DIST_PY_PKGS)"; \
	  $(VPY) -m pip install -q $(foreach p,$(DIST_PY_PKGS),'$(p)') </dev/null; }

# $(1): ON to build the C++ tests as well. Skipped when the installed module is newer than every
# source and was built with what is asked. The build's own output goes to $(BUILD_LOG); the
# compile steps are shown as progress, and the log's tail when the build fails.
define install_module
	@if [ -f $(STAMP) ] && { [ "$(1)" = OFF ] || grep -qx ON $(STAMP); } && \
	   [ -z "$$(find $(MODULE_SOURCES) -newer $(STAMP) -print -quit)" ] && \
	   $(VPY) -c 'import velmora' 2>/dev/null; then exit 0; fi; \
	echo "==> building the native module$(if $(filter ON,$(1)), and its C++ tests,) and installing it into $(VENV)"; \
	echo "    (the first build takes about 5 minutes on 2 cores; later ones rebuild only what changed)"; \
	mkdir -p build; tty=0; [ -t 1 ] && tty=1; \
	set -o pipefail; \
	$(VPY) -m pip install --no-build-isolation -v -C cmake.define.VELMORA_BUILD_TESTS=$(1) . </dev/null 2>&1 \
	  | tee $(BUILD_LOG) \
	  | awk -v tty=$$tty '/^ *\[[0-9]+\/[0-9]+\] / { n++; \
	        line = $$0; sub(/^ +/, "", line); sub(/Building CXX object /, "compiling ", line); \
	        sub(/CMakeFiles\/[^\/]*\.dir\//, "", line); sub(/\.o$$/, "", line); \
	        if (tty) printf "\r\033[K    %s", line; else print "    " line; fflush() } \
	      END { if (tty && n) print "" }' \
	  || { echo "==> the build failed; the end of $(BUILD_LOG):"; tail -n 40 $(BUILD_LOG); exit 1; }; \
	echo $(1) > $(STAMP)
endef

install: sysdeps venv
	$(call install_module,OFF)

install-with-tests: sysdeps venv
	$(call install_module,ON)

cpp-test:
	@echo "==> running the C++ tests (ctest)"
	@ctest --test-dir $(BUILD) --output-on-failure -j2

py-test:
	@echo "==> running the Python tests (pytest)"
	@$(VPY) -m pytest -q tests

bench: install dist-deps
	$(VPY) -m pip install -q -r bench/requirements.txt </dev/null
	$(VPY) bench/run.py

# The C++ benchmarks (Google Benchmark), built apart from the module.
bench-cpp: sysdeps venv
	$(VENV)/bin/cmake -S . -B build/bench -G Ninja -DCMAKE_MAKE_PROGRAM=$(CURDIR)/$(VENV)/bin/ninja \
	  -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=ON -DPython3_EXECUTABLE=$(CURDIR)/$(VPY)
	$(VENV)/bin/ninja -C build/bench sse_bench http_bench agents_bench runtime_bench json_bench
	for b in sse http agents runtime json; do build/bench/bench/$${b}_bench; done

clean:
	rm -rf build
