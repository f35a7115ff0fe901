"""Python functions inside a run, next to LangGraph doing the same in one process:
1. a chain of 100 function nodes, each adding 1 to a counter channel, per run;
2. an agent doing 20 tool-call turns with a function model and a function tool, against LangGraph's
   prebuilt reason-and-act agent with a fake chat model emitting the same tool calls;
3. 8 parallel branches each calling a function that sleeps 100 ms: the wall time of the run."""
import json
import time
import warnings
from typing import Any

import velmora
from common import best, have_peer, langgraph_chain, offline

offline()

TURNS = 20


def chain_graph(n):
    nodes = [{"id": f"n{i}", "type": "action", "label": f"step {i}", "metadata": {"function": "inc"}}
             for i in range(n)]
    edges = [{"id": f"e{i}", "from": f"n{i}", "to": f"n{i + 1}", "type": "default"} for i in range(n - 1)]
    return json.dumps({"id": "chain", "version": "1.0.0", "name": "Chain", "channels": {}, "recursionLimit": n + 1,
                       "nodes": nodes, "edges": edges, "entryNodeId": "n0"})


def inc(arg):
    return json.dumps({"count": json.loads(arg)["channels"]["count"] + 1})


def agent_graph():
    agent = {"systemPrompt": "Count with the tool.", "outputChannel": "reply", "provider": "function",
             "model": "model", "maxTurns": TURNS + 5,
             "tools": [{"name": "step", "description": "Adds one", "function": "step",
                        "parameters": {"type": "object", "properties": {"n": {"type": "integer"}}}}]}
    return json.dumps({"id": "agent", "version": "1.0.0", "name": "Agent", "channels": {}, "entryNodeId": "a",
                       "edges": [], "nodes": [{"id": "a", "type": "agent", "label": "A", "metadata": {"agent": agent}}]})


def model(request):
    done = sum(1 for m in json.loads(request)["messages"] if m["role"] == "tool")
    if done < TURNS:
        return json.dumps({"toolCalls": [{"id": f"c{done}", "name": "step", "arguments": {"n": done}}]})
    return json.dumps({"content": f"counted to {done}"})


def step(arguments):
    return json.dumps({"n": json.loads(arguments)["n"] + 1})


def langgraph_agent():
    from langchain_core.language_models.fake_chat_models import FakeMessagesListChatModel
    from langchain_core.messages import AIMessage
    from langchain_core.tools import tool
    from langgraph.prebuilt import create_react_agent

    @tool
    def lg_step(n: int) -> str:
        """Adds one."""
        return json.dumps({"n": n + 1})

    class FakeToolModel(FakeMessagesListChatModel):
        def bind_tools(self, tools: Any, **kwargs: Any) -> "FakeToolModel":
            return self

    replies = [AIMessage(content="", tool_calls=[{"id": f"c{i}", "name": "lg_step", "args": {"n": i}}])
               for i in range(TURNS)] + [AIMessage(content=f"counted to {TURNS}")]

    fake = FakeToolModel(responses=replies)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the prebuilt agent's new home needs the langchain package
        app = create_react_agent(fake, [lg_step])

    def run_once():
        fake.i = 0  # the fake model replays its list from the start on every run
        return app.invoke({"messages": [("user", "count")]}, {"recursion_limit": 4 * TURNS + 10})

    return run_once


def main():
    with_peer = have_peer("langgraph")

    # 1. A chain of 100 function nodes.
    definition = chain_graph(100)
    funcs = {"inc": inc}
    assert json.loads(velmora.run_graph(definition, '{"count": 0}', functions=funcs))["channels"]["count"] == 100
    ours = best(lambda: velmora.run_graph(definition, '{"count": 0}', functions=funcs))
    line = f"100 function nodes: velmora {ours * 1e3:.2f} ms per run"
    if with_peer:
        app = langgraph_chain(100, "count", int, lambda v: v + 1)
        assert app.invoke({"count": 0})["count"] == 100
        peer = best(lambda: app.invoke({"count": 0}))
        line += f"; LangGraph {peer * 1e3:.2f} ms -> velmora {peer / ours:.1f}x faster"
    print(line)

    # 2. An agent doing 20 tool-call turns.
    definition = agent_graph()
    funcs = {"model": model, "step": step}
    result = json.loads(velmora.run_graph(definition, "{}", functions=funcs))
    assert result["channels"]["reply"]["reasoning"].endswith(f"final:counted to {TURNS}"), result
    ours = best(lambda: velmora.run_graph(definition, "{}", functions=funcs))
    line = f"agent, {TURNS} tool turns: velmora {ours * 1e3:.2f} ms per run"
    if with_peer:
        run_once = langgraph_agent()
        out = run_once()
        assert out["messages"][-1].content == f"counted to {TURNS}"
        peer = best(run_once)
        line += f"; LangGraph prebuilt agent {peer * 1e3:.2f} ms -> velmora {peer / ours:.1f}x faster"
    print(line)

    # 3. Eight branches that each sleep 100 ms.
    branches = [{"id": f"b{i}", "type": "action", "label": "b", "metadata": {"function": "nap"}} for i in range(8)]
    start = {"id": "start", "type": "action", "label": "start",
             "metadata": {"component": "promptBuilder", "params": {"template": "go", "into": "s"}},
             "fanOut": {"parallelTo": [f"b{i}" for i in range(8)], "joinAt": "end"}}
    end = {"id": "end", "type": "action", "label": "end",
           "metadata": {"component": "promptBuilder", "params": {"template": "done", "into": "e"}}}
    fan = json.dumps({"id": "fan", "version": "1.0.0", "name": "Fan", "channels": {}, "entryNodeId": "start",
                      "nodes": [start, *branches, end], "edges": []})

    def nap(arg):
        time.sleep(0.1)
        return None

    wall = best(lambda: velmora.run_graph(fan, "{}", functions={"nap": nap}), repeat=3)
    print(f"8 branches sleeping 100 ms each: {wall * 1e3:.0f} ms wall = {wall / 0.1:.2f}x one sleep")


if __name__ == "__main__":
    main()
