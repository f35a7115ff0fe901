"""How a run moves through a graph, as docs/reference.md states it: which edge is taken, what the
reducers do, how steps are counted, and what a failing node does with retries and error edges."""
import json

import pytest

import velmora

CATASTROPHIC = "a" * 32 + "!"  # (a+)+$ runs past ICU's step limit on this text


def graph(nodes, edges=(), channels=None, conditions=None, gid="g", limit=None):
    g = {"id": gid, "version": "1.0.0", "name": gid, "channels": channels or {}, "nodes": nodes,
         "edges": list(edges), "entryNodeId": nodes[0]["id"]}
    if conditions:
        g["metadata"] = {"conditions": conditions}
    if limit is not None:
        g["recursionLimit"] = limit
    return g


def component(nid, kind, **params):
    return {"id": nid, "type": "action", "label": nid, "metadata": {"component": kind, "params": params}}


def say(nid, text, into="said"):
    return component(nid, "promptBuilder", template=text, into=into)


def slow(nid="find", **extra):
    return dict(component(nid, "regexExtractor", **{"from": "text", "into": "found", "pattern": "(a+)+$",
                                                    "syntax": "regex"}), **extra)


def edge(eid, a, b, kind="default", condition=None):
    e = {"id": eid, "from": a, "to": b, "type": kind}
    if condition:
        e["condition"] = condition
    return e


def run(g, inp=None, **options):
    return json.loads(velmora.run_graph(json.dumps(g), json.dumps(inp or {}), json.dumps(options)))


TRUE = {"field": "n", "op": "exists"}
FALSE = {"field": "n", "op": "absent"}


@pytest.mark.parametrize("edges, taken", [
    ([edge("1", "s", "x"), edge("2", "s", "y")], "x"),  # two default edges: the first listed
    ([edge("1", "s", "y", "conditional", "yes"), edge("2", "s", "x", "conditional", "yes")], "y"),  # both hold
    ([edge("1", "s", "x"), edge("2", "s", "y", "conditional", "yes")], "x"),  # a default listed first shadows
    ([edge("1", "s", "y", "conditional", "no"), edge("2", "s", "x")], "x"),  # a default listed last: otherwise
    ([edge("1", "s", "x", "default", "no")], "x"),  # a condition on a default edge changes nothing
    ([edge("1", "s", "x", "error"), edge("2", "s", "y")], "y"),  # error edges are for failures only
    ([edge("1", "s", "y", "conditional", "no")], None),  # nothing to take: the run completes
])
def test_the_first_edge_that_can_be_taken_in_definition_order(edges, taken):
    g = graph([say("s", "start", "start"), say("x", "x"), say("y", "y")], edges,
              conditions={"yes": TRUE, "no": FALSE})
    result = run(g, {"n": 1})
    assert result["status"] == "completed"
    assert result["channels"].get("said") == taken


def test_reducers_and_initial_values():
    channels = {
        "log": {"type": "list", "reducer": "append", "default": ["new"]},
        "loose": {"type": "number", "reducer": "append"},
        "profile": {"type": "object", "reducer": "merge", "default": {"plan": "free", "limits": {"a": 1}}},
        "label": {"type": "number", "reducer": "merge"},
    }
    g = graph([component("log", "listJoiner", into="log", fromChannels=["more"]),
               say("loose", "second", "loose"),
               component("profile", "fieldMapper", **{"from": "account", "into": "profile",
                                                      "mapping": {"limits": "limits"}}),
               say("label", "text in a number channel", "label")],
              [edge("1", "log", "loose"), edge("2", "loose", "profile"), edge("3", "profile", "label")],
              channels=channels)
    account = {"limits": {"b": 2}}
    result = run(g, {"more": ["vip", ["x"]], "loose": "first", "account": account, "extra": 7})["channels"]
    assert result["log"] == ["new", "vip", ["x"]]  # a list's elements, one level deep
    assert result["loose"] == ["first", "second"]  # a value that is not a list becomes the first element
    assert result["profile"] == {"limits": {"b": 2}, "plan": "free"}  # members replaced, not merged deeper
    assert result["label"] == "text in a number channel"  # the type is not checked
    assert result["extra"] == 7  # undeclared input is kept
    # Input values are taken as they are, whatever the reducer; a null value appends from nothing.
    result = run(g, {"log": "given", "more": [1], "loose": None, "profile": [0], "account": account})["channels"]
    assert result["log"] == ["given", 1] and result["loose"] == ["second"]
    assert result["profile"] == {"limits": {"b": 2}}  # a value that is not an object is replaced


