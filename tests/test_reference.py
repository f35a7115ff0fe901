"""docs/reference.md and the type stub agree with the engine they describe.

The tables of components and prebuilt agents are read out of the Markdown and compared with what the
module reports, so a parameter, default or catalogue entry that changes shows up here.
"""
import ast
import inspect
import json
import pathlib
import re

import pytest

import velmora

ROOT = pathlib.Path(__file__).resolve().parent.parent
REFERENCE = (ROOT / "docs" / "reference.md").read_text()
STUB = ROOT / "src" / "python" / "velmora.pyi"
TICKED = re.compile(r"`([^`]+)`")


def table_after(header):
    start = REFERENCE.index(header + "\n")
    rows = []
    for line in REFERENCE[start:].splitlines()[2:]:
        if not line.startswith("|"):
            break
        rows.append([cell.strip() for cell in line.strip("|").split(" | ")])
    return rows


def parse_params(cell):
    """`name` required, `name`? optional, `name` = `json` optional with that default."""
    params = {}
    for item in cell.split(", "):
        m = re.fullmatch(r"`(\w+)`(\?| = `(.+)`)?", item)
        assert m, f"unreadable parameter entry {item!r}"
        name, mark, default = m.groups()
        assert name not in params, f"parameter {name} listed twice"
        params[name] = ("required", None) if not mark else ("optional", None) if mark == "?" else (
            "default", json.loads(default))
    return params


COMPONENTS = {row[0].split("]")[0].lstrip("["): {"params": parse_params(row[1]), "reads": row[2], "writes": row[3]}
              for row in table_after("| kind | params | reads | writes |")}


def worked_examples():
    """The `run(kind, params, channels)` call of each kind's worked example."""
    found = {}
    for m in re.finditer(r'^>>> run\("(\w+)",.*?\)$(?!\n\.\.\.)', REFERENCE, re.S | re.M):
        source = re.sub(r"^(>>>|\.\.\.) ?", "", m.group(0), flags=re.M)
        call = ast.parse(source, mode="eval").body
        kind, params, channels = (ast.literal_eval(a) for a in call.args)
        assert kind not in found, f"{kind} has two worked examples"
        found[kind] = (params, channels)
    return found


EXAMPLES = worked_examples()


def run(kind, params, channels):
    out = json.loads(velmora.run_component(kind, json.dumps(params), json.dumps(channels)))
    # The only member that differs between runs: the time a ranking dropped an item.
    for items in out.values():
        for item in items if isinstance(items, list) else ():
            if isinstance(item, dict) and "discardedAt" in item:
                item["discardedAt"] = "<time>"
    return out


def test_component_table_lists_every_kind_in_engine_order_with_one_worked_example():
    assert list(COMPONENTS) == json.loads(velmora.list_components())
    assert list(EXAMPLES) == list(COMPONENTS)


@pytest.mark.parametrize("kind", list(COMPONENTS))
def test_component_parameters_match_the_engine(kind):
    documented = COMPONENTS[kind]["params"]
    params, channels = EXAMPLES[kind]
    assert set(params) <= set(documented), f"the example uses undocumented params {set(params) - set(documented)}"
    baseline = run(kind, params, channels)
    for name, (role, default) in documented.items():
        without = {k: v for k, v in params.items() if k != name}
        if role == "required":
            assert name in params, f"the example lacks the required param {name}"
            with pytest.raises(ValueError) as err:
                velmora.run_component(kind, json.dumps(without), json.dumps(channels))
            assert err.value.args[0] == f"component '{kind}': component {kind}: missing required param `{name}`"
        elif role == "default":
            assert run(kind, without, channels) == run(kind, dict(without, **{name: default}), channels), (
                f"{name} = {default!r} is not the default")
        else:
            run(kind, without, channels)  # builds without it


@pytest.mark.parametrize("kind", list(COMPONENTS))
def test_component_writes_the_documented_channels(kind):
    params, channels = EXAMPLES[kind]
    expected = set()
    for item in re.split(r"[,;] ", COMPONENTS[kind]["writes"]):
        m = re.fullmatch(r"`([\w.]+)`(Discarded)?", item)
        assert m, f"unreadable writes entry {item!r}"
        value = params
        for step in m.group(1).split("."):
            value = value.get(step) if isinstance(value, dict) else None
        if value is not None:
            expected.add(value + (m.group(2) or ""))
    assert set(run(kind, params, channels)) == expected
    for name in TICKED.findall(COMPONENTS[kind]["reads"]) + TICKED.findall(COMPONENTS[kind]["writes"]):
        assert name.split(".")[0] in COMPONENTS[kind]["params"], f"{name} is not a parameter of {kind}"


def test_agent_table_matches_the_catalogue():
    rows = table_after("| name | tier | tools | approval | output channel | description |")
    documented = [(TICKED.findall(name)[0], tier, TICKED.findall(tools), approval == "yes",
                   TICKED.findall(channel)[0], description)
                  for name, tier, tools, approval, channel, description in rows]
    catalogue = [(e["name"], e["tier"], e["toolNames"], e["suspendForApproval"], e["outputChannel"],
                  e["description"]) for e in json.loads(velmora.list_prebuilt())]
    assert documented == catalogue


def test_every_function_is_documented_and_stubbed_with_its_parameters():
    module = {name: inspect.signature(fn) for name, fn in vars(velmora).items()
              if callable(fn) and not name.startswith("_")}
    functions = table_after("| function | arguments | returns |")
    assert sorted(TICKED.findall(row[0])[0] for row in functions) == sorted(module)
    for name in module:
        assert f"\n### {name}\n" in REFERENCE, f"{name} has no section"

    stub = {node.name: node for node in ast.parse(STUB.read_text()).body if isinstance(node, ast.FunctionDef)}
    assert sorted(stub) == sorted(module)
    for name, sig in module.items():
        args = stub[name].args
        assert [a.arg for a in args.args + args.kwonlyargs] == list(sig.parameters), name
        assert [a.arg for a in args.kwonlyargs] == [p.name for p in sig.parameters.values()
                                                   if p.kind == p.KEYWORD_ONLY], name
        defaults = [p.default for p in sig.parameters.values() if p.default is not inspect.Parameter.empty]
        stub_defaults = args.defaults + [d for d in args.kw_defaults if d is not None]
        assert [ast.literal_eval(d) for d in stub_defaults] == defaults, name
        doc = ast.get_docstring(stub[name]) or ""
        for param in sig.parameters:
            assert param in doc, f"the stub's docstring of {name} does not explain {param}"
