"""Python functions inside a run: node, condition, agent tool and model bindings, their errors, how
exceptions travel, and how functions run (threads, the interpreter lock, nesting)."""
import gc
import json
import os
import signal
import subprocess
import sys
import textwrap
import threading

import pytest

import velmora


def graph(nodes, edges=(), entry=None, **extra):
    out = {"id": "g", "version": "1", "name": "G", "channels": {}, "nodes": list(nodes), "edges": list(edges),
           "entryNodeId": entry or nodes[0]["id"]}
    out.update(extra)
    return json.dumps(out)


def fn_node(node_id, name, params=None, **extra):
    metadata = {"function": name}
    if params is not None:
        metadata["params"] = params
    return {"id": node_id, "type": "action", "label": node_id, "metadata": metadata, **extra}


def edge(i, a, b, kind="default", condition=None):
    out = {"id": i, "from": a, "to": b, "type": kind}
    if condition:
        out["condition"] = condition
    return out


def run(definition, data="{}", options=None, **functions):
    return json.loads(velmora.run_graph(definition, data, json.dumps(options) if options else None,
                                       functions=functions))


def failure(result):
    return [e["error"] for e in result["events"] if e["kind"] == "RunFailed"]


def add(arg):
    seen = json.loads(arg)
    return json.dumps({"n": seen["channels"].get("n", 0) + seen["params"]["by"], "last": seen["nodeId"]})


def test_a_chain_of_function_nodes_sees_channels_params_and_its_id():
    nodes = [fn_node(f"n{i}", "add", {"by": i}) for i in range(1, 5)]
    edges = [edge(f"e{i}", f"n{i}", f"n{i + 1}") for i in range(1, 4)]
    result = run(graph(nodes, edges), '{"n": 10}', add=add)
    assert result["status"] == "completed"
    assert result["channels"] == {"n": 20, "last": "n4"}


def test_a_node_function_may_return_none_and_its_params_default_to_null():
    seen = []
    result = run(graph([fn_node("a", "look")]), '{"x": [1, "two"]}', look=lambda arg: seen.append(json.loads(arg)))
    assert result["status"] == "completed" and result["channels"] == {"x": [1, "two"]}
    assert seen == [{"channels": {"x": [1, "two"]}, "nodeId": "a", "params": None}]


def test_updates_go_through_the_reducers():
    definition = graph([fn_node("a", "emit"), fn_node("b", "emit")], [edge("e", "a", "b")],
                       channels={"log": {"type": "array", "reducer": "append"}})
    result = run(definition, emit=lambda arg: json.dumps({"log": json.loads(arg)["nodeId"]}))
    assert result["channels"]["log"] == ["a", "b"]


@pytest.mark.parametrize("returned, error", [
    (lambda arg: 3, "node 'a': function 'f' returned int, not a str holding a JSON object of channel updates (or None)"),
    (lambda arg: True, "node 'a': function 'f' returned bool, not a str holding a JSON object of channel updates (or None)"),
    (lambda arg: "[1]", "node 'a': function 'f' returned JSON that is not an object of channel updates: sequence"),
    (lambda arg: "oops", "node 'a': function 'f' returned text that is not JSON: expected value at line 1 column 1"),
])
def test_a_wrong_return_fails_the_node_naming_the_function_and_what_it_returned(returned, error):
    result = run(graph([fn_node("a", "f")]), options={"events": True}, f=returned)
    assert result["status"] == "failed"
    assert failure(result) == [error]


def test_an_exception_fails_the_node_with_its_type_message_and_place():
    def lookup(arg):
        return {}["missing"]

    result = run(graph([fn_node("a", "lookup")]), options={"events": True}, lookup=lookup)
    assert result["status"] == "failed"
    line = lookup.__code__.co_firstlineno + 1
    assert failure(result) == [f"node 'a': function 'lookup' raised KeyError: 'missing' ({__file__}:{line})"]