def test_subgraph_results_replace_whatever_the_reducer():
    child = graph([say("c", "from the child", "log")], gid="child")
    parent = graph(
        [{"id": "one", "type": "subgraph", "label": "One", "subgraphId": "child", "outputMapping": {"log": "log"}},
         {"id": "all", "type": "subgraph", "label": "All", "subgraphId": "child"},
         {"id": "each", "type": "subgraph", "label": "Each", "subgraphId": "child",
          "mapSubgraph": {"overChannel": "items", "joinAt": "joined"}, "outputMapping": {"v": "log"}}],
        [edge("1", "one", "all"), edge("2", "all", "each")],
        channels={name: {"type": "list", "reducer": "append", "default": ["parent"]} for name in ("log", "joined")})
    result = run(parent, {"items": [1, 2]}, subgraphs={"child": child})["channels"]
    assert result["log"] == "from the child"
    assert result["joined"] == [{"v": "from the child"}, {"v": "from the child"}]


def test_steps_are_counted_per_call_and_per_child_run():
    # Two steps per call (the node and the gate) under a limit of three: a loop resumed many times.
    loop = graph([say("work", "again"), {"id": "gate", "type": "human-gate", "label": "Gate"}],
                 [edge("1", "work", "gate"), edge("2", "gate", "work")], limit=3)
    state = run(loop)["state"]
    for _ in range(3):
        result = json.loads(velmora.resume_graph(json.dumps(loop), json.dumps(state)))
        assert result["status"] == "suspended"
        state = result["state"]
    # A child's steps count against its own graph's limit, not its parent's.
    child = graph([say("a", "a"), say("b", "b"), say("c", "c")], [edge("1", "a", "b"), edge("2", "b", "c")],
                  gid="child", limit=3)
    parent = graph([{"id": "sub", "type": "subgraph", "label": "Sub", "subgraphId": "child"}], limit=1)
    assert run(parent, subgraphs={"child": child})["channels"]["said"] == "c"
    child["recursionLimit"] = 2
    # The child ends failed at its own limit, and a failed child fails its subgraph node.
    with pytest.raises(ValueError, match="^runtime error: subgraph 'child' failed$"):
        run(parent, subgraphs={"child": child})


def test_retries_then_the_error_edge():
    g = graph([slow(retryPolicy={"maxAttempts": 3, "backoffMs": 0}), say("fallback", "fell back"), say("next", "ok")],
              [edge("ok", "find", "next"), edge("oops", "find", "fallback", "error")], limit=2)
    result = run(g, {"text": CATASTROPHIC}, events=True)
    assert result["status"] == "completed"
    assert result["channels"]["said"] == "fell back"
    error = ("component regexExtractor: matching the pattern `(a+)+$` took too long (past ICU's limit of 1000 "
             "match steps)")
    assert result["state"]["channels"]["__lastError"] == {"attempt": 3, "category": "permanent", "message": error,
                                                 "nodeId": "find"}
    failed = [e for e in result["events"] if e["kind"] == "NodeFailed"]
    assert [(e["attempt"], e["category"], e["error"]) for e in failed] == [(n, "permanent", error) for n in (1, 2, 3)]
    taken = next(e for e in result["events"] if e["kind"] == "ErrorEdgeTaken")
    assert (taken["nodeId"], taken["error"]) == ("find", error)
    # maxAttempts 0 counts as one attempt.
    g["nodes"][0]["retryPolicy"]["maxAttempts"] = 0
    assert run(g, {"text": CATASTROPHIC})["state"]["channels"]["__lastError"]["attempt"] == 1


def test_without_an_error_edge_the_run_fails_with_its_state():
    g = graph([say("before", "kept"), slow(), say("after", "never")],
              [edge("1", "before", "find"), edge("2", "find", "after")])
    result = run(g, {"text": CATASTROPHIC}, events=True)
    assert result["status"] == "failed" and result["state"]["status"] == "failed"
    assert result["state"]["currentNodeId"] == "find"
    assert result["channels"] == {"said": "kept", "text": CATASTROPHIC}
    assert result["events"][-1]["kind"] == "RunFailed"
    assert result["events"][-1]["error"].endswith("took too long (past ICU's limit of 1000 match steps)")
    with pytest.raises(ValueError, match="the state is failed, not suspended"):
        velmora.resume_graph(json.dumps(g), json.dumps(result["state"]))


def test_a_failing_child_run():
    child = graph([slow()], gid="child")
    sub = {"id": "sub", "type": "subgraph", "label": "Sub", "subgraphId": "child"}
    parent = graph([sub, say("handled", "handled")], [edge("oops", "sub", "handled", "error")])
    with pytest.raises(ValueError, match="^runtime error: subgraph 'child' failed$"):
        run(parent, {"text": CATASTROPHIC}, subgraphs={"child": child})
    # One failing item of a map leaves the others be.
    each = dict(sub, mapSubgraph={"overChannel": "items", "joinAt": "joined"}, outputMapping={"found": "found"})
    result = run(graph([each]), {"items": [{"text": CATASTROPHIC}, {"text": "aa"}]}, subgraphs={"child": child})
    assert result["status"] == "completed"
    assert result["channels"]["joined"] == [{"error": "subgraph 'child' failed"}, {"found": "aa"}]
