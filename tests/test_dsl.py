"""compile_graph_yaml: the YAML graph language end to end, its three error kinds and hostile input."""
import inspect
import json
import pathlib
import random

import pytest

import velmora

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples" / "graphs"
PARSE = "failed to parse graph YAML: "
DSL = "graph DSL validation failed: "
STRUCT = "graph structural validation failed: "


def compile_(text):
    return json.loads(velmora.compile_graph_yaml(text))


def error_of(text):
    with pytest.raises(ValueError) as info:
        velmora.compile_graph_yaml(text)
    (message,) = info.value.args
    return message


def test_signature_docstring_and_argument_binding():
    assert str(inspect.signature(velmora.compile_graph_yaml)) == "(yaml)"
    assert velmora.compile_graph_yaml.__doc__ == (
        "Compile graph DSL YAML into a validated `GraphDefinition` (JSON string).\n"
        "Raises `ValueError` on parse, DSL, or structural validation failure."
    )
    text = "nodes: [{id: a}]\nentryNodeId: a"
    assert velmora.compile_graph_yaml(yaml=text) == velmora.compile_graph_yaml(text)
    for bad in (None, 1, b"nodes: []"):
        with pytest.raises(TypeError, match="yaml"):
            velmora.compile_graph_yaml(bad)
    with pytest.raises(TypeError):
        velmora.compile_graph_yaml()


def test_single_action_node_compiles_to_the_minimal_definition():
    out = velmora.compile_graph_yaml("nodes:\n  - id: a\n    type: action\nentryNodeId: a\n")
    assert out == (
        '{"id":"","version":"","name":"","channels":{},'
        '"nodes":[{"id":"a","type":"action","label":""}],"edges":[],"entryNodeId":"a"}'
    )


def test_full_document_maps_every_field():
    d = compile_(
        """
id: g
version: "1.0"
name: Demo
recursionLimit: 5
entryNodeId: a
channels:
  zeta: {type: string, default: null}
  alpha: {type: list, reducer: append, default: [1, "2", 3.5, true, ~]}
  beta: {reducer: Merge}
nodes:
  - {id: a, label: Start, type: agent}
  - {id: b, type: subgraph, graph: " flows@1.2.3 "}
  - {id: c, type: tool, graph: other@0.0.1}
  - {id: d, type: Agent}
  - {id: e, type: human-gate}
edges:
  - {id: e1, from: a, to: b}
  - {id: e2, from: b, to: c, type: conditional, condition: "  ok  "}
  - {id: e3, from: c, to: d, type: error, condition: fine}
  - {id: e4, from: d, to: e, type: default}
"""
    )
    assert list(d) == ["id", "version", "name", "recursionLimit", "channels", "nodes", "edges", "entryNodeId"]
    assert (d["id"], d["version"], d["name"], d["recursionLimit"], d["entryNodeId"]) == ("g", "1.0", "Demo", 5, "a")
    assert d["channels"] == {
        "alpha": {"type": "list", "reducer": "append", "default": [1, "2", 3.5, True, None]},
        "beta": {"type": "unknown", "reducer": "replace"},
        "zeta": {"type": "string", "reducer": "replace", "default": None},
    }
    assert list(d["channels"]) == ["alpha", "beta", "zeta"]
    assert d["nodes"] == [
        {"id": "a", "type": "agent", "label": "Start"},
        {"id": "b", "type": "subgraph", "label": "", "subgraphId": "flows"},
        # A reference is kept whatever the node's kind.
        {"id": "c", "type": "tool", "label": "", "subgraphId": "other"},
        {"id": "d", "type": "action", "label": ""},
        {"id": "e", "type": "human-gate", "label": ""},
    ]
    assert d["edges"] == [
        {"id": "e1", "from": "a", "to": "b", "type": "default"},
        {"id": "e2", "from": "b", "to": "c", "type": "conditional", "condition": "  ok  "},
        {"id": "e3", "from": "c", "to": "d", "type": "default", "condition": "fine"},
        {"id": "e4", "from": "d", "to": "e", "type": "default"},
    ]


@pytest.mark.parametrize(
    "header, field, want",
    [
        ("id: 42", "id", ""),
        ("id: '42'", "id", "42"),
        ("version: 1.5", "version", ""),
        ("version: '1.5'", "version", "1.5"),
        ("name: true", "name", ""),
        ("name: yes", "name", "yes"),
        ("name: on", "name", "on"),
        ("name: ~", "name", ""),
        ("recursionLimit: 25", "recursionLimit", 25),
        ("recursionLimit: 0o31", "recursionLimit", 25),
        ("recursionLimit: '25'", "recursionLimit", None),
        ("recursionLimit: -1", "recursionLimit", None),
        ("recursionLimit: 2.5", "recursionLimit", None),
        ("recursionLimit: 4294967295", "recursionLimit", 4294967295),
        ("recursionLimit: 4294967296", "recursionLimit", None),
    ],
)
def test_header_fields_read_only_text_and_in_range_integers(header, field, want):
    d = compile_(f"{header}\nnodes: [{{id: a}}]\nentryNodeId: a\n")
    assert d.get(field) == want