def test_retries_and_error_edges_apply_to_a_raising_function():
    attempts = []

    def flaky(arg):
        attempts.append(1)
        if len(attempts) < 3:
            raise RuntimeError(f"attempt {len(attempts)}")
        return json.dumps({"ok": len(attempts)})

    retried = run(graph([fn_node("a", "flaky", retryPolicy={"maxAttempts": 3, "backoffMs": 0})]), flaky=flaky)
    assert retried["status"] == "completed" and retried["channels"] == {"ok": 3}

    def always(arg):
        raise ValueError("bad input")

    def recover(arg):
        return json.dumps({"recovered": json.loads(arg)["channels"]["__lastError"]["message"].split(" (")[0]})

    definition = graph([fn_node("a", "always"), fn_node("r", "recover")], [edge("e", "a", "r", "error")])
    result = run(definition, always=always, recover=recover)
    assert result["status"] == "completed"
    assert result["channels"]["recovered"] == "node 'a': function 'always' raised ValueError: bad input"


def conditional_graph():
    conditions = {"big": {"function": "big"}}
    return graph([fn_node("a", "add", {"by": 1}), fn_node("yes", "add", {"by": 100}), fn_node("no", "add", {"by": 0})],
                 [edge("e1", "a", "yes", "conditional", "big"), edge("e2", "a", "no")],
                 metadata={"conditions": conditions})


def test_a_function_condition_routes_both_ways_and_sees_the_writes_of_its_node():
    seen = []

    def big(arg):
        seen.append(json.loads(arg))
        return json.loads(arg)["n"] > 5

    assert run(conditional_graph(), '{"n": 10}', add=add, big=big)["channels"]["last"] == "yes"
    assert run(conditional_graph(), '{"n": 1}', add=add, big=big)["channels"]["last"] == "no"
    assert [s["n"] for s in seen] == [11, 2]


@pytest.mark.parametrize("big, error", [
    (lambda arg: "yes", "node 'a': condition 'big': function 'big' returned str, not a bool"),
    (lambda arg: 1 / 0, "node 'a': function 'big' raised ZeroDivisionError: division by zero"),
])
def test_a_failing_condition_is_a_failure_of_its_node(big, error):
    result = run(conditional_graph(), options={"events": True}, add=add, big=big)
    assert result["status"] == "failed"
    assert failure(result)[0].split(" (")[0] == error


ORDERS = {"A1": "shipped", "B2": "packed"}


def support_agent(**tool):
    return {"systemPrompt": "You answer questions about orders.", "outputChannel": "answer",
            "provider": "function", "model": "model",
            "tools": [{"name": "lookup", "description": "The status of an order", "function": "lookup",
                       "parameters": {"type": "object", "properties": {"order": {"type": "string"}}}, **tool}]}


def agent_graph(agent):
    return graph([{"id": "agent", "type": "agent", "label": "Agent", "metadata": {"agent": agent}}])


class ScriptedModel:
    """A model function that asks for the lookup once and then answers from the tool's message."""

    def __init__(self):
        self.requests = []

    def __call__(self, request):
        req = json.loads(request)
        self.requests.append(req)
        tool = [m for m in req["messages"] if m["role"] == "tool"]
        if not tool:
            return json.dumps({"content": "", "toolCalls": [{"id": "c1", "name": "lookup",
                                                             "arguments": {"order": "A1"}}]})
        return json.dumps({"content": f"Order A1 is {json.loads(tool[0]['content'])['status']}.",
                           "usage": {"promptTokens": 7, "completionTokens": 4}})


def lookup(args):
    return json.dumps({"status": ORDERS[json.loads(args)["order"]]})


