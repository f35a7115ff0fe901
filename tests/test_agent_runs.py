"""Agents inside run_graph/resume_graph against a loopback OpenAI-compatible server: what the model
is sent, what comes back, and how a run that waits for a person or the caller goes on."""
import json

import pytest

import velmora
from loopback import chat_reply

MODEL = {"model": {"provider": "ollama", "model": "llama3"}}


def graph(nodes, edges=(), gid="g", **extra):
    return {"id": gid, "version": "1.0.0", "name": gid, "channels": {}, "nodes": nodes, "edges": list(edges),
            "entryNodeId": nodes[0]["id"], **extra}


def agent(nid, **spec):
    spec = {"systemPrompt": "You help.", "outputChannel": "reply", **spec}
    return {"id": nid, "type": "agent", "label": nid, "metadata": {"agent": spec}}


def component(nid, kind, **params):
    return {"id": nid, "type": "action", "label": nid, "metadata": {"component": kind, "params": params}}


def edge(a, b, kind="default"):
    return {"id": f"{a}-{b}", "from": a, "to": b, "type": kind}


def run(g, inp, options=None):
    return json.loads(velmora.run_graph(json.dumps(g), json.dumps(inp), json.dumps({**MODEL, **(options or {})})))


def resume(g, state, options=None):
    return json.loads(velmora.resume_graph(json.dumps(g), json.dumps(state), json.dumps({**MODEL, **(options or {})})))


def error_of(fn, *args):
    with pytest.raises(ValueError) as err:
        fn(*args)
    return err.value.args[0]


def test_the_answer_is_the_agents_not_the_traces_last_final(ollama):
    text = "Thought it over; the decision is final: no further appeal.\nThanks!"
    g = graph([agent("help"),
               component("quote", "promptBuilder", template="Reply: {{reply}}", into="quoted"),
               component("pick", "fieldExtractor", **{"from": "reply", "into": "picked", "finalOnly": True})],
              [edge("help", "quote"), edge("quote", "pick")])
    ollama.reply(200, chat_reply(text))
    channels = run(g, {"question": "Can I appeal?"})["channels"]
    reply = channels["reply"]
    assert reply["answer"] == text and reply["reasoning"].endswith("final:" + text)
    assert reply["stopReason"] == "stop" and "truncated" not in reply
    assert channels["quoted"] == "Reply: " + text
    assert channels["picked"] == text

    # An answer cut off by the token limit is still the answer, and says so.
    cut = chat_reply("FINAL: Your refund of 40 EUR is appro")
    cut["choices"][0]["finish_reason"] = "length"
    ollama.reply(200, cut)
    reply = run(g, {"question": "Refund?"})["channels"]["reply"]
    assert (reply["answer"], reply["stopReason"], reply["truncated"]) == (
        "Your refund of 40 EUR is appro", "length", True)


