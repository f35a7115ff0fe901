"""The Python examples of README.md and docs/*.md run, and print what they show.

Every ```python block is a `>>>` transcript; the blocks of one file share their names, as in one
interpreter session, and run from the repository root with no provider configured, so what they
show does not depend on the machine.
"""
import doctest
import os
import pathlib
import re

import pytest

from conftest import PROVIDER_VARS

ROOT = pathlib.Path(__file__).resolve().parent.parent
DOCS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
FLAGS = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE
BLOCK = re.compile(r"^```python\n(.*?)^```$", re.S | re.M)


def python_blocks(path):
    text = path.read_text()
    return [(text.count("\n", 0, m.start(1)), m.group(1)) for m in BLOCK.finditer(text)]


def clean_environment(monkeypatch):
    # Also whatever else selects or reaches a provider, so the documented offline answers hold.
    for name in list(PROVIDER_VARS) + [n for n in os.environ
                                       if n.startswith("VELMORA_") or n.endswith("_BASE_URL")
                                       or n.endswith("_API_KEY") or n == "OLLAMA_HOST"]:
        monkeypatch.delenv(name, raising=False)


@pytest.mark.parametrize("path", DOCS, ids=lambda p: str(p.relative_to(ROOT)))
def test_examples_print_what_they_show(path, monkeypatch):
    blocks = python_blocks(path)
    assert blocks, f"{path.name} has no Python examples"
    clean_environment(monkeypatch)
    monkeypatch.chdir(ROOT)
    parser = doctest.DocTestParser()
    session = {"__name__": "__doc_session__"}
    report = []
    saved = dict(os.environ)  # examples may set variables to show what they change
    try:
        for line, code in blocks:
            name = f"{path.name}:{line + 1}"
            test = parser.get_doctest(code, session, name, str(path), line)
            assert test.examples, f"{name}: a Python block must be a `>>>` transcript so its output is checked"
            runner = doctest.DocTestRunner(optionflags=FLAGS)
            runner.run(test, out=report.append, clear_globs=False)
            session = test.globs
    finally:
        os.environ.clear()
        os.environ.update(saved)
    assert not report, "".join(report)

