# The two entry points: `make demo` and `make test`. Both install what is missing first.
SHELL := /bin/bash
PYTHON ?= python3
VENV := .venv
VPY := $(VENV)/bin/python
BUILD := build/py
# Paths relative to the tree let every clone and work tree share one compiler cache.
export CCACHE_BASEDIR ?= $(CURDIR)
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
SYS_PKGS := g++ make ccache pkg-config nlohmann-json3-dev libfyaml-dev libcurl4-openssl-dev \
            libssl-dev libicu-dev libgtest-dev libbenchmark-dev ca-certificates
PY_PKGS := scikit-build-core cmake ninja pytest pyyaml

.PHONY: demo test sysdeps venv install cpp-test py-test bench bench-cpp clean

demo: install
	$(VPY) examples/quickstart.py
	$(VPY) examples/retrieval_graph.py

test: sysdeps venv
	$(VPY) -m pip install --no-build-isolation -q -C cmake.define.VELMORA_BUILD_TESTS=ON .
	$(MAKE) cpp-test py-test

sysdeps:
	@missing=""; for p in $(SYS_PKGS); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing system packages:$$missing"; \
	  export DEBIAN_FRONTEND=noninteractive; \
	  $(SUDO) apt-get install -y -q $$missing </dev/null || \
	  { $(SUDO) apt-get update -q </dev/null && $(SUDO) apt-get install -y -q $$missing </dev/null; }; \
	fi

$(VENV)/.ready: pyproject.toml Makefile
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install -q --upgrade pip </dev/null
	$(VPY) -m pip install -q $(PY_PKGS) </dev/null
	touch $@

venv: $(VENV)/.ready

install: sysdeps venv
	$(VPY) -m pip install --no-build-isolation -q .

cpp-test:
	ctest --test-dir $(BUILD) --output-on-failure -j2

py-test:
	$(VPY) -m pytest -q tests

bench: install
	$(VPY) -m pip install -q -r bench/requirements.txt </dev/null
	$(VPY) bench/run.py

# The C++ benchmarks (Google Benchmark), built apart from the module.
bench-cpp: sysdeps venv
	$(VENV)/bin/cmake -S . -B build/bench -G Ninja -DCMAKE_MAKE_PROGRAM=$(CURDIR)/$(VENV)/bin/ninja \
	  -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=ON -DPython3_EXECUTABLE=$(CURDIR)/$(VPY)
	$(VENV)/bin/ninja -C build/bench sse_bench http_bench agents_bench runtime_bench
	for b in sse http agents runtime; do build/bench/bench/$${b}_bench; done

clean:
	rm -rf build
