"""run_graph and resume_graph: whole graphs bound to components, agents, conditions and subgraphs."""
import json

import pytest

import velmora


def graph(nodes, edges=(), entry=None, channels=None, metadata=None, gid="g", limit=None):
    g = {"id": gid, "version": "1.0.0", "name": gid.upper(), "channels": channels or {},
         "nodes": nodes, "edges": list(edges), "entryNodeId": entry or nodes[0]["id"]}
    if metadata is not None:
        g["metadata"] = metadata
    if limit is not None:
        g["recursionLimit"] = limit
    return g


def component(nid, kind, **params):
    return {"id": nid, "type": "action", "label": nid, "metadata": {"component": kind, "params": params}}


def edge(a, b, condition=None):
    e = {"id": f"{a}-{b}", "from": a, "to": b, "type": "conditional" if condition else "default"}
    if condition:
        e["condition"] = condition
    return e


def run(g, inp, options=None):
    return json.loads(velmora.run_graph(json.dumps(g), json.dumps(inp),
                                        None if options is None else json.dumps(options)))


def resume(g, state, options=None):
    return json.loads(velmora.resume_graph(json.dumps(g), json.dumps(state),
                                           None if options is None else json.dumps(options)))


def error_of(fn, *args):
    with pytest.raises(ValueError) as err:
        fn(*args)
    return err.value.args[0]


PIPE = graph(
    [component("prompt", "promptBuilder", template="Q: {{question}}", into="prompt"),
     component("answer", "answerBuilder", **{"from": "prompt", "into": "answer"})],
    [edge("prompt", "answer")],
    channels={"question": {"type": "string", "reducer": "replace", "default": "none?"}})


def test_component_chain_runs_and_result_is_compact_sorted():
    text = velmora.run_graph(json.dumps(PIPE), '{"question": "why?"}')
    assert text.startswith('{"channels":{"answer":"Q: why?","prompt":"Q: why?","question":"why?"}')
    result = json.loads(text)
    assert list(result) == ["channels", "state", "status"]
    assert result["status"] == "completed"
    state = result["state"]
    assert (state["runId"], state["graphId"], state["status"]) == ("run", "g", "completed")
    assert state["channels"] == result["channels"]
    # Channels absent from the input take their defaults; runId is an option.
    result = run(PIPE, {}, {"runId": "r-7"})
    assert result["channels"]["answer"] == "Q: none?" and result["state"]["runId"] == "r-7"


def test_conditional_edges_route_by_the_graph_conditions():
    g = graph(
        [component("route", "promptBuilder", template="{{n}}", into="seen"),
         component("big", "promptBuilder", template="big {{n}}", into="out"),
         component("small", "promptBuilder", template="small {{n}}", into="out")],
        [edge("route", "big", "isBig"), edge("route", "small", "isSmall")],
        metadata={"conditions": {"isBig": {"field": "n", "op": "gte", "value": 10},
                                 "isSmall": {"field": "n", "op": "lt", "value": 10}}})
    assert run(g, {"n": 12})["channels"]["out"] == "big 12"
    assert run(g, {"n": 3})["channels"]["out"] == "small 3"
    # The predicate rules of the router: numeric operators need numbers, so nothing is taken.
    assert "out" not in run(g, {"n": "12"})["channels"]


GATE = graph(
    [component("draft", "promptBuilder", template="draft for {{topic}}", into="draft"),
     {"id": "review", "type": "human-gate", "label": "Review"},
     component("publish", "promptBuilder", template="{{draft}} ({{verdict}})", into="published")],
    [edge("draft", "review"), edge("review", "publish")],
    gid="review-flow")


def test_human_gate_suspends_and_resume_writes_the_answer_and_goes_on():
    first = run(GATE, {"topic": "owls"}, {"events": True})
    assert first["status"] == "suspended"
    assert first["state"]["currentNodeId"] == "review"
    assert [e["kind"] for e in first["events"]] == [
        "NodeStarted", "NodeCompleted", "NodeStarted", "RunSuspended"]
    suspended = first["events"][-1]
    assert (suspended["runId"], suspended["nodeId"], suspended["reason"]) == ("run", "review", "human-gate")
    assert first["events"][1]["update"] == {"draft": "draft for owls"}

    # The state travels as text, e.g. through a file or a database.
    stored = json.dumps(first["state"])
    done = resume(GATE, json.loads(stored), {"channels": {"verdict": "approved"}, "events": True})
    assert done["status"] == "completed"
    assert done["channels"]["published"] == "draft for owls (approved)"
    assert [e["kind"] for e in done["events"]] == ["RunResumed", "NodeStarted", "NodeCompleted", "RunCompleted"]
    assert done["events"][0]["nodeId"] == "publish"
    # Checkpoint ids keep growing across calls.
    number = lambda s: int(s["checkpointId"].rsplit(":", 1)[1])
    assert number(done["state"]) > number(first["state"])


