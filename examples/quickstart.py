"""A first tour of velmora: every call takes text and returns text."""
import json

import velmora

print("velmora", velmora.engine_version())

# A graph definition with one deliberate fault: the edge points at a node that does not exist.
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
print(f"validate_graph_json: {len(findings)} finding(s)")
for f in findings:
    print(f"  {f['code']}: {f['message']} at {f['path']}")
