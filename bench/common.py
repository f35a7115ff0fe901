"""What the side-by-side benchmarks share: no provider configured, the best of several timings, and the
chain of n steps in a row that several of them time."""
import importlib.util
import os
import time
from typing import TypedDict

# Every variable that makes a provider usable: the benchmarks run offline.
PROVIDER_VARS = ("OPENAI_API_KEY", "ANTHROPIC_API_KEY", "MISTRAL_API_KEY", "GEMINI_API_KEY", "GOOGLE_API_KEY",
                 "MINIMAX_API_KEY", "OPENROUTER_API_KEY", "HF_TOKEN", "VELMORA_USE_OLLAMA", "VELMORA_USE_LMSTUDIO")


def offline():
    for var in PROVIDER_VARS:
        os.environ.pop(var, None)


def best(fn, repeat=7):
    """The shortest of `repeat` timed calls, after one untimed call, in seconds."""
    fn()
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def have_peer(module):
    """True when the peer's package is installed; else says how to get the side-by-side figures."""
    if importlib.util.find_spec(module) is not None:
        return True
    print(f"{module} not installed; pip install -r bench/requirements.txt for the side-by-side figures")
    return False


def prompt_chain(n, template):
    """A graph of n promptBuilder nodes in a row, each rendering `template` into the channel x."""
    nodes = [{"id": f"n{i}", "type": "action", "label": f"step {i}",
              "metadata": {"component": "promptBuilder", "params": {"template": template, "into": "x"}}}
             for i in range(n)]
    edges = [{"id": f"e{i}", "from": f"n{i}", "to": f"n{i + 1}", "type": "default"} for i in range(n - 1)]
    return {"id": "chain", "version": "1.0.0", "name": "Chain", "channels": {}, "recursionLimit": n + 1,
            "nodes": nodes, "edges": edges, "entryNodeId": "n0"}


def langgraph_chain(n, channel, kind, step):
    """The peer's graph of n nodes in a row over one channel of type `kind`, each setting it to
    step(its value)."""
    from langgraph.graph import END, START, StateGraph

    builder = StateGraph(TypedDict("State", {channel: kind}))
    for i in range(n):
        builder.add_node(f"n{i}", lambda s: {channel: step(s[channel])})
    builder.add_edge(START, "n0")
    for i in range(n - 1):
        builder.add_edge(f"n{i}", f"n{i + 1}")
    builder.add_edge(f"n{n - 1}", END)
    return builder.compile()
