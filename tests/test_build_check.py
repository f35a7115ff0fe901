"""A build from source on a machine without the system packages stops before CMake looks for a compiler,
naming each missing Debian package and the one apt-get line that installs them (cmake/SystemPackages.cmake).

The machine's packages stay installed: the check is pointed at an include directory that holds the
headers of only some packages, and at a PATH without a compiler."""
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
# package -> header the check looks for (all but libfyaml-dev and libicu-dev are put in place)
PRESENT = {"nlohmann-json3-dev": "nlohmann/json.hpp", "libsimdjson-dev": "simdjson.h",
           "libcurl4-openssl-dev": "curl/curl.h", "libssl-dev": "openssl/ssl.h"}


def cmake():
    beside = pathlib.Path(sys.executable).with_name("cmake")
    return str(beside) if beside.exists() else shutil.which("cmake")


@pytest.fixture
def some_headers(tmp_path):
    include = tmp_path / "include"
    for header in PRESENT.values():
        real = next(p for d in ["/usr/include", *map(str, pathlib.Path("/usr/include").glob("*-linux-gnu"))]
                    if (p := pathlib.Path(d) / header).exists())
        (include / header).parent.mkdir(parents=True, exist_ok=True)
        (include / header).symlink_to(real)
    return include


def apt_line(output):
    lines = [line.strip() for line in output.splitlines() if "apt-get install" in line]
    assert len(lines) == 1, output
    return re.sub(r"^sudo ", "", lines[0])


def test_configure_names_the_missing_packages_before_looking_for_a_compiler(tmp_path, some_headers):
    bare = tmp_path / "bin"  # a PATH with neither a compiler nor pkg-config
    bare.mkdir()
    env = {k: v for k, v in os.environ.items() if k not in ("CXX", "CC")}
    env["PATH"] = str(bare)
    run = subprocess.run([cmake(), "-S", ROOT, "-B", tmp_path / "build", "-DVELMORA_BUILD_TESTS=OFF",
                          f"-DVELMORA_SYSTEM_INCLUDE_DIRS={some_headers}"],
                         env=env, capture_output=True, text=True)
    output = run.stdout + run.stderr
    assert run.returncode != 0
    assert apt_line(output) == "apt-get install -y g++ pkg-config libfyaml-dev libicu-dev"
    assert "libfyaml-dev (no libfyaml.h)" in output and "libicu-dev (no unicode/uchar.h)" in output
    assert "compiler identification" not in output and "find_package" not in output


def test_tests_and_benchmarks_add_their_packages(tmp_path, some_headers):
    run = subprocess.run([cmake(), "-S", ROOT, "-B", tmp_path / "build", "-DVELMORA_BUILD_BENCH=ON",
                          f"-DVELMORA_SYSTEM_INCLUDE_DIRS={some_headers}"], capture_output=True, text=True)
    assert apt_line(run.stdout + run.stderr) == \
        "apt-get install -y libfyaml-dev libicu-dev libgtest-dev libbenchmark-dev"


def test_pip_install_stops_with_the_apt_get_line(tmp_path, some_headers):
    run = subprocess.run([sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-deps",
                          "-C", f"build-dir={tmp_path / 'build'}",
                          "-C", f"cmake.define.VELMORA_SYSTEM_INCLUDE_DIRS={some_headers}", ROOT],
                         capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=300)
    assert run.returncode != 0
    assert apt_line(run.stdout + run.stderr) == "apt-get install -y libfyaml-dev libicu-dev"