def test_an_agent_with_a_function_model_calls_a_function_tool():
    model = ScriptedModel()
    result = run(agent_graph(support_agent()), '{"question": "Where is A1?"}', model=model, lookup=lookup)
    assert result["status"] == "completed"
    answer = result["channels"]["answer"]
    assert answer["reasoning"].endswith("final:Order A1 is shipped.")
    assert answer["usage"] == {"completionTokens": 4, "promptTokens": 7}
    first, second = model.requests
    assert first["model"] == "model" and first["system"] == "You answer questions about orders."
    assert first["tools"] == [{"description": "The status of an order", "name": "lookup",
                               "parameters": {"type": "object", "properties": {"order": {"type": "string"}}}}]
    assert second["messages"][-2]["toolCalls"] == [{"arguments": {"order": "A1"}, "id": "c1", "name": "lookup"}]
    assert second["messages"][-1] == {"content": '{"status":"shipped"}', "name": "lookup", "role": "tool",
                                      "toolCallId": "c1"}


def test_a_tool_that_needs_approval_waits_then_its_function_runs_on_resume():
    model, ran = ScriptedModel(), []

    def counted(args):
        ran.append(args)
        return lookup(args)

    definition = agent_graph(support_agent(requiresApproval=True))
    first = run(definition, '{"question": "Where is A1?"}', model=model, lookup=counted)
    assert first["status"] == "suspended" and ran == []
    assert first["channels"]["answer"]["approvalRequests"][0]["subject"] == "tool:lookup"
    resumed = json.loads(velmora.resume_graph(definition, json.dumps(first["state"]), '{"approve": ["lookup"]}',
                                              functions={"model": model, "lookup": counted}))
    assert resumed["status"] == "completed" and len(ran) == 1
    assert resumed["channels"]["answer"]["reasoning"].endswith("final:Order A1 is shipped.")


def test_a_raising_tool_function_answers_the_model_with_its_error():
    model = ScriptedModel()

    def broken(args):
        raise LookupError("the order service is down")

    result = run(agent_graph(support_agent()), "{}", model=model, lookup=broken)
    assert result["status"] == "completed"
    tool_message = json.loads(model.requests[1]["messages"][-1]["content"])
    assert tool_message.startswith("tool_error:function 'lookup' raised LookupError: the order service is down (")


@pytest.mark.parametrize("reply, why", [
    (lambda req: "not json", "returned a malformed answer: expected ident at line 1 column 2"),
    (lambda req: '{"toolCalls": [{"arguments": {}}]}', "returned a malformed answer: each tool call needs a `name` string"),
    (lambda req: '{"content": 3}', "returned a malformed answer: `content` must be a string"),
    (lambda req: None, "returned None, not a str holding the model's answer as JSON"),
])
def test_a_malformed_model_answer_is_a_provider_error_for_that_call(reply, why):
    result = run(agent_graph(support_agent()), "{}", model=reply, lookup=lookup)
    assert result["status"] == "completed"
    assert result["channels"]["answer"] == {"error": f"provider error: function 'model' {why}"}


def test_the_model_option_sends_every_agent_without_a_choice_to_a_function():
    answers = []

    def model(request):
        answers.append(json.loads(request)["model"])
        return '{"content": "fine"}'

    definition = graph([{"id": "a", "type": "agent", "label": "A", "metadata": {"agent": "summarizer"}}])
    result = run(definition, '{"input": "text"}', {"model": {"provider": "function", "model": "model"}}, model=model)
    assert result["status"] == "completed" and answers == ["model"]


BINDING_ERRORS = [
    (graph([fn_node("a", "score")]), "node 'a': function 'score' is not given in `functions`"),
    (graph([{"id": "a", "type": "action", "label": "a", "metadata": {"function": 3}}]),
     "node 'a': `function` must name a function given in `functions`"),
    (graph([{"id": "a", "type": "action", "label": "a", "metadata": {"function": "f", "component": "promptBuilder"}}]),
     "node 'a': a node binds either a component or a function, not both"),
    (graph([{"id": "a", "type": "human-gate", "label": "a", "metadata": {"function": "f"}}]),
     "node 'a': a function binding needs a node of type action or tool, not human-gate"),
    (graph([fn_node("a", "f"), fn_node("b", "f")], [edge("e", "a", "b", "conditional", "c")],
           metadata={"conditions": {"c": {"function": "gone"}}}),
     "graph 'g': condition 'c': function 'gone' is not given in `functions`"),
    (graph([fn_node("a", "f")], metadata={"conditions": {"c": {"function": "f", "op": "exists"}}}),
     "graph 'g': condition 'c' has either `function` or `field`, `op` and `value`, not both"),
    (agent_graph(support_agent()), "node 'agent': tool 'lookup': function 'lookup' is not given in `functions`"),
    (agent_graph({**support_agent(), "tools": [{**support_agent()["tools"][0], "result": 1}]}),
     "node 'agent': inline agent: tool 'lookup': a tool has either `result` or `function`, not both"),
    (agent_graph({**support_agent(), "model": ""}),
     "node 'agent': inline agent: `model` must name a function given in `functions` when `provider` is "
     "\"function\""),
]


