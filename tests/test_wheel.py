"""The wheel `make wheel` repairs is self-contained: installed into a fresh virtual environment it loads
only the libraries it carries and those the manylinux policy lets it take from the machine, runs the
quickstart with the machine's copies of the bundled libraries made unreadable, imports in an isolated
interpreter (`-I`), and reaches a provider over HTTPS with the machine's CA certificates.

`make wheel-test` (part of `make test`) builds the wheel and runs this file with VELMORA_WHEEL naming it.
"""
import json
import os
import pathlib
import re
import subprocess
import sys
import venv
import zipfile

import pytest

from conftest import PROVIDER_VARS
from test_tls import ANSWER, STORES, needs_namespaces
from tls_support import bundle_with, certificate, https_call, in_mount_namespace

WHEEL = os.environ.get("VELMORA_WHEEL")
if not WHEEL:
    pytest.skip("run by `make wheel-test`, which builds the wheel and names it in VELMORA_WHEEL",
                allow_module_level=True)
WHEEL = pathlib.Path(WHEEL)
ROOT = pathlib.Path(__file__).resolve().parent.parent
QUICKSTART = ROOT / "examples" / "quickstart.py"
# auditwheel names a bundled copy of the machine's file <base>.<rest> <base>-<8 hex digits>.<rest>.
BUNDLED = re.compile(r"^(?P<base>[^.]+)-[0-9a-f]{8}\.(?P<ext>.+)$")


def platform_tag():
    return WHEEL.name.removesuffix(".whl").split("-")[-1]


def allowed_system_libraries():
    """What the wheel's manylinux policy lets it take from the machine (auditwheel's own table)."""
    import auditwheel

    table = json.loads((pathlib.Path(auditwheel.__file__).parent / "policy" / "manylinux-policy.json").read_text())
    name = platform_tag().split(".")[0].removesuffix("_x86_64")
    return set(next(p for p in table if p["name"] == name)["lib_whitelist"])


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    home = tmp_path_factory.mktemp("wheel-venv")
    venv.EnvBuilder(with_pip=True).create(home / "venv")
    python = home / "venv" / "bin" / "python"
    subprocess.run([python, "-m", "pip", "install", "-q", "--no-index", "--no-deps", WHEEL],
                   check=True, capture_output=True)
    site = pathlib.Path(subprocess.run([python, "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"],
                                       check=True, capture_output=True, text=True).stdout.strip())
    module = next(site.glob("velmora.*.so"))
    return {"python": python, "site": site, "module": module, "libs": site / "velmora.libs"}


def machine_copies(libs):
    """The machine's own files of every library the wheel carries (as the loader would find them)."""
    cache = subprocess.run(["ldconfig", "-p"], check=True, capture_output=True, text=True).stdout
    found = {}
    for line in cache.splitlines():
        m = re.match(r"\s*(\S+) \(([^)]*)\) => (\S+)", line)
        if m and "x86-64" in m.group(2):
            real = os.path.realpath(m.group(3))  # known by its file name and by its soname
            found.setdefault(os.path.basename(real), real)
            found.setdefault(m.group(1), real)
    copies = []
    for lib in libs.iterdir():
        m = BUNDLED.match(lib.name)
        assert m, f"{lib.name} is not named as auditwheel names a bundled library"
        original = f"{m['base']}.{m['ext']}"
        assert original in found, f"the machine has no {original} for {lib.name}"
        copies.append(found[original])
    return sorted(set(copies))


def hidden(copies, empty):
    """Shell lines that put an empty file over each of the machine's copies."""
    return "\n".join(f'mount --bind "{empty}" "{path}"' for path in copies)


def test_wheel_carries_the_module_its_libraries_and_the_stubs():
    names = zipfile.ZipFile(WHEEL).namelist()
    assert "velmora.pyi" in names and "velmora-stubs/__init__.pyi" in names
    assert any(re.fullmatch(r"velmora\.cpython-[^/]*\.so", n) for n in names)
    bundled = {BUNDLED.match(pathlib.PurePath(n).name)["base"]
               for n in names if n.startswith("velmora.libs/") and not n.endswith("/")}
    for lib in ("libcurl", "libssl", "libcrypto", "libicuuc", "libicui18n", "libicudata", "libfyaml", "libsimdjson"):
        assert lib in bundled, sorted(bundled)
    assert re.fullmatch(r"manylinux_2_\d+_x86_64(\.manylinux_2_\d+_x86_64)*", platform_tag())


