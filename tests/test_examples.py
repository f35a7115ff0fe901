"""The scripts under examples/ run offline and print what they are meant to."""
import os
import pathlib
import subprocess
import sys

import velmora

from conftest import PROVIDER_VARS

ROOT = pathlib.Path(__file__).resolve().parent.parent


def run_offline(script):
    env = {k: v for k, v in os.environ.items() if k not in PROVIDER_VARS}
    return subprocess.run([sys.executable, str(ROOT / "examples" / script)], env=env, cwd=ROOT / "tests",
                          capture_output=True, text=True, check=True).stdout


def test_quickstart_prints_its_tour():
    out = run_offline("quickstart.py").splitlines()
    assert out[0] == "velmora " + velmora.engine_version()
    expected = [
        "validate_graph_json: 1 finding(s)",
        "  INVALID_EDGE_REFERENCE: Edge 'e2' references unknown node 'escalate'. at ['e2']",
        "compile_graph_yaml: 'Support triage' with 5 nodes, 5 edges, entry 'classify'",
        "available_providers: []",
        "resolve_model('balanced'): {\"provider\":\"mock\",\"model\":\"mock-model\",\"recommended\":false}",
        "list_components: 31 kinds, e.g. promptBuilder, jsonValidator, outputParser, router ...",
        "bm25Retriever: [('b', 3.831), ('a', 0.0)]",
        "list_prebuilt: 16 agents: summarizer, classifier, extractor, sqlGenerator, ragAnswerer ...",
        "run_prebuilt('summarizer') (offline): status=completed, model={'model': 'mock-model', 'provider': 'mock'}",
    ]
    for line in expected:
        assert line in out


def test_every_example_is_run_by_a_test():
    tests = "".join(p.read_text() for p in ROOT.glob("tests/test_*.py"))
    for script in sorted((ROOT / "examples").glob("*.py")):
        assert f'"{script.name}"' in tests, f"no test runs examples/{script.name}"


def test_support_agent_answers_from_its_python_tool_offline():
    assert run_offline("support_agent.py").splitlines() == [
        "model: offline function", "status: completed", "answer: Order A-17 is shipped; expected Thursday."]
    out = subprocess.run([sys.executable, str(ROOT / "examples" / "support_agent.py"), "Where is Z-9?"],
                         env={k: v for k, v in os.environ.items() if k not in PROVIDER_VARS},
                         capture_output=True, text=True, check=True).stdout
    assert out.splitlines()[-1] == "answer: I could not find order Z-9."


def test_chat_stream_prints_the_running_node_and_the_answer_offline():
    env = {k: v for k, v in os.environ.items() if k not in PROVIDER_VARS}
    for extra in ([], ["--async"]):
        out = subprocess.run([sys.executable, str(ROOT / "examples" / "chat_stream.py"), *extra, "  Is it late?  "],
                             env=env, capture_output=True, text=True, check=True).stdout
        assert out.splitlines() == ["[prepare] [answer] You asked: Is it late? (answered offline)",
                                    "(status: completed)"]
