"""How large but legal inputs scale: each figure at 10,000, 20,000 and 40,000 (doubling the input
should double the time, not quadruple it), next to a peer doing the plainer half of the same work.

- YAML block and flow mappings with keys in descending order, against ascending order and against
  PyYAML's C loader on the same descending text;
- resume_graph approving that many tool names;
- run_graph given that many declared channels in its input;
- and, once, memory of a map over 16,000 items without an input mapping (in its own process).
"""
import json
import resource
import subprocess
import sys
import time

import yaml

import velmora

SIZES = (10_000, 20_000, 40_000)


def seconds(fn, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def yaml_doc(keys, flow):
    head = "entryNodeId: a\nnodes: [{id: a}]\nmetadata:"
    if flow:
        return head + " {" + ", ".join(f"{k}: {i}" for i, k in enumerate(keys)) + "}\n"
    return head + "\n" + "".join(f"  {k}: {i}\n" for i, k in enumerate(keys))


def graph(channels):
    return {"id": "g", "version": "1", "name": "g", "entryNodeId": "gate", "edges": [],
            "channels": {f"c{i:06}": {"type": "string", "reducer": "replace"} for i in range(channels)},
            "nodes": [{"id": "gate", "type": "human-gate", "label": "gate"}]}


def report(name, figures):
    cells = "  ".join(f"{n:>6}: {t * 1000:8.1f} ms" for n, t in figures)
    growth = figures[-1][1] / figures[0][1]
    print(f"{name:<44} {cells}   x{growth:.1f} for x{figures[-1][0] // figures[0][0]} input")


def main():
    for flow in (False, True):
        kind = "flow" if flow else "block"
        desc, asc, peer = [], [], []
        for n in SIZES:
            keys = [f"k{i:07}" for i in range(n)]
            down, up = yaml_doc(keys[::-1], flow), yaml_doc(keys, flow)
            desc.append((n, seconds(lambda: velmora.compile_graph_yaml(down))))
            asc.append((n, seconds(lambda: velmora.compile_graph_yaml(up))))
            peer.append((n, seconds(lambda: yaml.load(down, Loader=yaml.CSafeLoader))))
        report(f"YAML {kind} mapping, keys descending", desc)
        report(f"YAML {kind} mapping, keys ascending", asc)
        report(f"  PyYAML CSafeLoader, keys descending", peer)
    keys = [f"k{i:07}" for i in range(200_000)]
    down, up = yaml_doc(keys[::-1], False), yaml_doc(keys, False)
    t_down, t_up = seconds(lambda: velmora.compile_graph_yaml(down), 1), seconds(lambda: velmora.compile_graph_yaml(up), 1)
    print(f"YAML 200,000 keys: descending {t_down * 1000:.0f} ms, ascending {t_up * 1000:.0f} ms "
          f"({t_down / t_up:.2f}x)")

    approve, channels = [], []
    first = json.loads(velmora.run_graph(json.dumps(graph(1)), "{}"))
    definition = json.dumps(graph(1))
    state = json.dumps(first["state"])
    for n in SIZES:
        options = json.dumps({"approve": [f"tool{i:06}" for i in range(n)][::-1]})
        approve.append((n, seconds(lambda: velmora.resume_graph(definition, state, options))))
        g, given = json.dumps(graph(n)), json.dumps({f"c{i:06}": "v" for i in range(n)})
        channels.append((n, seconds(lambda: velmora.run_graph(g, given))))
    report("resume_graph approving n tool names", approve)
    report("run_graph with n declared channels given", channels)

    # A map whose every item stops at a human gate: n saved child states, then all answered.
    gate = {"id": "gate", "version": "1", "name": "g", "channels": {}, "entryNodeId": "wait", "edges": [],
            "nodes": [{"id": "wait", "type": "human-gate", "label": "w"}]}
    top = {"id": "top", "version": "1", "name": "t", "channels": {}, "entryNodeId": "m", "edges": [],
           "nodes": [{"id": "m", "type": "subgraph", "label": "m", "subgraphId": "gate",
                      "mapSubgraph": {"overChannel": "items", "joinAt": "out"}}]}
    options = json.dumps({"subgraphs": {"gate": gate}})
    suspend, resume = [], []
    for n in SIZES:
        items = json.dumps({"items": [{"q": i} for i in range(n)]})
        suspend.append((n, seconds(lambda: velmora.run_graph(json.dumps(top), items, options), 1)))
        state = json.dumps(json.loads(velmora.run_graph(json.dumps(top), items, options))["state"])
        resume.append((n, seconds(lambda: velmora.resume_graph(json.dumps(top), state, options), 1)))
    report("map of n items each stopping at a gate", suspend)
    report("  resuming all n of them", resume)

    # Memory in a process of its own, so earlier figures do not count.
    code = (
        "import json, resource, velmora\n"
        "sub = {'id': 'echo', 'version': '1', 'name': 'e', 'channels': {}, 'entryNodeId': 's', 'edges': [],\n"
        "       'nodes': [{'id': 's', 'type': 'action', 'label': 's', 'metadata': {'component': 'promptBuilder',\n"
        "                  'params': {'template': 'got {{q}}', 'into': 'answer'}}}]}\n"
        "top = {'id': 'top', 'version': '1', 'name': 't', 'channels': {}, 'entryNodeId': 'm', 'edges': [],\n"
        "       'nodes': [{'id': 'm', 'type': 'subgraph', 'label': 'm', 'subgraphId': 'echo',\n"
        "                  'mapSubgraph': {'overChannel': 'items', 'joinAt': 'out'}}]}\n"
        "items = '{\"items\": [' + ','.join('{\"q\": %d}' % i for i in range(16000)) + ']}'\n"
        "def kib(field):\n"
        "    return int(next(l for l in open('/proc/self/status') if l.startswith(field)).split()[1])\n"
        "open('/proc/self/clear_refs', 'w').write('5')  # the peak starts again from here\n"
        "before = kib('VmRSS:')\n"
        "out = velmora.run_graph(json.dumps(top), items, json.dumps({'subgraphs': {'echo': sub}}))\n"
        "print(len(items), len(out), (kib('VmHWM:') - before) * 1024)\n")
    size_in, size_out, peak = map(int, subprocess.check_output([sys.executable, "-c", code]).split())
    print(f"map over 16,000 items without mapping: input {size_in / 1e6:.2f} MB, result {size_out / 1e6:.2f} MB, "
          f"peak growth {peak / 1e6:.1f} MB")


if __name__ == "__main__":
    main()