def test_resume_refuses_states_it_cannot_continue():
    first = run(GATE, {"topic": "owls"})
    done = resume(GATE, first["state"], {"channels": {"verdict": "ok"}})
    state = first["state"]
    other = dict(GATE, id="other")
    cases = [
        ("{", "invalid state JSON: "),
        ("[]", "invalid state: "),
        (json.dumps({**state, "channels": []}), "invalid state: "),
        (json.dumps({**state, "status": "paused"}), "invalid state: "),
        (json.dumps(done["state"]), "the state is completed, not suspended"),
    ]
    for text, message in cases:
        assert error_of(velmora.resume_graph, json.dumps(GATE), text).startswith(message), text
    assert error_of(velmora.resume_graph, json.dumps(other), json.dumps(state)) == (
        "the state belongs to graph 'review-flow', not to graph 'other'")
    hand_edited = {**state, "currentNodeId": "nowhere"}
    assert error_of(velmora.resume_graph, json.dumps(GATE), json.dumps(hand_edited)).startswith("runtime error: ")


def test_definition_and_option_errors():
    bad_entry = dict(PIPE, entryNodeId="zz")
    cases = [
        (("{", "{}"), "invalid graph JSON: "),
        ((json.dumps(bad_entry), "{}"), "graph has findings: MISSING_ENTRY_NODE: "),
        ((json.dumps(PIPE), "[1]"), "input must be a JSON object of channel values"),
        ((json.dumps(PIPE), "{"), "invalid input JSON: "),
        ((json.dumps(PIPE), "{}", "[]"), "options must be a JSON object or null"),
        ((json.dumps(PIPE), "{}", '{"event": true}'), "unknown option `event` for run_graph"),
        ((json.dumps(PIPE), "{}", '{"approve": []}'), "unknown option `approve` for run_graph"),
        ((json.dumps(PIPE), "{}", '{"events": 1}'), "option `events` must be true or false"),
        ((json.dumps(PIPE), "{}", '{"runId": ""}'), "option `runId` must be a non-empty string"),
        ((json.dumps(PIPE), "{}", '{"model": {"provider": "nope"}}'), "unknown provider 'nope'"),
        ((json.dumps(PIPE), "{}", '{"model": 3}'), "override must be a JSON object"),
        ((json.dumps(PIPE), "{}", '{"subgraphs": []}'), "option `subgraphs` must be an object"),
        ((json.dumps(PIPE), "{}", '{"subgraphs": {"s": {"id": "s"}}}'), "invalid subgraph 's' JSON: missing field"),
        ((json.dumps(PIPE), "{}", '{"events": true, "events": false}'), "invalid options JSON: duplicate field"),
    ]
    for args, message in cases:
        assert error_of(velmora.run_graph, *args).startswith(message), (args, message)
    state = json.dumps(run(GATE, {"topic": "t"})["state"])
    for options, message in [('{"runId": "x"}', "unknown option `runId` for resume_graph"),
                             ('{"approve": "x"}', "option `approve` must be an array of texts"),
                             ('{"toolResults": []}', "option `toolResults` must be an object"),
                             ('{"channels": 1}', "option `channels` must be an object")]:
        assert error_of(velmora.resume_graph, json.dumps(GATE), state, options).startswith(message)


