"""The prebuilt agent catalogue and running its agents."""
import json

import pytest

import velmora


def test_list_prebuilt_catalogue():
    text = velmora.list_prebuilt()
    assert isinstance(text, str)
    entries = json.loads(text)
    assert [e["name"] for e in entries][:2] == ["summarizer", "classifier"]
    assert entries[-1]["name"] == "copyEditor"
    assert len(entries) == 16
    for e in entries:
        assert list(e) == ["name", "description", "tier", "systemPrompt", "toolNames", "suspendForApproval",
                           "outputChannel"]
    refund = next(e for e in entries if e["name"] == "refundApprover")
    assert refund["toolNames"] == ["refund"] and refund["suspendForApproval"] is True
    with pytest.raises(TypeError):
        velmora.list_prebuilt("x")
