"""The JSON floor under the engine, side by side in one process.

Each figure is the engine's call next to the least any text-in, text-out call must do in Python:
parse the input text and write the output text (with `json`, and for the 10 MB document also with
orjson). Times are the best of several runs of this thread's CPU time.

    python bench/bench_json.py            # all figures
    python bench/bench_json.py --steps    # also time and memory of appending runs of 500..4,000 steps
"""
import json
import random
import resource
import sys

import orjson

import velmora

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from bench_bm25 import make_corpus  # noqa: E402
from bench_text import MIXED, best, make_text  # noqa: E402
from bench_validate import make_graph  # noqa: E402


def line(name, ours, floor, floor_name, aim):
    print(f"  {name:40s} velmora {ours * 1e3:8.2f} ms | {floor_name} {floor * 1e3:8.2f} ms | "
          f"{ours / floor:5.2f}x (aim <= {aim})")


def bm25():
    docs, query = make_corpus()
    params = json.dumps({"query": "q", "into": "hits", "k": 4, "docs": docs})
    channels = json.dumps({"q": query})
    result = json.loads(velmora.run_component("bm25Retriever", params, channels))
    ours = best(lambda: velmora.run_component("bm25Retriever", params, channels), 5)
    floor = best(lambda: (json.loads(params), json.dumps(result)), 5)
    line(f"bm25Retriever 10k docs ({len(params) / 1e6:.1f} MB)", ours, floor, "json floor", "1.0x")


def text():
    t = make_text(MIXED)
    channels = json.dumps({"in": t}, ensure_ascii=False)
    for kind, params in [
        ("textCleaner", {"from": "in", "into": "out", "lowercase": True, "stripHtml": True,
                         "collapseWhitespace": True, "trim": True}),
        ("documentSplitter", {"from": "in", "into": "out", "by": "chars", "size": 1000, "overlap": 200}),
    ]:
        p = json.dumps(params)
        result = json.loads(velmora.run_component(kind, p, channels))
        ours = best(lambda: velmora.run_component(kind, p, channels))
        floor = best(lambda: (json.loads(channels), json.dumps(result, ensure_ascii=False)))
        line(f"{kind} 10 MB multilingual", ours, floor, "json floor", "0.5x")


def validate():
    g = make_graph()
    assert velmora.validate_graph_json(g) == "[]"
    ours = best(lambda: [velmora.validate_graph_json(g) for _ in range(20)]) / 20
    floor = best(lambda: [json.loads(g) for _ in range(20)]) / 20
    line(f"validate_graph_json 1000/2000 ({len(g) / 1e6:.2f} MB)", ours, floor, "json.loads", "0.5x")


def make_document(size=10_000_000, seed=5):
    rnd = random.Random(seed)
    words = MIXED + ['quote "q"', "tab\there", "back\\slash", "line\nbreak"]
    records, n = [], 0
    while n < size:
        rec = {
            "id": len(records),
            "name": " ".join(rnd.choice(words) for _ in range(rnd.randint(1, 6))),
            "score": rnd.random() * 1000,
            "count": rnd.randint(-10**12, 10**12),
            "ok": rnd.random() < 0.5,
            "none": None,
            "tags": [rnd.choice(words) for _ in range(rnd.randint(0, 5))],
            "nested": {"depth": {"x": rnd.randint(0, 99), "y": [rnd.random(), rnd.randint(0, 9)]}},
        }
        records.append(rec)
        n += 200
    doc = {"records": records}
    return doc


def document():
    doc = make_document()
    channels = json.dumps({"doc": {"all": doc}}, ensure_ascii=False)
    params = json.dumps({"from": "doc", "into": "copy", "mapping": {"all": "all"}})
    out = velmora.run_component("fieldMapper", params, channels)
    assert json.loads(out) == {"copy": {"all": doc}}
    result = json.loads(out)
    ours = best(lambda: velmora.run_component("fieldMapper", params, channels))
    floor_json = best(lambda: (json.loads(channels), json.dumps(result, ensure_ascii=False)))
    floor_or = best(lambda: (orjson.loads(channels), orjson.dumps(result)))
    mb = len(channels.encode()) / 1e6
    line(f"parse + write {mb:.1f} MB (fieldMapper)", ours, floor_or, "orjson    ", "1.0x")
    line("", ours, floor_json, "json      ", "-")


STEPS_CHILD = r"""
import json, sys, time, velmora
n = int(sys.argv[1])
nodes = [{"id": f"s{i}", "type": "action", "label": f"s{i}",
          "metadata": {"component": "fieldMapper",
                       "params": {"from": "rec", "into": "log", "mapping": {"i": "i"}}}} for i in range(n)]
edges = [{"id": f"e{i}", "from": f"s{i}", "to": f"s{i + 1}", "type": "default"} for i in range(n - 1)]
definition = json.dumps({
    "id": "append", "version": "1.0.0", "name": "append",
    "channels": {"rec": {"type": "object", "reducer": "replace"},
                 "log": {"type": "array", "reducer": "append", "default": []}},
    "nodes": nodes, "edges": edges, "entryNodeId": "s0", "recursionLimit": n + 10})
inp = json.dumps({"rec": {"i": "x" * 1000}})
def hwm():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
base = hwm()
t0 = time.perf_counter()
out = velmora.run_graph(definition, inp)
took = time.perf_counter() - t0
assert json.loads(out)["status"] == "completed"
print(json.dumps([took, hwm() - base, len(out)]))
"""


def steps(n):
    # A chain of n nodes, each appending one 1 KB record to a list channel: a run that copied
    # the list at every step would cost n^2 / 2 records of time or memory. Own process, so the
    # peak is this run's.
    import subprocess
    took, grown_kb, size = json.loads(subprocess.check_output([sys.executable, "-c", STEPS_CHILD, str(n)]))
    print(f"  {n:5d}-step appending run: {took * 1e3:7.1f} ms, peak +{grown_kb / 1024:5.1f} MiB, "
          f"result {size / 1e6:.2f} MB")


SECTIONS = {"bm25": bm25, "text": text, "validate": validate, "document": document}


def main():
    # Each figure in a fresh process (the engine's call and its peers side by side in it), so
    # one figure's heap does not weigh on the next.
    import subprocess
    if len(sys.argv) > 2 and sys.argv[1] == "--section":
        SECTIONS[sys.argv[2]]()
        return
    print("velmora", velmora.engine_version())
    for name in SECTIONS:
        subprocess.run([sys.executable, __file__, "--section", name], check=True)
    if "--steps" in sys.argv:
        for n in (500, 1000, 2000, 4000):
            steps(n)


if __name__ == "__main__":
    main()