def test_binding_faults_name_the_node_and_nothing_runs(offline):
    action = {"id": "a", "type": "action", "label": "A"}
    cases = [
        ([action], "node 'a': a node of type action needs the binding {\"component\": <kind>"),
        ([dict(action, type="agent")], "node 'a': a node of type agent needs the binding {\"agent\""),
        ([dict(action, metadata={"agent": "summarizer"})], "node 'a': an agent binding needs a node of type agent"),
        ([dict(action, type="agent", metadata={"component": "router"})],
         "node 'a': a component binding needs a node of type action or tool, not agent"),
        ([dict(action, type="human-gate", metadata={"component": "router"})],
         "node 'a': a component binding needs a node of type action or tool, not human-gate"),
        ([dict(action, metadata={"component": "nope"})], "node 'a': component 'nope': "),
        ([dict(action, metadata={"component": "router", "params": {}})], "node 'a': component 'router': "),
        ([dict(action, metadata={"component": 5})], "node 'a': `component` must be a component kind name"),
        ([dict(action, type="agent", metadata={"agent": "nope"})], "node 'a': unknown prebuilt agent 'nope'"),
        ([dict(action, type="agent", metadata={"agent": 1})], "node 'a': `agent` must be a catalogue name"),
    ]
    for nodes, message in cases:
        assert error_of(velmora.run_graph, json.dumps(graph(nodes)), "{}").startswith(message), message
    g = graph([component("r", "promptBuilder", template="x", into="x"),
               component("s", "promptBuilder", template="y", into="y")],
              [edge("r", "s", "missing")])
    assert error_of(velmora.run_graph, json.dumps(g), "{}") == (
        "graph 'g': edge 'r-s' names condition 'missing', which its metadata `conditions` does not define")
    for conditions, message in [({"c": 1}, "condition 'c' must be an object"),
                                ({"c": {"op": "equals"}}, "condition 'c' is missing a string `field`"),
                                ({"c": {"field": "x"}}, "condition 'c' is missing a string `op`"),
                                ({"c": {"field": "x", "op": "like"}}, "condition 'c' has unknown op `like`"),
                                ({"c": {"field": "x", "op": "lt", "value": "5"}},
                                 "condition 'c' op `lt` requires a numeric `value`"),
                                ({"c": {"field": "x", "op": "gt"}}, "condition 'c' op `gt` requires a numeric `value`"),
                                ({"c": {"field": "x", "op": "exists", "vlaue": 1}}, "condition 'c' has unknown member")]:
        g2 = dict(g, metadata={"conditions": conditions})
        assert message in error_of(velmora.run_graph, json.dumps(g2), "{}")


INLINE = {"systemPrompt": "You answer.", "outputChannel": "answer"}


def test_inline_agent_reading_errors(offline):
    cases = [
        ({}, "inline agent: missing field `systemPrompt`"),
        ({"systemPrompt": "x"}, "inline agent: missing field `outputChannel`"),
        ({**INLINE, "tier": "best"}, "inline agent: unknown tier"),
        ({**INLINE, "maxTurns": 0}, "inline agent: `maxTurns` must be a whole number"),
        ({**INLINE, "temperature": 1}, "inline agent: unknown member `temperature`"),
        ({**INLINE, "tools": {}}, "inline agent: `tools` must be an array"),
        ({**INLINE, "tools": [{"name": "t", "description": "d"}]}, "inline agent: tool 't': missing field `parameters`"),
        ({**INLINE, "tools": [{"name": "t", "description": "d", "parameters": {}, "result": 1, "x": 1}]},
         "inline agent: tool 0: unknown member `x`"),
        ({**INLINE, "tools": [{"name": "t", "description": "d", "parameters": {}, "result": 1}] * 2},
         "inline agent: tool 't' is given twice"),
        ({**INLINE, "suspendForApproval": False, "tools": [{"name": "t", "description": "d", "parameters": {}}]},
         "inline agent: tool 't' has no `result`, so the caller runs it"),
        ({**INLINE, "provider": "nope"}, "inline agent: unknown provider 'nope'"),
    ]
    for agent, message in cases:
        g = graph([{"id": "a", "type": "agent", "label": "A", "metadata": {"agent": agent}}])
        assert error_of(velmora.run_graph, json.dumps(g), "{}").startswith("node 'a': " + message), message


