"""A review workflow that waits for a person. The run suspends at a human gate; its state is kept in
SQLite; a second process picks it up later with the reviewer's answer and finishes the run.

    python review_workflow.py            # both steps, the second in a child process
    python review_workflow.py start DB   # run until the gate, store the state in DB
    python review_workflow.py resume DB RUN_ID VERDICT
"""
import json
import pathlib
import sqlite3
import subprocess
import sys
import tempfile

import velmora

GRAPH = json.dumps({
    "id": "review", "version": "1.0.0", "name": "Review", "channels": {},
    "entryNodeId": "draft",
    "nodes": [
        {"id": "draft", "type": "action", "label": "Draft",
         "metadata": {"component": "promptBuilder",
                      "params": {"template": "Refund of {{amount}} EUR for order {{order}}.", "into": "draft"}}},
        {"id": "review", "type": "human-gate", "label": "A person reviews the draft"},
        {"id": "publish", "type": "action", "label": "Publish",
         "metadata": {"component": "promptBuilder",
                      "params": {"template": "{{draft}} Reviewer: {{verdict}}.", "into": "letter"}}},
    ],
    "edges": [
        {"id": "e1", "from": "draft", "to": "review", "type": "default"},
        {"id": "e2", "from": "review", "to": "publish", "type": "default"},
    ],
})


def store(db):
    con = sqlite3.connect(db)
    con.execute("CREATE TABLE IF NOT EXISTS runs (id TEXT PRIMARY KEY, state TEXT NOT NULL)")
    return con


def start(db):
    result = json.loads(velmora.run_graph(GRAPH, '{"order": "A-17", "amount": 40}', '{"runId": "refund-A-17"}'))
    print("first process:", result["status"], "at", result["state"]["currentNodeId"])
    with store(db) as con:
        con.execute("INSERT OR REPLACE INTO runs VALUES (?, ?)",
                    (result["state"]["runId"], json.dumps(result["state"])))
    return result["state"]["runId"]


def resume(db, run_id, verdict):
    with store(db) as con:
        (state,) = con.execute("SELECT state FROM runs WHERE id = ?", (run_id,)).fetchone()
    options = json.dumps({"channels": {"verdict": verdict}})
    result = json.loads(velmora.resume_graph(GRAPH, state, options))
    print("second process:", result["status"])
    print("letter:", result["channels"]["letter"])
    with store(db) as con:
        con.execute("UPDATE runs SET state = ? WHERE id = ?", (json.dumps(result["state"]), run_id))


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "start":
        start(sys.argv[2])
    elif len(sys.argv) > 1 and sys.argv[1] == "resume":
        resume(*sys.argv[2:5])
    else:
        with tempfile.TemporaryDirectory() as tmp:
            db = str(pathlib.Path(tmp) / "runs.db")
            run_id = start(db)
            subprocess.run([sys.executable, __file__, "resume", db, run_id, "approved"], check=True)