def test_parse_errors():
    message = error_of("nodes: [a, b\nentryNodeId: a")
    assert message.startswith(PARSE)
    assert " at line " in message and " column " in message
    assert error_of("a: 1\na: 2") == PARSE + "duplicate mapping key `a` at line 2 column 1"


def test_missing_entry_node_reports_the_empty_id_with_its_location():
    expected = DSL + "Entry node '' does not exist. (graph.yaml:1:1)"
    assert error_of("nodes: [{id: a}]") == expected
    # Documents that are no mapping parse to an empty tree and fail the same way.
    for text in ("", "# nothing\n", "[1, 2]", "just text"):
        assert error_of(text) == expected


def test_dsl_errors_are_joined_in_check_order():
    text = """
entryNodeId: a
nodes:
  - {id: a}
  - {id: s, type: subgraph, graph: "flows@1.2"}
edges:
  - {id: e1, from: a, to: ghost}
  - {id: e2, from: a, to: s, condition: "   "}
"""
    assert error_of(text) == DSL + "; ".join(
        [
            "Edge 'e1' references unknown nodes. (graph.yaml:1:1)",
            "Edge 'e2' has an empty condition. (graph.yaml:1:1)",
            "Subgraph node 's' requires a graph reference. (graph.yaml:1:1)",
        ]
    )


def test_a_loop_compiles_with_or_without_a_recursion_limit():
    body = "nodes: [{id: a}, {id: b}]\nedges:\n  - {id: e1, from: a, to: b}\n  - {id: e2, from: b, to: a}\nentryNodeId: a\n"
    without = compile_(body)
    with_limit = compile_("recursionLimit: 3\n" + body)
    assert "recursionLimit" not in without
    assert with_limit.pop("recursionLimit") == 3
    assert with_limit == without


@pytest.mark.parametrize(
    "body, message",
    [
        (
            "nodes: [{id: a}, {id: b}]\nedges: [{id: e, from: a, to: b, type: conditional}]",
            "Conditional edge 'e' requires a non-empty named condition.",
        ),
        ("nodes: [{id: a}, {id: a}]", "Duplicate node id 'a'."),
        (
            "nodes: [{id: a}]\nedges: [{id: e, from: a, to: a}, {id: e, from: a, to: a}]",
            "Duplicate edge id 'e'.",
        ),
    ],
)
def test_structural_findings_after_the_dsl_checks(body, message):
    assert error_of(body + "\nentryNodeId: a\n") == STRUCT + message


def test_one_error_kind_at_a_time():
    # Duplicate node ids (structural) never show while a DSL error remains.
    assert error_of("nodes: [{id: a}, {id: a}]\nentryNodeId: b").startswith(DSL)


def test_the_example_graph_compiles():
    d = compile_((EXAMPLES / "support_triage.yaml").read_text())
    assert d["entryNodeId"] == "classify"
    assert any(n.get("subgraphId") == "escalation" for n in d["nodes"])
    assert velmora.validate_graph_json(json.dumps(d)) == "[]"


def _alias_bomb():
    lines = ['a0: &a0 ["lol","lol","lol","lol","lol","lol","lol","lol","lol"]']
    for i in range(1, 10):
        lines.append(f"a{i}: &a{i} [" + ", ".join([f"*a{i - 1}"] * 9) + "]")
    return "\n".join(lines)


def _junk(seed):
    rnd = random.Random(seed)
    return "".join(chr(rnd.choice([rnd.randrange(0, 0x80), rnd.randrange(0x80, 0x3000)])) for _ in range(4000))