def test_explicit_provider_must_be_configured(offline):
    g = graph([{"id": "a", "type": "agent", "label": "A", "metadata": {"agent": "summarizer"}}])
    assert error_of(velmora.run_graph, json.dumps(g), "{}", '{"model": {"provider": "openai"}}') == (
        "node 'a': provider 'openai' is not configured: set OPENAI_API_KEY")
    own = graph([{"id": "a", "type": "agent", "label": "A", "metadata": {"agent": {**INLINE, "provider": "ollama"}}}])
    assert error_of(velmora.run_graph, json.dumps(own), "{}") == (
        "node 'a': provider 'ollama' is not configured: set VELMORA_USE_OLLAMA=1")
    # An empty key is no key: the same refusal, and no request leaves without one.
    for provider, variable in [("openai", "OPENAI_API_KEY"), ("anthropic", "ANTHROPIC_API_KEY"),
                               ("google", "GEMINI_API_KEY"), ("huggingface", "HF_TOKEN")]:
        offline.setenv(variable, "")
        assert provider not in json.loads(velmora.available_providers())
        assert error_of(velmora.run_graph, json.dumps(g), "{}", json.dumps({"model": {"provider": provider}})) == (
            f"node 'a': provider '{provider}' is not configured: set {variable}"
            + (" (or GOOGLE_API_KEY)" if provider == "google" else ""))
        offline.delenv(variable)
    # Without an explicit choice the tier resolves to the mock, so graphs run offline.
    result = run(g, {"input": "text"})
    assert result["status"] == "completed"
    assert result["channels"]["summary"]["reasoning"].endswith("final:done")
    # run_prebuilt keeps answering offline under the chosen provider's name.
    assert json.loads(velmora.run_prebuilt("summarizer", '"t"', '{"provider": "openai"}'))["status"] == "completed"


SUB = graph([component("echo", "promptBuilder", template="got {{q}}", into="answer")], gid="echo-graph")


def test_subgraph_and_map_nodes_run_the_given_graphs():
    top = graph(
        [{"id": "one", "type": "subgraph", "label": "One", "subgraphId": "echo",
          "inputMapping": {"q": "question"}, "outputMapping": {"single": "answer"}},
         {"id": "many", "type": "subgraph", "label": "Many", "subgraphId": "echo",
          "mapSubgraph": {"overChannel": "items", "joinAt": "answers"}, "outputMapping": {"a": "answer"}}],
        [edge("one", "many")])
    result = run(top, {"question": "why", "items": [{"q": 1}, {"q": 2}, 7]}, {"subgraphs": {"echo": SUB}})
    assert result["status"] == "completed"
    assert result["channels"]["single"] == "got why"
    assert result["channels"]["answers"] == [{"a": "got 1"}, {"a": "got 2"}, {"a": "got "}]

    assert error_of(velmora.run_graph, json.dumps(top), "{}") == (
        "node 'one': subgraph 'echo' is not given in the `subgraphs` option")
    loop_a = graph([{"id": "x", "type": "subgraph", "label": "X", "subgraphId": "b"}], gid="ga")
    loop_b = graph([{"id": "y", "type": "subgraph", "label": "Y", "subgraphId": "a"}], gid="gb")
    message = error_of(velmora.run_graph, json.dumps(top), "{}",
                       json.dumps({"subgraphs": {"echo": SUB, "a": loop_a, "b": loop_b}}))
    assert message in ("subgraph 'a' contains itself", "subgraph 'b' contains itself")
    bad = dict(SUB, entryNodeId="nope")
    assert error_of(velmora.run_graph, json.dumps(top), "{}", json.dumps({"subgraphs": {"echo": bad}})).startswith(
        "subgraph 'echo' has findings: MISSING_ENTRY_NODE")


def test_suspended_child_is_resumed_through_its_parent():
    child = dict(GATE, id="child-flow")
    top = graph([{"id": "review", "type": "subgraph", "label": "R", "subgraphId": "rev"},
                 component("after", "promptBuilder", template="done: {{published}}", into="final")],
                [edge("review", "after")])
    options = {"subgraphs": {"rev": child}}
    first = run(top, {"topic": "bees"}, options)
    assert first["status"] == "suspended"
    assert list(first["state"]["channels"]["__subgraphStates"]) == ["run:review"]
    assert first["waiting"] == [{"kind": "gate", "nodeId": "review", "path": ["review"]}]
    # Channels given on resume go to the top run; the child has its own, so it publishes without a verdict.
    done = resume(top, first["state"], {**options, "channels": {"verdict": "x"}})
    assert done["status"] == "completed"
    assert done["channels"]["final"] == "done: draft for bees ()"
    # The child's own channels are given by its path.
    done = resume(top, first["state"], {**options, "childChannels": {"review": {"verdict": "x"}}})
    assert done["channels"]["final"] == "done: draft for bees (x)"