def test_auditwheel_finds_the_wheel_consistent_with_its_tag():
    show = subprocess.run([pathlib.Path(sys.executable).with_name("auditwheel"), "show", WHEEL],
                          check=True, capture_output=True, text=True).stdout
    tag = platform_tag().split(".")[0]
    assert f'consistent with the following platform tag: "{tag}"' in " ".join(show.split()), show


def test_installed_module_loads_only_bundled_and_allowed_libraries(installed):
    allowed = allowed_system_libraries() | {"ld-linux-x86-64.so.2"}
    ldd = subprocess.run(["ldd", installed["module"]], check=True, capture_output=True, text=True).stdout
    from_machine = []
    for line in ldd.splitlines():
        line = line.strip()
        assert "not found" not in line, ldd
        name, _, rest = line.partition(" => ")
        path = rest.split(" (")[0] if rest else name.split(" (")[0]
        if name.startswith("linux-vdso") or not path:
            continue
        if pathlib.Path(path).parent == installed["libs"]:
            continue
        from_machine.append(pathlib.PurePath(path).name)
    assert set(from_machine) <= allowed, sorted(set(from_machine) - allowed)
    assert len(list(installed["libs"].iterdir())) >= 7


@needs_namespaces
def test_quickstart_runs_with_the_machines_copies_hidden(installed, tmp_path):
    empty = tmp_path / "empty"
    empty.write_bytes(b"")
    copies = machine_copies(installed["libs"])
    assert any("libcurl" in c for c in copies) and any("libicuuc" in c for c in copies), copies
    setup = hidden(copies, empty)
    nowhere = tmp_path / "nowhere"
    nowhere.mkdir()
    env = {k: v for k, v in os.environ.items() if k not in PROVIDER_VARS}
    env["LD_LIBRARY_PATH"] = str(nowhere)  # the search path pointed away as well
    # The hiding works: each of the machine's copies reads as an empty file.
    probe = subprocess.run(in_mount_namespace(setup, [installed["python"], "-c",
                                                      "import os, sys; print(sum(map(os.path.getsize, sys.argv[1:])))",
                                                      *copies]),
                           env=env, capture_output=True, text=True)
    assert probe.stdout.strip() == "0", probe.stderr
    from_wheel = subprocess.run(in_mount_namespace(setup, [installed["python"], QUICKSTART]),
                                env=env, cwd=tmp_path, capture_output=True, text=True)
    assert from_wheel.returncode == 0, from_wheel.stderr
    from_source = subprocess.run([sys.executable, QUICKSTART], env=env, cwd=tmp_path,
                                 capture_output=True, text=True, check=True)
    assert from_wheel.stdout == from_source.stdout
    isolated = subprocess.run(in_mount_namespace(setup, [installed["python"], "-I", "-c",
                                                         "import velmora; print(velmora.__file__)"]),
                              env=env, cwd="/", capture_output=True, text=True)
    assert isolated.returncode == 0, isolated.stderr
    assert pathlib.Path(isolated.stdout.strip()) == installed["module"]


def test_isolated_interpreter_imports_the_installed_module(installed):
    run = subprocess.run([installed["python"], "-I", "-c",
                          "import velmora; print(velmora.__file__, velmora.engine_version())"],
                         cwd="/", capture_output=True, text=True, check=True)
    path, version = run.stdout.split()
    assert pathlib.Path(path) == installed["module"] and version == "1.4.0"


@pytest.fixture(scope="module")
def cert_key(tmp_path_factory):
    return certificate(tmp_path_factory.mktemp("tls"))


def test_https_trusted_through_ssl_cert_file(installed, cert_key):
    summary = https_call(installed["python"], cert_key, {"SSL_CERT_FILE": str(cert_key[0])})
    assert summary.get("reasoning", "").endswith(ANSWER), summary


@needs_namespaces
@pytest.mark.parametrize("store", STORES.values(), ids=STORES.keys())
def test_https_trusted_through_the_machine_store(installed, cert_key, tmp_path, store):
    setup = store.format(bundle=bundle_with(cert_key[0], tmp_path), cert=cert_key[0])
    summary = https_call(installed["python"], cert_key, setup=setup)
    assert summary.get("reasoning", "").endswith(ANSWER), summary