def compact(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


def test_what_the_model_is_sent_and_that_no_reserved_channel_reaches_it(ollama):
    history = [{"role": "system", "content": "Answer in English."}, {"role": "user", "content": "Hi"},
               {"role": "assistant", "content": "Hello! How can I help?"}]
    inp = {"question": "Where is A1?", "history": history, "order": {"id": "A1"}, "__bookkeeping": "hidden"}
    plain = graph([agent("help")])
    chat = graph([agent("help", inputFrom="question", messagesFrom="history", stateChannels=["order"])])
    only_input = graph([agent("help", inputFrom="order")])
    catalogue = graph([{"id": "sum", "type": "agent", "label": "Sum", "metadata": {"agent": "summarizer"}}])
    for g in (plain, chat, only_input, catalogue):
        ollama.reply(200, chat_reply("FINAL: ok"))
        assert run(g, inp)["status"] == "completed"
    sent = [r["body"]["messages"] for r in ollama.requests]
    system = {"role": "system", "content": "You help."}
    shown = {k: v for k, v in inp.items() if not k.startswith("__")}
    assert sent[0] == [system, {"role": "user", "content": "Input: null\nState: " + compact(shown)}]
    assert sent[1] == [system, *history, {"role": "user", "content": 'Where is A1?\nState: {"order":{"id":"A1"}}'}]
    assert sent[2] == [system, {"role": "user", "content": '{"id":"A1"}'}]
    assert sent[3][1] == {"role": "user", "content": "Input: null\nState: " + compact(shown)}
    assert all("__" not in json.dumps(r["body"]) for r in ollama.requests)


@pytest.mark.parametrize("member, value, message", [
    ("inputFrom", 3, "`inputFrom` must be a string"),
    ("inputFrom", "", "`inputFrom` must not be empty"),
    ("messagesFrom", "", "`messagesFrom` must not be empty"),
    ("stateChannels", "order", "`stateChannels` must be an array of channel names"),
    ("stateChannels", ["order", 1], "`stateChannels` must be an array of channel names"),
])
def test_inline_agent_prompt_members_are_checked(offline, member, value, message):
    g = graph([agent("help", **{member: value})])
    assert error_of(velmora.run_graph, json.dumps(g), "{}") == f"node 'help': inline agent: {message}"


ORDER = {"name": "lookupOrder", "description": "Finds an order by id.",
         "parameters": {"type": "object", "properties": {"orderId": {"type": "string"}}}}
ANSWERED = dict(ORDER, result={"status": "shipped"})


def raw_call(name, arguments, call_id="call_0"):
    """A reply whose tool call carries `arguments` as the text the server sends."""
    reply = chat_reply("", [(name, {})])
    reply["choices"][0]["message"]["tool_calls"][0].update(id=call_id)
    reply["choices"][0]["message"]["tool_calls"][0]["function"]["arguments"] = arguments
    return reply


@pytest.mark.parametrize("choice, sent", [
    (None, "auto"), ("auto", "auto"), ("required", "required"), ("none", "none"),
    ("lookupOrder", {"type": "function", "function": {"name": "lookupOrder"}}),
])
def test_an_agent_with_tools_says_which_tool_calls_it_wants(ollama, choice, sent):
    spec = {"tools": [ANSWERED]} if choice is None else {"tools": [ANSWERED], "toolChoice": choice}
    ollama.reply(200, chat_reply("FINAL: ok"))
    run(graph([agent("help", **spec)]), {})
    assert ollama.requests[0]["body"]["tool_choice"] == sent
    # Without tools nothing is said.
    ollama.reply(200, chat_reply("FINAL: ok"))
    run(graph([agent("help")]), {})
    assert "tool_choice" not in ollama.requests[1]["body"]


def test_tool_choice_must_name_a_keyword_or_a_tool(offline):
    for choice in ("ghost", 3, ""):
        g = graph([agent("help", tools=[ANSWERED], toolChoice=choice)])
        assert error_of(velmora.run_graph, json.dumps(g), "{}") == (
            "node 'help': inline agent: `toolChoice` must be \"auto\", \"required\", \"none\" or the name of one "
            "of its tools")


def test_arguments_cut_off_mid_text_are_never_run(ollama):
    # The tool has a fixed result: run with empty arguments it would have answered as if all were well.
    ollama.reply(200, raw_call("lookupOrder", '{ "order'))
    ollama.reply(200, chat_reply("FINAL: I could not look the order up."))
    reply = run(graph([agent("help", tools=[ANSWERED])]), {"question": "Where is A1?"})["channels"]["reply"]
    assert reply["answer"] == "I could not look the order up."
    observation = reply["reasoning"].splitlines()[1]
    assert observation.startswith('observation:"tool_error:arguments are not valid JSON: ')
    # The model gets its own call back as it sent it, and the error as the tool's answer.
    again = ollama.requests[1]["body"]["messages"]
    assert again[-2]["tool_calls"][0]["function"]["arguments"] == '{ "order'
    assert again[-1] == {"role": "tool", "tool_call_id": "call_0", "content": observation[len("observation:"):]}


def test_an_approval_request_shows_arguments_that_are_not_json_as_sent(ollama):
    gated = dict(ANSWERED, requiresApproval=True, approvalByArguments=True)
    ollama.reply(200, raw_call("lookupOrder", '{"orderId": "A1"'))
    first = run(graph([agent("help", tools=[gated])]), {})
    [request] = first["channels"]["reply"]["approvalRequests"]
    assert (request["kind"], request["input"]) == ("approval", '{"orderId": "A1"')


def test_a_failed_model_call_can_fail_the_node_and_take_its_error_edge(ollama):
    nodes = [agent("help", onModelError="fail"),
             component("sorry", "fieldExtractor", **{"from": "__lastError", "path": "message", "into": "said"}),
             component("fine", "promptBuilder", template="ok", into="said")]
    handled = graph(nodes, [edge("help", "fine"), edge("help", "sorry", "error")])
    handled["nodes"][0]["retryPolicy"] = {"maxAttempts": 2, "backoffMs": 0}
    for _ in range(2):
        ollama.reply(500, {"error": "overloaded"})
    result = run(handled, {}, {"events": True})
    assert result["status"] == "completed" and "reply" not in result["channels"]
    assert result["channels"]["said"].startswith("provider error: ") and "500" in result["channels"]["said"]
    kinds = [e["kind"] for e in result["events"]]
    assert kinds.count("NodeFailed") == 2 and "ErrorEdgeTaken" in kinds
    # Without an error edge the run fails with the provider's error; by default it is recorded.
    ollama.reply(500, {"error": "overloaded"})
    failed = run(graph([agent("help", onModelError="fail")]), {})
    assert failed["status"] == "failed" and failed["error"].startswith("provider error: ")
    assert list(failed) == ["channels", "error", "state", "status"]
    ollama.reply(500, {"error": "overloaded"})
    recorded = run(graph([agent("help", onModelError="record")]), {})
    assert recorded["status"] == "completed" and list(recorded["channels"]["reply"]) == ["error"]
    g = graph([agent("help", onModelError="retry")])
    assert error_of(velmora.run_graph, json.dumps(g), "{}") == (
        "node 'help': inline agent: `onModelError` must be \"record\" or \"fail\"")


def test_a_run_past_its_recursion_limit_fails_with_its_state(offline):
    loop = graph([component("count", "promptBuilder", template="again {{n}}", into="n")],
                 [edge("count", "count")], recursionLimit=5)
    result = json.loads(velmora.run_graph(json.dumps(loop), '{"n": 0}', '{"events": true}'))
    assert (result["status"], result["error"]) == ("failed", "recursion limit of 5 steps exceeded")
    assert result["state"]["status"] == "failed" and result["state"]["currentNodeId"] == "count"
    assert result["channels"]["n"] == "again " * 5 + "0"
    assert result["events"][-1]["kind"] == "RunFailed"
    assert result["events"][-1]["error"] == "recursion limit of 5 steps exceeded"
    # Without a limit of its own a run stops at 1000 steps.
    del loop["recursionLimit"]
    assert json.loads(velmora.run_graph(json.dumps(loop), "{}"))["error"] == "recursion limit of 1000 steps exceeded"


class FickleModel:
    """Calls lookupOrder with other arguments each time it is asked afresh; answers from a tool message."""

    def __init__(self):
        self.fresh = 0

    def __call__(self, body):
        last = body["messages"][-1]
        if last["role"] == "tool":
            return 200, chat_reply(f"FINAL: {last['content']}")
        self.fresh += 1
        return 200, chat_reply("Let me look.", [("lookupOrder", {"orderId": f"A{self.fresh}"})])


@pytest.mark.parametrize("tool, answer", [
    (ORDER, lambda key: {"toolResults": {key: {"status": "shipped"}}}),
    (dict(ANSWERED, requiresApproval=True, approvalByArguments=True), lambda key: {"approve": [key]}),
])
def test_resuming_goes_on_with_the_conversation_for_one_more_model_call(ollama, tool, answer):
    ollama.answer = FickleModel()
    g = graph([agent("help", tools=[tool])])
    first = run(g, {"question": "Where is my order?"})
    assert first["status"] == "suspended"
    [request] = first["channels"]["reply"]["approvalRequests"]
    assert request["input"] == {"orderId": "A1"}
    done = resume(g, json.loads(json.dumps(first["state"])), answer(request["approvalKey"]))
    assert done["status"] == "completed"
    assert done["channels"]["reply"]["answer"] == '{"status":"shipped"}'
    # Exactly one more model call, carrying the earlier call and its answer after what was sent before.
    first_sent, resumed = [r["body"]["messages"] for r in ollama.requests]
    call = {"role": "assistant", "content": "Let me look.", "tool_calls": [
        {"id": "call_0", "type": "function", "function": {"name": "lookupOrder", "arguments": '{"orderId":"A1"}'}}]}
    assert resumed == first_sent + [call, {"role": "tool", "content": '{"status":"shipped"}', "tool_call_id": "call_0"}]
    assert done["channels"]["reply"]["reasoning"] == (
        'thought:Let me look.\nobservation:{"status":"shipped"}\n'
        'thought:FINAL: {"status":"shipped"}\nfinal:{"status":"shipped"}')


def test_a_state_saved_without_the_conversation_resumes_the_old_way(ollama):
    ollama.answer = FickleModel()
    g = graph([agent("help", tools=[ORDER])])
    first = run(g, {"question": "Where is my order?"})
    key = first["channels"]["reply"]["approvalRequests"][0]["approvalKey"]
    state = first["state"]
    del state["channels"]["__agentConversations"]
    again = resume(g, state, {"toolResults": {key: {"status": "shipped"}}})
    # The agent starts afresh: this model asks with other arguments and waits again.
    assert again["status"] == "suspended" and len(ollama.requests) == 2
    assert again["channels"]["reply"]["approvalRequests"][0]["input"] == {"orderId": "A2"}
    assert ollama.requests[1]["body"]["messages"][-1]["role"] == "user"
    # Its state now holds approvals and answers; the model is shown none of them.
    assert {"__approvedTools", "__toolResults"} <= set(again["state"]["channels"])
    assert all("__" not in json.dumps(r["body"]) for r in ollama.requests)


GATED = dict(ANSWERED, requiresApproval=True, approvalByArguments=True)


def test_refusing_a_call_tells_the_model_and_the_run_goes_on(ollama):
    ollama.answer = FickleModel()
    g = graph([agent("help", tools=[GATED])])
    for refuse in (lambda key: key, lambda key: "lookupOrder"):
        first = run(g, {})
        key = first["channels"]["reply"]["approvalRequests"][0]["approvalKey"]
        done = resume(g, first["state"], {"reject": {refuse(key): "orders are private"}})
        assert done["status"] == "completed"
        tool_message = ollama.requests[-1]["body"]["messages"][-1]
        assert tool_message == {"role": "tool", "tool_call_id": "call_0",
                                "content": '"tool_error:rejected: orders are private"'}
        assert done["channels"]["reply"]["answer"] == '"tool_error:rejected: orders are private"'


def test_answers_must_meet_the_calls_that_wait(ollama):
    ollama.answer = FickleModel()
    caller = graph([agent("help", tools=[ORDER])])
    gated = graph([agent("help", tools=[GATED])])
    waiting_caller = run(caller, {})
    waiting_gated = run(gated, {})
    caller_key = waiting_caller["channels"]["reply"]["approvalRequests"][0]["approvalKey"]
    gated_key = waiting_gated["channels"]["reply"]["approvalRequests"][0]["approvalKey"]
    bogus = "lookupOrder#" + "0" * 64
    cases = [
        (gated, waiting_gated, {"toolResults": {gated_key: {"status": "shipped"}}},
         f"option `toolResults` answers '{gated_key}', but tool 'lookupOrder' is not run by the caller"),
        (caller, waiting_caller, {"toolResults": {"lookupOrder": 1}},
         "option `toolResults` answers 'lookupOrder', which is not the approval key of a waiting call"),
        (caller, waiting_caller, {"toolResults": {bogus: 1}}, f"approval key '{bogus}' matches no pending request"),
        (gated, waiting_gated, {"approve": [bogus]}, f"approval key '{bogus}' matches no pending request"),
        (gated, waiting_gated, {"reject": {bogus: "no"}}, f"approval key '{bogus}' matches no pending request"),
        (gated, waiting_gated, {"approve": [gated_key], "reject": {gated_key: "no"}},
         f"'{gated_key}' is given in more than one of `approve`, `reject` and `toolResults`"),
        (gated, waiting_gated, {"reject": {gated_key: 5}},
         "option `reject` must be an object from approval key or tool name to a reason text"),
    ]
    for g, first, options, message in cases:
        assert error_of(velmora.resume_graph, json.dumps(g), json.dumps(first["state"]),
                        json.dumps({**MODEL, **options})) == message, options
    assert len(ollama.requests) == 2  # nothing ran
    # A tool name in `approve` keeps granting every call of that tool.
    by_name = graph([agent("help", tools=[dict(ANSWERED, requiresApproval=True)])])
    first = run(by_name, {})
    assert first["waiting"] == [{"input": {"orderId": "A3"}, "kind": "approval", "nodeId": "help", "path": []}]
    assert resume(by_name, first["state"], {"approve": ["lookupOrder"]})["status"] == "completed"


def gate_graph(gid="gate"):
    return graph([component("draft", "promptBuilder", template="draft about {{d}}", into="draft"),
                  {"id": "wait", "type": "human-gate", "label": "Wait"},
                  component("say", "promptBuilder", template="{{draft}} / {{verdict}}", into="said")],
                 [edge("draft", "wait"), edge("wait", "say")], gid=gid)


def test_gates_inside_child_runs_are_listed_and_answered_by_their_path(offline):
    inner = gate_graph()
    outer = graph([{"id": "inner", "type": "subgraph", "label": "Inner", "subgraphId": "gate",
                    "outputMapping": {"said": "said"}}], gid="outer")
    top = graph([{"id": "sub", "type": "subgraph", "label": "Sub", "subgraphId": "gate",
                  "outputMapping": {"one": "said"}},
                 {"id": "each", "type": "subgraph", "label": "Each", "subgraphId": "gate",
                  "mapSubgraph": {"overChannel": "items", "joinAt": "many"}, "outputMapping": {"s": "said"}},
                 {"id": "outer", "type": "subgraph", "label": "Outer", "subgraphId": "outer",
                  "inputMapping": {"d": "d"}, "outputMapping": {"deep": "said"}}],
                [edge("sub", "each"), edge("each", "outer")])
    options = {"subgraphs": {"gate": inner, "outer": outer}}

    def go(state, **extra):
        return json.loads(velmora.resume_graph(json.dumps(top), json.dumps(state), json.dumps({**options, **extra})))

    first = json.loads(velmora.run_graph(json.dumps(top), json.dumps({"d": "tea", "items": [{"d": "tea"}, {"d": "coffee"}]}),
                                         json.dumps(options)))
    assert first["waiting"] == [{"kind": "gate", "nodeId": "wait", "path": ["sub"]}]
    assert not [name for name in first["channels"] if name.startswith("__")]
    assert "__subgraphStates" in first["state"]["channels"]
    # Channels go to the top run: the child never sees them.
    assert go(first["state"], channels={"verdict": "ok"})["channels"]["one"] == "draft about tea / "
    second = go(first["state"], childChannels={"sub": {"verdict": "ok"}})
    assert second["channels"]["one"] == "draft about tea / ok"
    assert second["waiting"] == [{"kind": "gate", "nodeId": "wait", "path": ["each", 0]},
                                 {"kind": "gate", "nodeId": "wait", "path": ["each", 1]}]
    third = go(second["state"], childChannels={"each/0": {"verdict": "yes"}, "each/1": {"verdict": "no"}})
    assert third["channels"]["many"] == [{"s": "draft about tea / yes"}, {"s": "draft about coffee / no"}]
    assert third["waiting"] == [{"kind": "gate", "nodeId": "wait", "path": ["outer", "inner"]}]
    done = go(third["state"], childChannels={"outer/inner": {"verdict": "fine"}})
    assert done["status"] == "completed" and "waiting" not in done
    assert done["channels"]["deep"] == "draft about tea / fine"
    # A path that names no suspended child is refused, naming it.
    for path in ("each/0", "each", "sub", "nowhere", "outer/x", "outer/inner/0", ""):
        message = error_of(velmora.resume_graph, json.dumps(top), json.dumps(third["state"]),
                           json.dumps({**options, "childChannels": {path: {"verdict": "x"}}}))
        assert message == f"option `childChannels`: '{path}' names no suspended child run", path
    message = error_of(velmora.resume_graph, json.dumps(top), json.dumps(third["state"]),
                       json.dumps({**options, "childChannels": {"outer/inner": 1}}))
    assert message == "option `childChannels` must be an object from child run path to an object of channel values"


def test_agents_waiting_in_child_runs_are_listed_with_their_calls(ollama):
    ollama.answer = FickleModel()
    child = graph([agent("help", tools=[ORDER])], gid="child")
    top = graph([{"id": "each", "type": "subgraph", "label": "Each", "subgraphId": "child",
                  "mapSubgraph": {"overChannel": "items", "joinAt": "answers"}, "outputMapping": {"r": "reply"}}])
    options = {"subgraphs": {"child": child}}
    first = run(top, {"items": [{"q": 1}, {"q": 2}]}, options)
    waiting = first["waiting"]
    assert [(w["path"], w["nodeId"], w["kind"]) for w in waiting] == [(["each", 0], "help", "callerRun"),
                                                                     (["each", 1], "help", "callerRun")]
    assert sorted(w["input"]["orderId"] for w in waiting) == ["A1", "A2"]
    answers = {w["approvalKey"]: {"item": w["input"]["orderId"]} for w in waiting}
    done = resume(top, first["state"], {**options, "toolResults": answers})
    assert done["status"] == "completed"
    assert sorted(a["r"]["answer"] for a in done["channels"]["answers"]) == ['{"item":"A1"}', '{"item":"A2"}']
