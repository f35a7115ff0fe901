"""Streaming a run to Python:
1. throughput: a 10,000-node chain consumed through stream_graph, against run_graph returning the
   same events at the end ("events": true);
2. latency: a loopback OpenAI-compatible server writes 500 tokens 2 ms apart and records when it wrote
   each; the time until each Token event reaches Python, against the official openai SDK's streaming
   client reading the same server in the same process (p50 and p99 of the added latency)."""
import json
import os
import sys
import time

import velmora

for var in ("OPENAI_API_KEY", "ANTHROPIC_API_KEY", "MISTRAL_API_KEY", "GEMINI_API_KEY", "GOOGLE_API_KEY",
            "MINIMAX_API_KEY", "OPENROUTER_API_KEY", "HF_TOKEN", "VELMORA_USE_OLLAMA", "VELMORA_USE_LMSTUDIO"):
    os.environ.pop(var, None)


def best(fn, repeat=5):
    fn()
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def chain(n):
    nodes = [{"id": f"n{i}", "type": "action", "label": f"step {i}",
              "metadata": {"component": "promptBuilder", "params": {"template": "step {{i}}", "into": "x"}}}
             for i in range(n)]
    edges = [{"id": f"e{i}", "from": f"n{i}", "to": f"n{i + 1}", "type": "default"} for i in range(n - 1)]
    return json.dumps({"id": "chain", "version": "1.0.0", "name": "Chain", "channels": {}, "recursionLimit": n + 1,
                       "nodes": nodes, "edges": edges, "entryNodeId": "n0"})


def throughput():
    definition = chain(10_000)
    events = [json.loads(e) for e in velmora.stream_graph(definition, '{"i": 1}')]
    assert len(events) == 20_002 and events[-1]["result"]["status"] == "completed"
    returned = best(lambda: json.loads(velmora.run_graph(definition, '{"i": 1}', '{"events": true}'))["events"])
    streamed = best(lambda: [json.loads(e) for e in velmora.stream_graph(definition, '{"i": 1}')])
    print(f"10,000-node chain: run_graph with events {returned * 1e3:.1f} ms, stream_graph {streamed * 1e3:.1f} ms "
          f"= {streamed / returned:.2f}x")


def main():
    throughput()
    if "--no-latency" not in sys.argv:
        import bench_stream_latency
        bench_stream_latency.main()


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    main()