def test_runtime_errors_are_value_errors():
    # A run past its recursion limit fails as data; a child run that fails is a runtime error of its parent.
    g = graph([component("a", "promptBuilder", template="x", into="x"),
               component("b", "promptBuilder", template="y", into="y")],
              [edge("a", "b"), edge("b", "a")], limit=5, gid="loop")
    assert run(g, {})["error"] == "recursion limit of 5 steps exceeded"
    top = graph([{"id": "inner", "type": "subgraph", "label": "Inner", "subgraphId": "loop"}])
    assert error_of(velmora.run_graph, json.dumps(top), "{}", json.dumps({"subgraphs": {"loop": g}})) == (
        "runtime error: subgraph 'loop' failed")


def test_hostile_input_gives_clear_errors():
    deep = "[" * 100000 + "]" * 100000
    assert error_of(velmora.run_graph, json.dumps(PIPE), deep).startswith("invalid input JSON: ")
    assert error_of(velmora.run_graph, deep, "{}").startswith("invalid graph JSON: ")
    assert error_of(velmora.run_graph, json.dumps(PIPE), "{}", '{"subgraphs": {"s": ' + deep + "}}").startswith(
        "invalid options JSON: ")
    assert error_of(velmora.resume_graph, json.dumps(GATE), '{"runId": ' + deep + "}").startswith(
        "invalid state JSON: ")
    huge = run(PIPE, {"question": "q", "noise": list(range(200000))})
    assert huge["channels"]["noise"][-1] == 199999
    with pytest.raises(TypeError):
        velmora.run_graph(json.dumps(PIPE), {})
    with pytest.raises(TypeError):
        velmora.resume_graph(json.dumps(PIPE))


def test_yaml_graph_with_metadata_runs_as_written():
    yaml = """
id: yaml-pipe
version: "1.0.0"
name: YAML pipe
entryNodeId: prompt
metadata:
  conditions:
    long: {field: prompt, op: contains, value: "?"}
nodes:
  - id: prompt
    type: action
    label: Build the prompt
    metadata: {component: promptBuilder, params: {template: "Q: {{question}}", into: prompt}}
  - id: answer
    type: action
    label: Answer
    metadata:
      component: answerBuilder
      params: {from: prompt, into: answer}
edges:
  - {id: e1, from: prompt, to: answer, type: conditional, condition: long}
"""
    definition = velmora.compile_graph_yaml(yaml)
    compiled = json.loads(definition)
    assert compiled["metadata"]["conditions"]["long"] == {"field": "prompt", "op": "contains", "value": "?"}
    assert compiled["nodes"][1]["metadata"]["params"] == {"from": "prompt", "into": "answer"}
    result = json.loads(velmora.run_graph(definition, '{"question": "why?"}'))
    assert result["channels"]["answer"] == "Q: why?"
    assert "answer" not in json.loads(velmora.run_graph(definition, '{"question": "because"}'))["channels"]
    with pytest.raises(ValueError, match="Node 'prompt' metadata must be a mapping"):
        velmora.compile_graph_yaml(yaml.replace("metadata: {component", "metadata: [component").replace(
            "into: prompt}}", "into: prompt}]"))


@pytest.mark.parametrize("extra", [0, 1, 3, 7, 15, 31])
def test_resume_grants_into_states_of_any_size(extra):
    # Approvals and refusals add two reserved channels to a map of any size; the grants and refusals
    # already in the state are kept, each key is granted once, and a grant lifts an earlier refusal.
    first = run(GATE, {"topic": "owls", **{f"c{i:02}": i for i in range(extra)}})
    state = first["state"]
    if extra % 2:
        state["channels"]["__approvedTools"] = ["old", "k1"]
        state["channels"]["__rejectedTools"] = {"old": "no", "k0": "no"}
    names = [f"k{i}" for i in range(extra + 1)]
    done = resume(GATE, state, {"approve": ["tool", "tool", *names], "reject": {"bad": "not today"},
                                "channels": {"verdict": "ok"}})
    assert done["status"] == "completed" and done["channels"]["published"] == "draft for owls (ok)"
    channels = done["state"]["channels"]
    assert channels["__rejectedTools"] == ({"bad": "not today", "old": "no"} if extra % 2 else {"bad": "not today"})
    granted = ["old", "k1"] if extra % 2 else []
    granted += [k for k in ["tool", *names] if k not in granted]
    assert channels["__approvedTools"] == granted
    assert all(channels[f"c{i:02}"] == i for i in range(extra))
    # The result's channels leave the engine's bookkeeping out; the state keeps it.
    assert not [name for name in done["channels"] if name.startswith("__")]