@pytest.mark.parametrize("definition, error", BINDING_ERRORS)
def test_binding_errors_come_before_anything_runs(definition, error):
    calls = []
    with pytest.raises(ValueError) as raised:
        velmora.run_graph(definition, "{}", functions={"f": lambda a: calls.append(a), "model": ScriptedModel()})
    assert raised.value.args[0] == error and calls == []


def test_a_model_function_not_given_and_a_coroutine_function_are_refused():
    with pytest.raises(ValueError, match=r"^node 'agent': function 'model' is not given in `functions`$"):
        velmora.run_graph(agent_graph(support_agent()), "{}", functions={"lookup": lookup})

    async def score(arg):
        return "{}"

    with pytest.raises(ValueError, match=r"^node 'a': function 'score' is a coroutine function \(async def\)"):
        velmora.run_graph(graph([fn_node("a", "score")]), "{}", functions={"score": score})


@pytest.mark.parametrize("functions, error", [
    ([("f", len)], "run_graph() argument 'functions' must be a mapping from name to callable or None, not list"),
    ({1: len}, "run_graph() argument 'functions' must have str keys, not int"),
    ({"f": 3}, "run_graph() argument 'functions': 'f' is not callable (int)"),
])
def test_the_functions_argument_is_checked(functions, error):
    with pytest.raises(TypeError) as raised:
        velmora.run_graph(graph([fn_node("a", "f")]), "{}", functions=functions)
    assert str(raised.value) == error


def test_functions_given_but_not_used_are_fine_and_none_means_no_functions():
    definition = graph([{"id": "a", "type": "action", "label": "a",
                         "metadata": {"component": "promptBuilder", "params": {"template": "x", "into": "y"}}}])
    assert json.loads(velmora.run_graph(definition, "{}", functions={"unused": len}))["channels"] == {"y": "x"}
    assert json.loads(velmora.run_graph(definition, "{}", functions=None))["channels"] == {"y": "x"}


@pytest.mark.parametrize("stop", [KeyboardInterrupt, SystemExit])
def test_a_base_exception_cancels_the_run_and_propagates_unchanged(stop):
    after = []
    definition = graph([fn_node("a", "stop"), fn_node("b", "after")], [edge("e", "a", "b")])
    raised = stop("from the function")
    with pytest.raises(stop) as caught:
        velmora.run_graph(definition, "{}", functions={"stop": lambda a: (_ for _ in ()).throw(raised),
                                                       "after": lambda a: after.append(a)})
    assert caught.value is raised and after == []


def test_a_function_may_call_the_module_itself():
    inner = graph([fn_node("x", "add", {"by": 5})])

    def nested(arg):
        components = json.loads(velmora.list_components())
        out = json.loads(velmora.run_graph(inner, '{"n": 1}', functions={"add": add}))
        return json.dumps({"inner": out["channels"]["n"], "kinds": len(components)})

    result = run(graph([fn_node("a", "nested")]), nested=nested)
    assert result["channels"]["inner"] == 6 and result["channels"]["kinds"] == 31


