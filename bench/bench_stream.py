"""Streaming a run to Python:
1. throughput: a 10,000-node chain consumed through stream_graph, against run_graph returning the
   same events at the end ("events": true);
2. latency: a loopback OpenAI-compatible server writes 500 tokens 2 ms apart and records when it wrote
   each; the time until each Token event reaches Python, against the official openai SDK's streaming
   client reading the same server in the same process (p50 and p99 of the added latency). The server
   is the tests' own (tests/sse_server.py)."""
import json
import os
import sys
import time

import velmora
from common import best, offline, prompt_chain

offline()


def throughput():
    definition = json.dumps(prompt_chain(10_000, "step {{i}}"))
    events = [json.loads(e) for e in velmora.stream_graph(definition, '{"i": 1}')]
    assert len(events) == 20_002 and events[-1]["result"]["status"] == "completed"
    returned = best(lambda: json.loads(velmora.run_graph(definition, '{"i": 1}', '{"events": true}'))["events"])
    streamed = best(lambda: [json.loads(e) for e in velmora.stream_graph(definition, '{"i": 1}')])
    print(f"10,000-node chain: run_graph with events {returned * 1e3:.1f} ms, stream_graph {streamed * 1e3:.1f} ms "
          f"= {streamed / returned:.2f}x")


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def latency(tokens=500, gap=0.002):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
    from sse_server import SseServer

    pieces = [f"t{i} " for i in range(tokens)]
    agent = {"systemPrompt": "Answer.", "outputChannel": "reply", "provider": "openai", "model": "m"}
    definition = json.dumps({"id": "g", "version": "1", "name": "G", "channels": {}, "entryNodeId": "a",
                             "edges": [], "nodes": [{"id": "a", "type": "agent", "label": "A",
                                                     "metadata": {"agent": agent}}]})
    figures = {}
    with SseServer("openai", pieces, gap=gap) as server:
        os.environ["OPENAI_API_KEY"] = "bench-key"
        os.environ["OPENAI_BASE_URL"] = f"http://127.0.0.1:{server.port}/v1"
        try:
            arrived = []
            for text in velmora.stream_graph(definition, "{}"):
                if '"kind":"Token"' in text:
                    arrived.append(time.perf_counter())
            wrote = server.wrote[-tokens:]
            assert len(arrived) == tokens, len(arrived)
            figures["velmora stream_graph"] = [a - w for a, w in zip(arrived, wrote)]
            try:
                import openai
            except ImportError:
                print("openai not installed; pip install -r bench/requirements.txt for the side-by-side figure")
            else:
                client = openai.OpenAI(base_url=os.environ["OPENAI_BASE_URL"], api_key="bench-key")
                arrived = []
                for chunk in client.chat.completions.create(model="m", stream=True,
                                                            messages=[{"role": "user", "content": "go"}]):
                    if chunk.choices and chunk.choices[0].delta.content:
                        arrived.append(time.perf_counter())
                wrote = server.wrote[-tokens:]
                assert len(arrived) == tokens, len(arrived)
                figures["openai SDK stream"] = [a - w for a, w in zip(arrived, wrote)]
        finally:
            os.environ.pop("OPENAI_API_KEY", None)
            os.environ.pop("OPENAI_BASE_URL", None)
    for name, added in figures.items():
        print(f"{tokens} tokens {gap * 1e3:.0f} ms apart, added latency per token, {name}: "
              f"p50 {percentile(added, 50) * 1e6:.0f} us, p99 {percentile(added, 99) * 1e6:.0f} us")


def main():
    throughput()
    latency()


if __name__ == "__main__":
    main()