LOOKUP = {"name": "lookupOrder", "description": "Finds an order by id.",
          "parameters": {"type": "object", "properties": {"orderId": {"type": "string"}}}}
CALLER_RUN = graph(
    [{"id": "support", "type": "agent", "label": "Support",
      "metadata": {"agent": {"systemPrompt": "You help customers.", "outputChannel": "reply", "tools": [
          LOOKUP, {"name": "policy", "description": "The refund policy.", "parameters": {"type": "object"},
                   "result": {"days": 30}}]}}}],
    gid="support-flow")


def test_caller_run_tool_suspends_and_is_answered_on_resume(ollama):
    from loopback import chat_reply

    call = ("lookupOrder", {"orderId": "A1"})
    ollama.reply(200, chat_reply("", [("policy", {})]))
    ollama.reply(200, chat_reply("Let me look.", [call]))
    first = run(CALLER_RUN, {"question": "Where is A1?"}, {"model": {"provider": "ollama", "model": "llama3"}})
    assert first["status"] == "suspended"
    reply = first["channels"]["reply"]
    # The call waits for the caller's answer, not for a person's review.
    assert reply["requiresHumanReview"] is False
    [request] = reply["approvalRequests"]
    assert request["subject"] == "tool:lookupOrder" and request["input"] == {"orderId": "A1"}
    assert request["kind"] == "callerRun"
    key = request["approvalKey"]
    assert key.startswith("lookupOrder#") and len(key) == len("lookupOrder#") + 64
    # The answered tool gave its fixed result to the model before the caller-run one stopped the run.
    sent = ollama.requests
    assert sorted(t["function"]["name"] for t in sent[0]["body"]["tools"]) == ["lookupOrder", "policy"]
    assert [m["content"] for m in sent[1]["body"]["messages"] if m["role"] == "tool"] == ['{"days":30}']

    # The agent goes on where it stopped: the caller's answer is the call's tool message, and the
    # model is asked once more.
    ollama.reply(200, chat_reply("FINAL: A1 ships tomorrow."))
    state = json.loads(json.dumps(first["state"]))
    done = resume(CALLER_RUN, state, {"toolResults": {key: {"status": "shipping", "eta": "tomorrow"}},
                                      "model": {"provider": "ollama", "model": "llama3"}})
    assert done["status"] == "completed"
    assert done["channels"]["reply"]["reasoning"].endswith("final:A1 ships tomorrow.")
    assert len(ollama.requests) == 3
    tool_messages = [m for m in ollama.requests[-1]["body"]["messages"] if m["role"] == "tool"]
    assert json.loads(tool_messages[-1]["content"]) == {"eta": "tomorrow", "status": "shipping"}
    # Answers stay in the run's state, so a later resume needs only new ones.
    kept = done["state"]["channels"]
    assert kept["__toolResults"] == {key: {"eta": "tomorrow", "status": "shipping"}}
    assert key in kept["__approvedTools"]


def test_examples_run_offline(offline):
    import pathlib
    import subprocess
    import sys

    examples = pathlib.Path(__file__).resolve().parent.parent / "examples"
    out = subprocess.run([sys.executable, str(examples / "retrieval_graph.py")],
                         capture_output=True, text=True, check=True).stdout
    assert "path:   retrieve -> relevant -> prompt -> draft -> extract -> answer" in out
    assert "answer: done\n" in out and "[1] fox: Foxes hunt alone at dusk" in out
    assert "path:   retrieve -> relevant -> nothing" in out
    assert "answer: No passage matches: What is quantum chromodynamics?" in out
    out = subprocess.run([sys.executable, str(examples / "review_workflow.py")],
                         capture_output=True, text=True, check=True).stdout
    assert out.splitlines() == ["first process: suspended at review", "second process: completed",
                                "letter: Refund of 40 EUR for order A-17. Reviewer: approved."]


def test_long_chain_of_subgraphs_is_checked_without_recursion():
    n = 20000
    subgraphs = {f"s{i}": graph([{"id": "x", "type": "subgraph", "label": "X", "subgraphId": f"s{i + 1}"}],
                                gid=f"g{i}") for i in range(n)}
    subgraphs[f"s{n}"] = graph([{"id": "x", "type": "subgraph", "label": "X", "subgraphId": "s0"}], gid=f"g{n}")
    top = graph([{"id": "x", "type": "subgraph", "label": "X", "subgraphId": "s0"}])
    message = error_of(velmora.run_graph, json.dumps(top), "{}", json.dumps({"subgraphs": subgraphs}))
    assert message.startswith("subgraph '") and message.endswith("' contains itself")


