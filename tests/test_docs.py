"""The Python examples of README.md and docs/*.md run, and print what they show.

Every ```python block is a `>>>` transcript; the blocks of one file share their names, as in one
interpreter session, and run from the repository root with no provider configured, so what they
show does not depend on the machine. A ```yaml block (a graph in the YAML graph language) belongs to
the session too: the Python block right after it finds its text as `yaml_text`, and must use it, so
no YAML example goes unchecked.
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
BLOCK = re.compile(r"^```(python|yaml)\n(.*?)^```$", re.S | re.M)


def python_blocks(path):
    """(line, code) of each Python block; the code of one that follows a YAML block first binds
    `yaml_text` to that block's text."""
    text = path.read_text()
    blocks, yaml_text = [], None
    for m in BLOCK.finditer(text):
        line = text.count("\n", 0, m.start(2))
        if m.group(1) == "yaml":
            assert yaml_text is None, f"{path.name}:{line}: a YAML block must be followed by a Python block"
            yaml_text = m.group(2)
            continue
        code = m.group(2)
        if yaml_text is not None:
            assert "yaml_text" in code, f"{path.name}:{line + 1}: this block does not use the YAML block above it"
            code = f">>> yaml_text = {yaml_text!r}\n" + code
            line -= 1  # the added line stands for the block's first line
            yaml_text = None
        blocks.append((line, code))
    assert yaml_text is None, f"{path.name}: the last YAML block is not followed by a Python block"
    return blocks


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

