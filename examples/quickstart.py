"""A first tour of velmora: every call takes text and returns text. Runs offline."""
import json
import pathlib

import velmora

HERE = pathlib.Path(__file__).parent
print("velmora", velmora.engine_version())

# 1. Validate a graph definition with one deliberate fault: an edge to a node that does not exist.
graph = {
    "id": "support",
    "version": "1.0.0",
    "name": "Support triage",
    "channels": {"ticket": {"type": "string", "reducer": "replace"}},
    "nodes": [
        {"id": "classify", "type": "agent", "label": "Classify the ticket"},
        {"id": "answer", "type": "agent", "label": "Draft an answer"},
    ],
    "edges": [
        {"id": "e1", "from": "classify", "to": "answer", "type": "default"},
        {"id": "e2", "from": "answer", "to": "escalate", "type": "default"},
    ],
    "entryNodeId": "classify",
}
findings = json.loads(velmora.validate_graph_json(json.dumps(graph)))
print(f"\nvalidate_graph_json: {len(findings)} finding(s)")
for f in findings:
    print(f"  {f['code']}: {f['message']} at {f['path']}")

# 2. Compile a graph written in the YAML graph language.
compiled = json.loads(velmora.compile_graph_yaml((HERE / "graphs" / "support_triage.yaml").read_text()))
print(f"\ncompile_graph_yaml: '{compiled['name']}' with {len(compiled['nodes'])} nodes, "
      f"{len(compiled['edges'])} edges, entry '{compiled['entryNodeId']}'")

# 3. Models: which providers this environment can use, and what a tier resolves to.
print("\navailable_providers:", velmora.available_providers())
print("resolve_model('balanced'):", velmora.resolve_model("balanced"))
print("resolve_model('fast', '[\"ollama\",\"openai\"]'):", velmora.resolve_model("fast", '["ollama","openai"]'))

# 4. Components: a BM25 retriever over three documents.
kinds = json.loads(velmora.list_components())
print(f"\nlist_components: {len(kinds)} kinds, e.g. {', '.join(kinds[:4])} ...")
hits = json.loads(velmora.run_component(
    "bm25Retriever",
    json.dumps({"query": "q", "into": "hits", "k": 2, "docs": [
        {"id": "a", "content": "Graphs route work between agents."},
        {"id": "b", "content": "Retrievers rank documents for a query."},
        {"id": "c", "content": "Checkpoints let a run resume later."},
    ]}),
    json.dumps({"q": "which documents rank for my query?"}),
))
print("bm25Retriever:", [(h["id"], round(h["score"], 3)) for h in hits["hits"]])

# 5. A prebuilt agent. Without provider credentials it runs offline on the scripted mock.
catalogue = json.loads(velmora.list_prebuilt())
print(f"\nlist_prebuilt: {len(catalogue)} agents: {', '.join(e['name'] for e in catalogue[:5])} ...")
offline = json.loads(velmora.available_providers()) == []
result = json.loads(velmora.run_prebuilt("summarizer", json.dumps("velmora runs agent graphs natively.")))
print(f"run_prebuilt('summarizer'){' (offline)' if offline else ''}: status={result['status']}, "
      f"model={result['resolvedModel']}")
print("  summary channel:", json.dumps(result["channels"]["summary"]))
