"""run_prebuilt("summarizer") offline, calls per second from Python, next to the same one-node agent
graph built with LangGraph (a StateGraph whose single node returns a fixed answer)."""
import json
import time
from typing import Any, TypedDict

import velmora
from common import have_peer, offline

offline()


def rate(fn, seconds=1.5):
    fn()
    n, start = 0, time.perf_counter()
    while time.perf_counter() - start < seconds:
        fn()
        n += 1
    return n / (time.perf_counter() - start)


def main():
    text = json.dumps("A long story about a cat who went on a trip to the sea and came back.")
    ours = rate(lambda: velmora.run_prebuilt("summarizer", text))
    print(f"velmora run_prebuilt(summarizer) offline: {ours:,.0f} calls/s")
    if not have_peer("langgraph"):
        return
    from langgraph.graph import END, START, StateGraph

    class State(TypedDict):
        input: Any
        summary: Any

    def agent(state: State):
        return {"summary": {"reasoning": "thought:FINAL: done\nfinal:done"}}

    builder = StateGraph(State)
    builder.add_node("agent", agent)
    builder.add_edge(START, "agent")
    builder.add_edge("agent", END)
    app = builder.compile()
    peer = rate(lambda: app.invoke({"input": json.loads(text)}))
    print(f"LangGraph one-node StateGraph invoke: {peer:,.0f} calls/s")
    print(f"ratio: velmora makes {ours / peer:.1f}x LangGraph's call rate")


if __name__ == "__main__":
    main()
