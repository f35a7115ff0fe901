"""A retrieval graph written in YAML, compiled and run as a whole. Runs offline: with no provider
configured the agent answers from the scripted mock ("done")."""
import json
import pathlib

import velmora

HERE = pathlib.Path(__file__).parent
definition = velmora.compile_graph_yaml((HERE / "graphs" / "retrieval_answer.yaml").read_text())

for question in ["When do foxes hunt mice?", "What is quantum chromodynamics?"]:
    result = json.loads(velmora.run_graph(definition, json.dumps({"question": question}), '{"events": true}'))
    path = [e["nodeId"] for e in result["events"] if e["kind"] == "NodeStarted"]
    print(f"\n{question}\n  status: {result['status']}\n  path:   {' -> '.join(path)}")
    print("  answer: " + result["channels"]["answer"].replace("\n", "\n          "))
