"""regexExtractor with "syntax": "regex" through the module: capture groups over text beyond ASCII,
patterns that do not compile, a search past ICU's step limit, and what its regular expressions can do
with the wheel's empty ICU data library."""
import json
import os
import pathlib
import subprocess
import sys

import pytest

import velmora

ROOT = pathlib.Path(__file__).resolve().parent.parent
EMOJI = "\U0001f600"


def extract(text, **params):
    params = {"from": "t", "into": "m", "syntax": "regex", **params}
    return json.loads(velmora.run_component("regexExtractor", json.dumps(params), json.dumps({"t": text})))["m"]


def error_of(text, **params):
    params = {"from": "t", "into": "m", "syntax": "regex", **params}
    with pytest.raises(ValueError) as err:
        velmora.run_component("regexExtractor", json.dumps(params), json.dumps({"t": text}))
    return err.value.args[0]


@pytest.mark.parametrize("params, text, expected", [
    ({"pattern": r"[A-Z]-\d+", "all": True}, "Tickets A-17, B-2 and c-3", ["A-17", "B-2"]),
    ({"pattern": r"[A-Z]-\d+"}, "Tickets A-17, B-2", "A-17"),
    ({"pattern": r"(\w+)@(\w+)\.com", "group": 1, "all": True}, "ann@acme.com; b\u00f8@zeta.com", ["ann", "b\u00f8"]),
    ({"pattern": r"\p{Lu}\p{Ll}+", "all": True}, "\u03a9mega \u00c9lan bob", ["\u03a9mega", "\u00c9lan"]),
    ({"pattern": EMOJI + r"(\w+)", "group": 1}, EMOJI * 2 + "\u65e5\u672c!", "\u65e5\u672c"),
    ({"pattern": r"(x)?y", "group": 1, "all": True}, "xy y", ["x", None]),
    ({"pattern": r"(?i)^stra\u00dfe$"}, "STRASSE", "STRASSE"),
    ({"pattern": r"\d+", "all": True}, "none here", []),
])
def test_regex_matches_and_groups(params, text, expected):
    assert extract(text, **params) == expected


def test_literal_syntax_stays_the_default():
    params = {"from": "t", "into": "m", "pattern": r"[A-Z]-\d+", "all": True}
    run = lambda p: json.loads(velmora.run_component("regexExtractor", json.dumps(p), '{"t": "A-17"}'))["m"]
    assert run(params) == [] and run(dict(params, syntax="literal")) == []
    assert run(dict(params, syntax="regex")) == ["A-17"]


@pytest.mark.parametrize("params, fault", [
    ({"pattern": "(ab"}, "param `pattern` is invalid: does not compile: unbalanced parentheses at line 1 column 3"),
    ({"pattern": "\u00e9" + EMOJI + "[z-a]"},
     "param `pattern` is invalid: does not compile: a range [x-y] whose x comes after y at line 1 column 6"),
    ({"pattern": r"\p{Nope}"},
     "param `pattern` is invalid: does not compile: an unknown Unicode property at line 1 column 8"),
    ({"pattern": r"(a)(b)", "group": 3}, "param `group` is invalid: the pattern has no capture group 3 (it has 2)"),
    ({"pattern": "a", "syntax": "posix"}, 'param `syntax` is invalid: expected "literal" or "regex", got "posix"'),
])
def test_patterns_that_do_not_compile_are_build_errors(params, fault):
    assert error_of("", **params) == f"component 'regexExtractor': component regexExtractor: {fault}"


def test_a_catastrophic_pattern_ends_as_an_error_within_the_limit():
    assert error_of("a" * 40 + "!", pattern="(a+)+$") == (
        "component 'regexExtractor' failed: component regexExtractor: matching the pattern `(a+)+$` took too "
        "long (past ICU's limit of 1000 match steps)")
    assert extract("a" * 40, pattern="(a+)+$") == "a" * 40


# The wheel carries an empty stand-in for ICU's data library (packaging/icu_data_stub.cpp). Loading the
# installed module with that stand-in ahead of the machine's data library puts it in the same place.
ALIKE = [r"\d+", r"[A-Z]-\d+", r"\w+", r"\p{L}+", r"\p{Greek}+", r"\p{Lu}", r"(?i)stra\u00dfe", r"\b\w",
         r"[[:alpha:]]+", r"\p{Block=Greek}", r"\h+", r"\R"]
NEEDS_DATA = {
    r"\N{LATIN SMALL LETTER A}": "component 'regexExtractor': component regexExtractor: param `pattern` is "
                                 "invalid: needs ICU data that this installation leaves out (U_FILE_ACCESS_ERROR)",
    r"\p{Emoji}": "component 'regexExtractor': component regexExtractor: param `pattern` is invalid: does not "
                  "compile: an unknown Unicode property at line 1 column 9",
    r"\X": "component 'regexExtractor' failed: component regexExtractor: matching the pattern `\\X` needs ICU "
           "data that this installation leaves out (U_MISSING_RESOURCE_ERROR)",
}
PROBE = """
import json, sys, velmora
out = {}
for pattern in json.loads(sys.argv[1]):
    params = {"from": "t", "into": "m", "pattern": pattern, "syntax": "regex", "all": True}
    try:
        channels = json.dumps({"t": sys.argv[2]})
        out[pattern] = json.loads(velmora.run_component("regexExtractor", json.dumps(params), channels))
    except ValueError as err:
        out[pattern] = err.args[0]
print(json.dumps(out))
"""
TEXT = "Stra\u00dfe STRASSE \u03a9mega \u03b1\u03b2\u03b3 A-17 x_1 \u65e5\u672c 42 \ufb01 " + EMOJI + " a e\u0301\r\nz"


@pytest.fixture(scope="module")
def stub_library(tmp_path_factory):
    major = subprocess.run(["pkg-config", "--modversion", "icu-uc"], check=True, capture_output=True,
                           text=True).stdout.split(".")[0]
    folder = tmp_path_factory.mktemp("icu-stub")
    subprocess.run(["g++", "-O2", "-shared", "-fPIC", f"-DICU_MAJOR={major}", f"-Wl,-soname,libicudata.so.{major}",
                    "-o", folder / f"libicudata.so.{major}", ROOT / "packaging" / "icu_data_stub.cpp"], check=True)
    return folder


def probe(patterns, library_path=None):
    env = dict(os.environ)
    if library_path:
        env["LD_LIBRARY_PATH"] = str(library_path)
    run = subprocess.run([sys.executable, "-c", PROBE, json.dumps(patterns), TEXT], env=env, check=True,
                         capture_output=True, text=True)
    return json.loads(run.stdout)


def test_regular_expressions_with_the_wheels_icu_data(stub_library):
    patterns = ALIKE + list(NEEDS_DATA)
    full, stub = probe(patterns), probe(patterns, stub_library)
    for pattern in ALIKE:
        assert isinstance(full[pattern], dict) and full[pattern]["m"], pattern
        assert stub[pattern] == full[pattern], pattern
    for pattern, error in NEEDS_DATA.items():
        assert isinstance(full[pattern], dict) and full[pattern]["m"], pattern
        assert stub[pattern] == error
