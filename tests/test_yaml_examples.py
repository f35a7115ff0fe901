"""The graphs of examples/graphs/ compile and run as their comments say (offline: agents answer
"done")."""
import json
import pathlib

import pytest

import velmora

GRAPHS = pathlib.Path(__file__).resolve().parent.parent / "examples" / "graphs"
TICKET = {"ticket": "I was charged twice.", "account": {"plan": "gold"}}


@pytest.fixture
def triage(offline):
    definition = velmora.compile_graph_yaml((GRAPHS / "support_triage.yaml").read_text())
    escalation = json.loads(velmora.compile_graph_yaml((GRAPHS / "escalation.yaml").read_text()))
    options = {"subgraphs": {"escalation": escalation}}

    def resume(state, verdict):
        return json.loads(velmora.resume_graph(definition, json.dumps(state),
                                               json.dumps({**options, "channels": {"verdict": verdict}})))
    first = json.loads(velmora.run_graph(definition, json.dumps(TICKET), json.dumps(options)))
    return first, resume


def test_support_triage_waits_for_the_review_with_a_first_draft(triage):
    first, _ = triage
    assert first["status"] == "suspended" and first["state"]["currentNodeId"] == "review"
    channels = first["channels"]
    assert channels["category"]["reasoning"].endswith("final:done")
    assert channels["customer"] == {"openTickets": 0, "tier": "gold"}  # merged over the defaults
    assert [d["reasoning"].endswith("final:done") for d in channels["drafts"]] == [True]


def test_support_triage_verdicts(triage):
    first, resume = triage
    again = resume(first["state"], "rework")
    assert again["status"] == "suspended" and again["state"]["currentNodeId"] == "review"
    assert len(again["channels"]["drafts"]) == 2
    escalated = resume(again["state"], "escalate")
    assert escalated["status"] == "completed"
    assert escalated["channels"]["handoff"] == "Escalated to the on-call team: I was charged twice."
    # The child started with the parent's channels and gave them back: the drafts are not doubled.
    assert len(escalated["channels"]["drafts"]) == 2
    sent = resume(first["state"], "send")
    assert sent["status"] == "completed" and "handoff" not in sent["channels"]
    assert sent["state"]["currentNodeId"] == "review"


def test_every_example_graph_compiles_without_findings():
    for path in sorted(GRAPHS.glob("*.yaml")):
        assert velmora.validate_graph_json(velmora.compile_graph_yaml(path.read_text())) == "[]", path.name