HOSTILE = {
    "tab indentation": ("channels:\n\tc: {type: string}\n", "(a tab cannot indent YAML)"),
    "tab before a nested key": ("nodes:\n  - id: a\n\t  label: x\n", None),
    "alias bomb": (_alias_bomb(), "aliases expand to more than 100000 values"),
    "alias to its own node": ("nodes: &n [*n]", "an alias may not refer to a node that contains it"),
    "undefined alias": ("nodes: *nope", None),
    "two documents": ("nodes: []\n---\nnodes: []\n", "the text holds more than one document"),
    "deep flow nesting": ("[" * 100_000 + "]" * 100_000, "nesting deeper than 128 levels"),
    "deep block nesting": ("- " * 100_000 + "x", "nesting deeper than 128 levels"),
    "deep mappings": ("{a: " * 100_000 + "}" * 100_000, "nesting deeper than 128 levels"),
    "unsupported tag": ("nodes: !!set {a, b}", "unsupported tag `!!set`"),
    "collection key": ("? [a, b]\n: c\n", "a mapping key must be a scalar"),
    "junk 1": (_junk(1), None),
    "junk 2": (_junk(2) + "\x00\x01\x02", None),
    "nul byte": ("id: a\x00b: [", "the character U+0000 is not allowed in YAML at line 1 column 6"),
    "control character": ("id: a\x1bb", "the character U+001B is not allowed"),
    "stray line after the mapping": ("nodes: []\nentryNodeId: a\ninvalid\n", "invalid value after mapping at line 3"),
    "unclosed double quote": ('id: "g\nentryNodeId: a\n', "double-quoted scalar at line 1 column 5"),
    "empty flow entry": ("nodes: [a, , b]\n", "flow sequence with invalid extra comma at line 1 column 12"),
    # Found by fuzzing: the YAML library crashed on this once it had refused it.
    "tab before a block indicator": ("?\n  g:\t?\n?- ", "cannot use tab for indentation of block entry at line 2 column 5"),
}


@pytest.mark.parametrize("name", list(HOSTILE))
def test_hostile_yaml_is_a_value_error(name):
    text, fragment = HOSTILE[name]
    message = error_of(text)
    assert message.startswith(PARSE), message
    if fragment:
        assert fragment in message
    assert " at line " in message


@pytest.mark.parametrize("seed", range(6))
def test_printable_junk_is_a_value_error(seed):
    rnd = random.Random(seed)
    alphabet = "[]{}:-?&*!|>'\"#%@`,.~ \t\n\\abc019é中"
    text = "".join(rnd.choice(alphabet) for _ in range(3000))
    message = error_of(text)
    assert message.startswith((PARSE, DSL)), message


def test_hundred_megabytes_are_refused_before_reading():
    text = "a" * (100 << 20)
    assert error_of(text) == PARSE + f"the text is {100 << 20} bytes long, more than the limit of 16777216 bytes"


def test_lines_of_white_space_with_a_tab_separate_entries():
    d = compile_("nodes:\n  - id: a\n \t\n    label: x\n\t\n  - id: b\n  \t \nentryNodeId: a\n")
    assert d["nodes"] == [{"id": "a", "type": "action", "label": "x"}, {"id": "b", "type": "action", "label": ""}]


def test_small_anchors_and_aliases_are_expanded():
    d = compile_(
        "channels:\n  a: &ch {type: string, default: {k: [1, 2]}}\n  b: *ch\n"
        "nodes: [{id: &id n1, label: *id}]\nentryNodeId: n1\n"
    )
    assert d["channels"]["a"] == d["channels"]["b"] == {"type": "string", "reducer": "replace", "default": {"k": [1, 2]}}
    assert d["nodes"] == [{"id": "n1", "type": "action", "label": "n1"}]


@pytest.mark.parametrize("value, column", [(".inf", 36), ("-.Inf", 36), (".NaN", 36), ("1e999", 36)])
def test_values_without_a_json_form_are_refused_where_they_stand(value, column):
    # Replaced by null, a condition comparing with infinity would silently never hold.
    text = ("entryNodeId: a\nnodes: [{id: a}]\nmetadata:\n  conditions:\n"
            f"    big: {{field: x, op: lt, value: {value}}}\n")
    assert error_of(text) == PARSE + f"`{value}` has no JSON form: JSON numbers are finite at line 5 column {column}"
    # Quoted it is text, and a tiny number is zero, as in JSON.
    quoted = compile_(text.replace(value, f"'{value}'"))
    assert quoted["metadata"]["conditions"]["big"]["value"] == value
    assert compile_(text.replace(value, "1e-999"))["metadata"]["conditions"]["big"]["value"] == 0.0


def test_large_mappings_read_in_any_key_order():
    keys = [f"k{i:05}" for i in range(3000)]
    for order in (keys, keys[::-1]):
        text = "entryNodeId: a\nnodes: [{id: a}]\nmetadata:\n" + "".join(f"  {k}: {i}\n" for i, k in enumerate(order))
        flow = "entryNodeId: a\nnodes: [{id: a}]\nmetadata: {" + ", ".join(f"{k}: {i}" for i, k in enumerate(order)) + "}\n"
        for doc in (text, flow):
            metadata = compile_(doc)["metadata"]
            assert list(metadata) == keys and metadata[order[0]] == 0
    assert error_of("metadata:\n  b: 1\n  a: 2\n  b: 3\n") == PARSE + "duplicate mapping key `b` at line 4 column 3"
