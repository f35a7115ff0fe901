"""compile_graph_yaml on a generated 1,000-node graph document next to PyYAML's C loader on the same text.

The engine reads, checks, transforms and validates the graph and writes its JSON; the peer only
loads the YAML into Python objects.
"""
import random
import timeit

import yaml

import velmora


def make_document(nodes=1000, edges=2000, seed=11):
    rnd = random.Random(seed)
    ids = [f"node-{i}" for i in range(nodes)]
    kinds = ["action", "agent", "tool", "human-gate"]
    out = ["id: bench", 'version: "1.0.0"', "name: Benchmark graph", "recursionLimit: 50",
           f"entryNodeId: {ids[0]}", "channels:"]
    for i in range(20):
        out += [f"  c{i}:", "    type: string", "    reducer: append" if i % 2 else "    reducer: replace",
                f"    default: {{weight: {rnd.random():.4f}, tags: [a, b], note: 'channel {i}'}}"]
    out.append("nodes:")
    for i, n in enumerate(ids):
        out += [f"  - id: {n}", f"    label: Node number {i}", f"    type: {kinds[i % len(kinds)]}"]
        if i % 50 == 0:
            out[-1] = "    type: subgraph"
            out.append(f'    graph: "flow-{i}@1.{i % 7}.0"')
    out.append("edges:")
    for i in range(edges):
        out += [f"  - id: e{i}", f"    from: {rnd.choice(ids)}", f"    to: {rnd.choice(ids)}"]
        if i % 3 == 0:
            out += ["    type: conditional", f"    condition: route-{i % 5}"]
    return "\n".join(out) + "\n"


def best(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=7)) / number


def main():
    text = make_document()
    compiled = velmora.compile_graph_yaml(text)
    assert '"subgraphId":"flow-50"' in compiled
    loaded = yaml.load(text, Loader=yaml.CSafeLoader)
    assert len(loaded["nodes"]) == 1000
    ours = best(lambda: velmora.compile_graph_yaml(text), 10)
    peer = best(lambda: yaml.load(text, Loader=yaml.CSafeLoader), 10)
    print(f"compile_graph_yaml  {len(text) / 1e3:.0f} kB, 1,000 nodes, 2,000 edges: {ours * 1e3:.2f} ms; "
          f"yaml.load(CSafeLoader): {peer * 1e3:.2f} ms; ratio {ours / peer:.2f}x of PyYAML's time")


if __name__ == "__main__":
    main()
