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
