"""Run states saved by engine 1.4.0 resume on this engine as they did on that release.

fixtures/saved_states_1_4_0.json holds the suspended states that release returned and what resuming
them gave there; fixtures/make_saved_states.py wrote it against that release (see its top for how).
Agents' model calls are answered by the scripted local model with the replies recorded then."""
import json

import pytest

import velmora
from fixtures.make_saved_states import OUT, call, outcome

RECORDS = json.loads(OUT.read_text(encoding="utf-8"))["records"]
DEFINITIONS = {r["name"]: json.dumps(r["definition"]) for r in RECORDS}
COMPLETED = "the state is completed, not suspended: only a suspended run can be resumed"


def without_clock(value):
    """The value less the times at which states were written: `createdAt` and `updatedAt` of every state,
    also of the child states that a suspended parent keeps in its channels. They are read from the clock
    at each call, so no two runs, on any engine, agree on them; everything else must."""
    if isinstance(value, dict):
        is_state = "runId" in value and "checkpointId" in value
        return {k: without_clock(v) for k, v in value.items() if not (is_state and k in ("createdAt", "updatedAt"))}
    if isinstance(value, list):
        return [without_clock(v) for v in value]
    return value


# What agent results gained after 1.4.0: the answer the loop took, the provider's stop reason and the
# truncation mark. The old engine could not write them, so they are left out of the comparison.
ADDED_AGENT_MEMBERS = ("answer", "stopReason", "truncated")


def without_added(value):
    if isinstance(value, dict):
        is_agent_result = "reasoning" in value and "requiresHumanReview" in value
        return {k: without_added(v) for k, v in value.items() if not (is_agent_result and k in ADDED_AGENT_MEMBERS)}
    if isinstance(value, list):
        return [without_added(v) for v in value]
    return value


def comparable(result_text):
    """A whole run result less its clock times: those of its states and each event's `at`."""
    result = without_clock(json.loads(result_text))
    if "events" in result:
        result["events"] = [{k: v for k, v in e.items() if k != "at"} for e in result["events"]]
    return result


def resume(server, record, state, step):
    text, tool_messages = call(server, step["modelReplies"], velmora.resume_graph, DEFINITIONS[record["name"]],
                               state, json.dumps(step["options"]))
    return text, without_added(without_clock(outcome(text, step["options"], tool_messages)))


def expected(step):
    # Results no longer show the engine's reserved channels ("__..."); the state still keeps them.
    shown = {k: v for k, v in step.items() if k not in ("options", "modelReplies")}
    shown["channels"] = {k: v for k, v in shown["channels"].items() if not k.startswith("__")}
    return without_clock(shown)


@pytest.mark.parametrize("record", RECORDS, ids=[r["name"] for r in RECORDS])
def test_a_saved_state_resumes_as_it_did(record, ollama):
    # Each resume goes on from the state the one before returned, the first from the saved text.
    state = record["state"]
    for i, step in enumerate(record["resumes"]):
        text, got = resume(ollama, record, state, step)
        assert got == expected(step), f"resume {i + 1}"
        state = json.dumps(json.loads(text)["state"])
    # The run ends completed, and its last state cannot be resumed again.
    assert json.loads(state)["status"] == "completed"
    with pytest.raises(ValueError) as err:
        velmora.resume_graph(DEFINITIONS[record["name"]], state)
    assert err.value.args[0] == COMPLETED


@pytest.mark.parametrize("record", RECORDS, ids=[r["name"] for r in RECORDS])
def test_a_saved_state_resumed_again_gives_the_same_run(record, ollama):
    # A kept state is not used up by resuming it: the same text resumed again runs the same way,
    # down to the returned state (its clock times aside).
    step = record["resumes"][0]
    first, _ = resume(ollama, record, record["state"], step)
    again, outcome_again = resume(ollama, record, record["state"], step)
    assert outcome_again == expected(step)
    assert comparable(again) == comparable(first)
