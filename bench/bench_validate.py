"""validate_graph_json on a 1,000-node, 2,000-edge graph next to json.loads of the same text."""
import json
import random
import timeit

import velmora


def make_graph(nodes=1000, edges=2000, seed=7):
    rnd = random.Random(seed)
    ids = [f"node-{i}" for i in range(nodes)]
    return json.dumps(
        {
            "id": "bench",
            "version": "1.0.0",
            "name": "Benchmark graph",
            "channels": {f"c{i}": {"type": "string", "reducer": "replace", "default": ""} for i in range(20)},
            "nodes": [
                {"id": n, "type": "action", "label": f"Node {n}", "retryPolicy": {"maxAttempts": 3, "backoffMs": 10},
                 "metadata": {"weight": rnd.random(), "tags": ["a", "b"]}}
                for n in ids
            ],
            "edges": [
                {"id": f"e{i}", "from": rnd.choice(ids), "to": rnd.choice(ids),
                 "type": "conditional" if i % 3 == 0 else "default",
                 **({"condition": "ok"} if i % 3 == 0 else {})}
                for i in range(edges)
            ],
            "entryNodeId": ids[0],
        }
    )


def best(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=7)) / number


def main():
    text = make_graph()
    assert velmora.validate_graph_json(text) == "[]"
    ours = best(lambda: velmora.validate_graph_json(text), 50)
    peer = best(lambda: json.loads(text), 50)
    print(f"validate_graph_json  {len(text) / 1e6:.2f} MB: {ours * 1e3:.3f} ms; json.loads: {peer * 1e3:.3f} ms; "
          f"ratio {ours / peer:.2f}x of json.loads")


if __name__ == "__main__":
    main()