def test_approve_grants_a_catalogue_agents_tool_on_resume(ollama):
    from loopback import chat_reply

    g = graph([{"id": "refunds", "type": "agent", "label": "Refunds", "metadata": {"agent": "refundApprover"}}],
              gid="refunds")
    call = ("refund", {"orderId": "A1", "amount": 20})
    ollama.reply(200, chat_reply("Refund is warranted.", [call]))
    first = run(g, {"input": {"orderId": "A1"}})
    assert first["status"] == "suspended"
    assert first["channels"]["refundDecision"]["approvalRequests"][0]["subject"] == "tool:refund"
    ollama.reply(200, chat_reply("FINAL: refunded"))
    done = resume(g, first["state"], {"approve": ["refund"], "events": True})
    assert done["status"] == "completed"
    assert done["channels"]["refundDecision"]["reasoning"].endswith("final:refunded")
    tool_messages = [m for m in ollama.requests[-1]["body"]["messages"] if m["role"] == "tool"]
    assert [m["content"] for m in tool_messages] == ['{"ok":true,"tool":"refund"}']
    assert done["state"]["channels"]["__approvedTools"] == ["refund"]
    assert done["events"][0] == {"at": done["events"][0]["at"], "kind": "RunResumed", "nodeId": "refunds",
                                 "runId": "run"}


def test_map_items_do_not_receive_the_mapped_list():
    # Without an input mapping each item's child sees the other channels and its own item, not the
    # whole list: the joined output grows with the items, not with their square.
    items = [{"q": i} for i in range(2000)]
    top = graph([{"id": "each", "type": "subgraph", "label": "Each", "subgraphId": "echo",
                  "mapSubgraph": {"overChannel": "items", "joinAt": "answers"}}])
    result = run(top, {"items": items, "topic": "t"}, {"subgraphs": {"echo": SUB}})
    answers = result["channels"]["answers"]
    assert answers[7] == {"answer": "got 7", "q": 7, "topic": "t"}
    assert all("items" not in a for a in answers) and len(answers) == 2000
    # An input mapping that names the list still passes it.
    mapped = dict(top["nodes"][0], inputMapping={"all": "items"}, outputMapping={"n": "all"})
    result = run(graph([mapped]), {"items": items[:3]}, {"subgraphs": {"echo": SUB}})
    assert result["channels"]["answers"] == [{"n": items[:3]}] * 3


def test_fan_out_naming_undeclared_nodes_is_refused_before_anything_runs():
    nodes = [component("a", "promptBuilder", template="a", into="a"),
             component("b", "promptBuilder", template="b", into="b"),
             component("j", "promptBuilder", template="j", into="j")]
    for fan_out, message in [({"parallelTo": ["b", "ghost"], "joinAt": "j"},
                              "node 'a': `fanOut` runs node 'ghost', which the graph does not declare"),
                             ({"parallelTo": ["b"], "joinAt": "nowhere"},
                              "node 'a': `fanOut` joins at node 'nowhere', which the graph does not declare")]:
        g = graph([dict(nodes[0], fanOut=fan_out), *nodes[1:]], [edge("b", "j")])
        assert velmora.validate_graph_json(json.dumps(g)) == "[]"
        assert error_of(velmora.run_graph, json.dumps(g), "{}") == message


def test_counters_never_wrap():
    first = run(GATE, {"topic": "owls"})
    for field, value, message in [
            ("version", 2**64 - 1, "invalid state: `version` 18446744073709551615 is past the largest a run may reach"),
            ("checkpointId", "run:18446744073709551615",
             "invalid state: a checkpoint number is past the largest a run may reach"),
            ("checkpointId", "run:99999999999999999999999", 
             "invalid state: a checkpoint number is past the largest a run may reach")]:
        state = dict(first["state"], **{field: value})
        assert error_of(velmora.resume_graph, json.dumps(GATE), json.dumps(state)) == message
    # Large but sound counters go on growing.
    state = dict(first["state"], version=2**40, checkpointId=f"run:{2**40}")
    done = resume(GATE, state, {"channels": {"verdict": "ok"}})
    assert done["state"]["version"] > 2**40 and int(done["state"]["checkpointId"].split(":")[1]) > 2**40


