"""Whole graphs through run_graph, next to LangGraph doing the same work in one process:
1. a 100-node chain of small text steps, per run;
2. a map over 1,000 and 2,000 items with input and output mappings, against LangGraph's Send-based map
   (time, and peak memory of each run measured in a child process);
3. the same map without mappings, where every item's result repeats the parent's other channels
   (not the mapped list): peak memory against the size of the result text;
4. a chain whose every step appends to a list channel, at growing lengths: time and peak memory per
   step should stay flat (no step may copy the whole list)."""
import json
import operator
import os
import subprocess
import sys
from typing import Annotated, Any, TypedDict

import velmora
from common import best, have_peer, langgraph_chain, offline, prompt_chain

offline()


def map_graph(mappings):
    node = {"id": "each", "type": "subgraph", "label": "Each item", "subgraphId": "item",
            "mapSubgraph": {"overChannel": "items", "joinAt": "results"}}
    if mappings:
        node["inputMapping"] = {"tag": "tag"}
        node["outputMapping"] = {"a": "answer"}
    top = {"id": "map", "version": "1.0.0", "name": "Map", "channels": {}, "nodes": [node], "edges": [],
           "entryNodeId": "each"}
    item = {"id": "item", "version": "1.0.0", "name": "Item", "channels": {}, "entryNodeId": "w", "edges": [],
            "nodes": [{"id": "w", "type": "action", "label": "Work",
                       "metadata": {"component": "promptBuilder",
                                    "params": {"template": "item {{q}} {{tag}}", "into": "answer"}}}]}
    return json.dumps(top), json.dumps({"subgraphs": {"item": item}})


def items(n):
    return json.dumps({"tag": "t", "items": [{"q": i} for i in range(n)]})


def appending_chain(n):
    nodes = [{"id": f"n{i}", "type": "action", "label": f"step {i}",
              "metadata": {"component": "promptBuilder", "params": {"template": "s{{x}}", "into": "log"}}}
             for i in range(n)]
    edges = [{"id": f"e{i}", "from": f"n{i}", "to": f"n{i + 1}", "type": "default"} for i in range(n - 1)]
    return {"id": "log", "version": "1.0.0", "name": "Log", "recursionLimit": n + 1,
            "channels": {"log": {"type": "array", "reducer": "append"}},
            "nodes": nodes, "edges": edges, "entryNodeId": "n0"}


def langgraph_map():
    from langgraph.graph import END, START, StateGraph
    from langgraph.types import Send

    class State(TypedDict):
        tag: str
        items: list
        results: Annotated[list, operator.add]

    class Item(TypedDict):
        q: Any
        tag: str

    def fan(state):
        return [Send("work", {"q": it["q"], "tag": state["tag"]}) for it in state["items"]]

    builder = StateGraph(State)
    builder.add_node("work", lambda s: {"results": [{"a": f"item {s['q']} {s['tag']}"}]})
    builder.add_conditional_edges(START, fan, ["work"])
    builder.add_edge("work", END)
    return builder.compile(), fan


def peak_in_child(mappings, n):
    """One run in a fresh interpreter; returns (growth of the peak resident size in bytes during the
    run, length of the result text)."""
    wrapper = (
        "import json, sys, velmora\n"
        f"sys.path.insert(0, {str(os.path.dirname(os.path.abspath(__file__)))!r})\n"
        "from bench_graph import map_graph, items\n"
        f"top, options = map_graph({mappings})\n"
        f"data = items({n})\n"
        "def status(key):\n"
        "    for line in open('/proc/self/status'):\n"
        "        if line.startswith(key): return int(line.split()[1])\n"
        # Writing 5 to clear_refs resets the peak resident size to the current one (Linux).
        "open('/proc/self/clear_refs', 'w').write('5')\n"
        "base = status('VmRSS:')\n"
        "out = len(velmora.run_graph(top, data, options))\n"
        "print(json.dumps([status('VmHWM:') - base, out]))\n")
    text = subprocess.run([sys.executable, "-c", wrapper], capture_output=True, text=True, check=True).stdout
    grown, out = json.loads(text)
    return grown * 1024, out


def main():
    with_peer = have_peer("langgraph")

    # 1. A chain of 100 small text steps.
    definition = json.dumps(prompt_chain(100, "{{x}}."))
    ours = best(lambda: velmora.run_graph(definition, '{"x": "a"}'), repeat=25)
    assert json.loads(velmora.run_graph(definition, '{"x": "a"}'))["channels"]["x"] == "a" + "." * 100
    print(f"100-node chain: velmora run_graph {ours * 1e3:.2f} ms per run")
    if with_peer:
        app = langgraph_chain(100, "x", str, lambda v: v + ".")
        assert app.invoke({"x": "a"})["x"] == "a" + "." * 100
        peer = best(lambda: app.invoke({"x": "a"}), repeat=25)
        print(f"100-node chain: LangGraph invoke {peer * 1e3:.2f} ms per run -> velmora {peer / ours:.1f}x faster")

    # 2. A map with mappings over 1,000 and 2,000 items.
    top, options = map_graph(True)
    for n in (1000, 2000):
        data = items(n)
        result = json.loads(velmora.run_graph(top, data, options))
        assert result["channels"]["results"][n - 1] == {"a": f"item {n - 1} t"}
        ours = best(lambda: velmora.run_graph(top, data, options), repeat=3)
        mem, _ = peak_in_child(True, n)
        line = f"map over {n} items: velmora {ours * 1e3:.1f} ms, peak +{mem / 2**20:.1f} MiB"
        if with_peer:
            app, _ = langgraph_map()
            state = json.loads(data)
            assert app.invoke(state)["results"][n - 1] == {"a": f"item {n - 1} t"}
            peer = best(lambda: app.invoke(state), repeat=3)
            line += f"; LangGraph Send map {peer * 1e3:.1f} ms -> velmora {peer / ours:.1f}x faster"
        print(line)

    # 3. The map without mappings: each item's result repeats the parent's other channels.
    top, options = map_graph(False)
    for n in (500, 1000):
        data = items(n)
        mem, size = peak_in_child(False, n)
        print(f"map without mappings over {n} items: result {size / 2**20:.1f} MiB, "
              f"peak +{mem / 2**20:.1f} MiB = {mem / size:.1f}x the result text")

    # 4. Appending runs: the time per step should not grow with the list.
    for n in (2500, 5000, 10000):
        definition = json.dumps(appending_chain(n))
        result = json.loads(velmora.run_graph(definition, '{"x": 1}'))
        assert len(result["channels"]["log"]) == n and result["status"] == "completed"
        ours = best(lambda: velmora.run_graph(definition, '{"x": 1}'), repeat=3)
        print(f"appending run of {n} steps: {ours * 1e3:.1f} ms, {ours / n * 1e6:.2f} us per step")


if __name__ == "__main__":
    main()