# What the module calls of ICU: character properties and root-locale case mappings, whose tables
# libicuuc carries itself, and regular expressions (libicui18n), whose patterns find their property
# tables there too. The wheel's ICU data library is an empty stub (packaging/icu_data_stub.cpp);
# a function that reads ICU's data (normalization beyond NFC, break iterators, collation, converters,
# locale names) needs the full data library back: see the wheel recipe in the Makefile. What regular
# expressions cannot do without it is listed in tests/test_regex_extractor.py (NEEDS_DATA).
ICU_CALLS = {
    "u_charType", "u_hasBinaryProperty", "u_isUWhiteSpace", "u_tolower", "u_errorName",
    "icu::UnicodeString::toLower(icu::Locale const&)", "icu::UnicodeString::toUpper(icu::Locale const&)",
    "icu::UnicodeString::fromUTF8(icu::StringPiece)", "icu::UnicodeString::~UnicodeString()",
    "icu::UnicodeString::toUTF8(icu::ByteSink&) const", "icu::Locale::getRoot()",
    "icu::UMemory::operator delete(void*)", "icu::ByteSink::GetAppendBuffer(int, int, char*, int, int*)",
    "icu::ByteSink::Flush()", "icu::ByteSink::~ByteSink()", "typeinfo for icu::ByteSink",
    "icu::RegexPattern::compile(icu::UnicodeString const&, unsigned int, UParseError&, UErrorCode&)",
    "icu::RegexPattern::matcher(UErrorCode&) const",
    "icu::RegexPattern::matcher(icu::UnicodeString const&, UErrorCode&) const",
    "icu::RegexPattern::~RegexPattern()", "icu::RegexMatcher::~RegexMatcher()",
    "icu::RegexMatcher::setTimeLimit(int, UErrorCode&)", "icu::RegexMatcher::find(UErrorCode&)",
    "icu::RegexMatcher::groupCount() const", "icu::RegexMatcher::group(int, UErrorCode&) const",
    "icu::RegexMatcher::start(int, UErrorCode&) const",
}


def test_module_calls_only_icu_functions_whose_tables_libicuuc_carries(installed):
    nm = subprocess.run(["nm", "-D", "-C", "--undefined-only", installed["module"]],
                        check=True, capture_output=True, text=True).stdout
    calls = set()
    for line in nm.splitlines():
        symbol = line.split(" U ", 1)[-1].strip()
        plain = re.sub(r"icu_\d+::", "icu::", re.sub(r"^(u_\w+?)_\d+$", r"\1", symbol))
        if plain != symbol or plain.startswith("u_"):
            calls.add(plain)
    assert calls <= ICU_CALLS, f"new ICU calls may need ICU's data: {sorted(calls - ICU_CALLS)}"


def test_icu_answers_alike_for_every_code_point_with_the_stub_data(installed):
    uc = next(installed["libs"].glob("libicuuc-*"))
    data = next(installed["libs"].glob("libicudata-*"))
    assert data.stat().st_size < 100_000, "the ICU data library travels whole"
    major = BUNDLED.match(uc.name)["ext"].split(".")[1]
    probe = pathlib.Path(__file__).with_name("icu_probe.py")
    # The wheel's libicuuc with the stub, against the machine's with the full data library.
    runs = [subprocess.Popen([installed["python"], probe, lib, major], stdout=subprocess.PIPE, text=True)
            for lib in (uc, f"libicuuc.so.{major}")]
    digests = [run.communicate(timeout=120)[0].strip() for run in runs]
    assert all(run.returncode == 0 for run in runs)
    assert digests[0] == digests[1] and len(digests[0]) == 64


def test_regular_expressions_in_the_wheel(installed):
    from test_regex_extractor import ALIKE, NEEDS_DATA, PROBE, TEXT

    patterns = ALIKE + list(NEEDS_DATA)
    runs = [subprocess.run([python, "-I", "-c", PROBE, json.dumps(patterns), TEXT], cwd="/", check=True,
                           capture_output=True, text=True) for python in (installed["python"], sys.executable)]
    wheel, source = (json.loads(run.stdout) for run in runs)
    assert {p: wheel[p] for p in ALIKE} == {p: source[p] for p in ALIKE}
    assert {p: wheel[p] for p in NEEDS_DATA} == NEEDS_DATA