def nested(depth, leaf="x"):
    value = leaf
    for _ in range(depth):
        value = [value]
    return value


def test_every_state_the_engine_writes_reads_back():
    # A channel value as deep as the reader allows, carried in a suspended state.
    deep = nested(127)
    first = run(GATE, {"topic": "owls", "deep": deep})
    done = resume(GATE, first["state"], {"channels": {"verdict": "ok"}})
    assert done["status"] == "completed" and done["channels"]["deep"] == deep
    # A chain of subgraphs as deep as allowed, suspending at its bottom, with that value inside.
    levels = 64
    subgraphs = {f"s{i}": graph([{"id": "down", "type": "subgraph", "label": "Down", "subgraphId": f"s{i + 1}"}],
                                gid=f"s{i}") for i in range(1, levels)}
    subgraphs[f"s{levels}"] = dict(GATE, id=f"s{levels}")
    top = graph([{"id": "down", "type": "subgraph", "label": "Down", "subgraphId": "s1"}])
    first = run(top, {"topic": "deep", "deep": deep}, {"subgraphs": subgraphs})
    assert first["status"] == "suspended"
    done = resume(top, json.loads(json.dumps(first["state"])), {"subgraphs": subgraphs})
    assert done["status"] == "completed" and done["channels"]["deep"] == deep
    assert done["channels"]["published"].startswith("draft for deep")
    # One level more is refused before anything runs.
    subgraphs[f"s{levels}"] = graph([{"id": "down", "type": "subgraph", "label": "Down",
                                      "subgraphId": f"s{levels + 1}"}], gid=f"s{levels}")
    subgraphs[f"s{levels + 1}"] = dict(GATE, id=f"s{levels + 1}")
    assert error_of(velmora.run_graph, json.dumps(top), "{}", json.dumps({"subgraphs": subgraphs})) == (
        "subgraphs nest more than 64 levels deep")


def test_the_returned_event_log_is_bounded():
    # Each map item's child run emits three events, the map's own run three more.
    top = graph([{"id": "each", "type": "subgraph", "label": "Each", "subgraphId": "echo",
                  "mapSubgraph": {"overChannel": "items", "joinAt": "answers"}, "outputMapping": {"a": "answer"}}])
    small = run(top, {"items": [{"q": i} for i in range(10)]}, {"subgraphs": {"echo": SUB}, "events": True})
    assert len(small["events"]) == 33 and "eventsDropped" not in small
    # Past the bound the oldest events go and are counted; the log still ends with the run's end.
    big = run(top, {"items": [{"q": i} for i in range(40_000)]}, {"subgraphs": {"echo": SUB}, "events": True})
    assert big["status"] == "completed" and len(big["channels"]["answers"]) == 40_000
    assert len(big["events"]) == 100_000 and big["eventsDropped"] == 3 * 40_000 + 3 - 100_000
    assert [e["kind"] for e in big["events"][-2:]] == ["NodeCompleted", "RunCompleted"]
    assert list(big) == ["channels", "events", "eventsDropped", "state", "status"]


def test_a_map_whose_items_all_wait_keeps_each_items_state():
    # Item ids do not sort in item order ("each:10" before "each:2"): every saved state must still
    # belong to its item, and resuming gives each item its own answer back.
    gate = graph([component("ask", "promptBuilder", template="q{{q}}", into="asked"),
                  {"id": "wait", "type": "human-gate", "label": "Wait"}], [edge("ask", "wait")], gid="gate")
    top = graph([{"id": "each", "type": "subgraph", "label": "Each", "subgraphId": "gate",
                  "mapSubgraph": {"overChannel": "items", "joinAt": "out"}, "outputMapping": {"a": "asked"}}])
    options = {"subgraphs": {"gate": gate}}
    first = run(top, {"items": [{"q": i} for i in range(25)]}, options)
    assert first["status"] == "suspended"
    saved = first["state"]["channels"]["__subgraphStates"]
    assert sorted(saved) == sorted(f"run:each:{i}" for i in range(25))
    assert all(saved[f"run:each:{i}"]["channels"]["asked"] == f"q{i}" for i in range(25))
    done = resume(top, first["state"], options)
    assert done["status"] == "completed" and done["channels"]["out"] == [{"a": f"q{i}"} for i in range(25)]
    assert "__subgraphStates" not in done["channels"] or done["channels"]["__subgraphStates"] == {}