def fan_out_graph(width, name):
    branches = [fn_node(f"b{i}", name) for i in range(width)]
    start = {"id": "start", "type": "action", "label": "start",
             "metadata": {"component": "promptBuilder", "params": {"template": "go", "into": "s"}},
             "fanOut": {"parallelTo": [f"b{i}" for i in range(width)], "joinAt": "end"}}
    end = {"id": "end", "type": "action", "label": "end",
           "metadata": {"component": "promptBuilder", "params": {"template": "done", "into": "e"}}}
    return graph([start, *branches, end])


def test_branches_of_a_fan_out_run_their_functions_at_the_same_time():
    # Each branch waits until all eight are inside their function: they finish only if they overlap.
    barrier = threading.Barrier(8, timeout=10)
    threads = set()

    def meet(arg):
        barrier.wait()
        threads.add(threading.get_ident())
        return json.dumps({json.loads(arg)["nodeId"]: True})

    result = run(fan_out_graph(8, "meet"), meet=meet)
    assert result["status"] == "completed"
    assert sorted(k for k in result["channels"] if k.startswith("b")) == [f"b{i}" for i in range(8)]
    assert len(threads) == 8


def test_map_items_run_their_functions_at_the_same_time():
    barrier = threading.Barrier(4, timeout=10)

    def meet(arg):
        barrier.wait()
        return json.dumps({"seen": json.loads(arg)["channels"]["q"]})

    item = json.loads(graph([fn_node("w", "meet")]))
    item["id"] = "item"
    top = graph([{"id": "each", "type": "subgraph", "label": "Each", "subgraphId": "item",
                  "mapSubgraph": {"overChannel": "items", "joinAt": "results"}}])
    result = run(top, json.dumps({"items": [{"q": i} for i in range(4)]}), {"subgraphs": {"item": item}}, meet=meet)
    assert [r["seen"] for r in result["channels"]["results"]] == [0, 1, 2, 3]


def test_two_threads_each_running_a_run_with_functions():
    nodes = [fn_node(f"n{i}", "add", {"by": 1}) for i in range(50)]
    definition = graph(nodes, [edge(f"e{i}", f"n{i}", f"n{i + 1}") for i in range(49)], recursionLimit=100)
    results = []

    def worker():
        for _ in range(20):
            results.append(run(definition, add=add)["channels"]["n"])

    threads = [threading.Thread(target=worker) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [50] * 40


def test_many_small_runs_leave_no_python_objects_behind():
    class Holder:
        """Each call makes a reference cycle that only the collector frees."""

        def __init__(self):
            self.me = self

    def cyclic(arg):
        Holder()
        return json.dumps({"n": 1})

    definition = graph([fn_node("a", "cyclic"), fn_node("b", "add", {"by": 1})], [edge("e", "a", "b")])
    for _ in range(200):
        run(definition, cyclic=cyclic, add=add)
    gc.collect()
    objects, blocks = len(gc.get_objects()), sys.getallocatedblocks()
    for _ in range(10_000):
        run(definition, cyclic=cyclic, add=add)
    gc.collect()
    # A reference kept per run (an argument, a reply, a callable) would leave 10,000 objects.
    assert len(gc.get_objects()) - objects < 100
    assert sys.getallocatedblocks() - blocks < 1_000


def test_ctrl_c_while_a_function_runs_raises_in_the_function_and_ends_the_call():
    # In a process of its own: the function sends SIGINT to its process and sleeps; Python raises
    # KeyboardInterrupt in the sleep, the run is cancelled, and the call raises it.
    script = textwrap.dedent(f"""
        import json, os, signal, time, velmora
        where = []
        def wait(arg):
            try:
                os.kill(os.getpid(), signal.SIGINT)
                time.sleep(30)
            except KeyboardInterrupt:
                where.append("function")
                raise
        definition = {graph([fn_node("a", "wait"), fn_node("b", "wait")], [edge("e", "a", "b")])!r}
        try:
            velmora.run_graph(definition, "{{}}", functions={{"wait": wait}})
        except KeyboardInterrupt:
            print(json.dumps(where))
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=20)
    assert out.stdout.strip() == '["function"]', out.stderr
