"""The module frame: functions, signatures, argument binding and error mapping."""
import inspect
import json

import pytest

import velmora

SOUND = {
    "id": "g",
    "version": "1",
    "name": "G",
    "channels": {},
    "nodes": [{"id": "a", "type": "action", "label": "A"}],
    "edges": [],
    "entryNodeId": "a",
}


def test_module_carries_only_functions():
    public = {n for n in dir(velmora) if not n.startswith("__")}
    assert public, "module exposes no functions"
    for name in public:
        assert inspect.isbuiltin(getattr(velmora, name)), name
    assert {"engine_version", "validate_graph_json"} <= public


def test_engine_version():
    assert velmora.engine_version() == "1.4.0"
    with pytest.raises(TypeError):
        velmora.engine_version(1)


def test_signatures_and_docstrings():
    sig = inspect.signature(velmora.validate_graph_json)
    assert list(sig.parameters) == ["definition_json"]
    assert velmora.validate_graph_json.__doc__.startswith("Validate a graph definition (JSON string).")
    assert str(inspect.signature(velmora.engine_version)) == "()"


def test_validate_sound_graph_keyword_and_positional():
    text = json.dumps(SOUND)
    assert velmora.validate_graph_json(text) == "[]"
    assert velmora.validate_graph_json(definition_json=text) == "[]"
    with pytest.raises(TypeError):
        velmora.validate_graph_json(text, definition_json=text)
    with pytest.raises(TypeError):
        velmora.validate_graph_json(text, text)
    with pytest.raises(TypeError):
        velmora.validate_graph_json(nope=text)


@pytest.mark.parametrize("bad", [None, 1, b"{}", ["{}"]])
def test_non_str_argument_is_type_error_naming_parameter(bad):
    with pytest.raises(TypeError, match="definition_json"):
        velmora.validate_graph_json(bad)


def test_findings_are_a_json_array_string():
    g = dict(SOUND, entryNodeId="zz", unknownTopLevel={"x": 1})
    out = velmora.validate_graph_json(json.dumps(g))
    assert isinstance(out, str)
    assert json.loads(out) == [
        {"code": "MISSING_ENTRY_NODE", "message": "Entry node 'zz' is not declared in the graph.", "path": ["zz"]}
    ]
    assert out.startswith('[{"code":"MISSING_ENTRY_NODE","message":')


@pytest.mark.parametrize(
    "text, fragment",
    [
        ("not json", "invalid graph JSON: "),
        (json.dumps({k: v for k, v in SOUND.items() if k != "entryNodeId"}), "missing field `entryNodeId`"),
        (json.dumps(dict(SOUND, nodes=[{"id": "a", "type": "human_gate", "label": "A"}])), "unknown variant `human_gate`"),
        (json.dumps(dict(SOUND, nodes=[{"id": "a", "type": "action", "label": 5}])), "invalid type: integer `5`"),
        ('{"id":"g","id":"h"}', "duplicate field `id`"),
        ('{"metadata":' + "[" * 100_000, "nesting deeper than 128 levels"),
        ('"\\ud800"', "lone leading surrogate"),
        ('"\\q"', "invalid escape"),
    ],
    ids=["not-json", "missing", "variant", "type", "duplicate", "deep", "surrogate", "escape"],
)
def test_malformed_definitions_raise_value_error(text, fragment):
    with pytest.raises(ValueError) as err:
        velmora.validate_graph_json(text)
    message = err.value.args[0]
    assert message.startswith("invalid graph JSON: ")
    assert fragment in message
    assert " at line " in message


def test_lone_surrogate_in_python_str_is_value_error():
    with pytest.raises(ValueError, match="definition_json"):
        velmora.validate_graph_json('{"id":"\ud800"}')


def test_huge_input_is_an_error_not_a_crash():
    text = '{"id":"' + "x" * (100 * 1024 * 1024) + '"'
    with pytest.raises(ValueError, match="EOF while parsing"):
        velmora.validate_graph_json(text)


def test_mutated_definitions_never_crash():
    import random

    rnd = random.Random(1234)
    base = json.dumps(dict(SOUND, metadata={"a": [1, 2.5, None, True, "x\u00e9"]}))
    alphabet = '{}[]:,"\\0123456789.eE+-tfnul ' + "\u00e9\u2028"
    for _ in range(3000):
        chars = list(base)
        for _ in range(rnd.randint(1, 4)):
            op = rnd.random()
            pos = rnd.randrange(len(chars))
            if op < 0.4:
                chars[pos] = rnd.choice(alphabet)
            elif op < 0.7:
                del chars[pos]
            else:
                chars.insert(pos, rnd.choice(alphabet))
        text = "".join(chars)
        try:
            out = velmora.validate_graph_json(text)
        except ValueError as err:
            assert err.args[0].startswith("invalid graph JSON: ")
        else:
            assert isinstance(json.loads(out), list)


def test_type_stub_matches_the_module():
    import ast
    import pathlib

    stub = pathlib.Path(velmora.__file__).with_name("velmora.pyi")
    if not stub.exists():  # running against a build tree rather than an installed module
        stub = pathlib.Path(__file__).parents[1] / "src" / "python" / "velmora.pyi"
    tree = ast.parse(stub.read_text())
    declared = {f.name: [a.arg for a in f.args.args + f.args.kwonlyargs]
                for f in tree.body if isinstance(f, ast.FunctionDef)}
    public = {n for n in dir(velmora) if not n.startswith("__")}
    assert set(declared) == public
    for name, params in declared.items():
        signature = inspect.signature(getattr(velmora, name))
        assert params == list(signature.parameters), name
        keyword_only = [p for p in signature.parameters.values() if p.kind == p.KEYWORD_ONLY]
        assert [p.name for p in keyword_only] == [a.arg for f in tree.body if isinstance(f, ast.FunctionDef)
                                                  and f.name == name for a in f.args.kwonlyargs], name


def test_running_out_of_memory_is_a_memory_error_and_the_process_goes_on():
    # In a process of its own whose address space is capped just above what it holds: the call's
    # allocations fail inside the engine, which must raise MemoryError, not an internal fault.
    import subprocess
    import sys
    import textwrap

    code = textwrap.dedent("""
        import json, resource, velmora
        text = json.dumps({"t": "Abc " * 25_000_000})
        params = json.dumps({"from": "t", "into": "out", "lowercase": True, "collapseWhitespace": True})
        with open("/proc/self/statm") as f:
            size = int(f.read().split()[0]) * resource.getpagesize()
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (size + 120 * 2**20, hard))
        try:
            velmora.run_component("textCleaner", params, text)
            print("no error")
        except MemoryError:
            print("MemoryError")
        del text
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        print(velmora.run_component("textCleaner", params, json.dumps({"t": "Still Here"})))
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.stdout.splitlines() == ["MemoryError", '{"out":"still here"}'], out.stderr
