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


def test_offline_summarizer_runs_on_the_mock(offline):
    text = velmora.run_prebuilt("summarizer", json.dumps("A long story about a cat."))
    assert text.startswith('{"channels":') and '"resolvedModel":{"model":"mock-model","provider":"mock"}' in text
    assert text.index('"resolvedModel"') < text.index('"status"')
    result = json.loads(text)
    assert result["status"] == "completed"
    assert result["channels"]["input"] == "A long story about a cat."
    summary = result["channels"]["summary"]
    assert summary["reasoning"].endswith("final:done")
    assert summary["requiresHumanReview"] is False


@pytest.mark.parametrize("name", [e["name"] for e in json.loads(velmora.list_prebuilt())])
def test_every_catalogue_entry_completes_offline(offline, name):
    entry = next(e for e in json.loads(velmora.list_prebuilt()) if e["name"] == name)
    result = json.loads(velmora.run_prebuilt(name, "null", None))
    assert result["status"] == "completed"
    assert result["channels"]["input"] is None
    assert "reasoning" in result["channels"][entry["outputChannel"]]


def test_errors_in_order(offline):
    cases = [
        (("nope", "{"), "unknown prebuilt agent 'nope'"),
        (("summarizer", "{"), "invalid input JSON: "),
        (("summarizer", "1", "{"), "invalid override JSON: "),
        (("summarizer", "1", "[]"), "override must be a JSON object"),
        (("summarizer", "1", '{"provider":1}'), "override.provider must be a string"),
        (("summarizer", "1", '{"provider":"nope"}'), "unknown provider 'nope'"),
        (("summarizer", "1", '{"model":2}'), "override.model must be a string"),
    ]
    for args, message in cases:
        with pytest.raises(ValueError) as err:
            velmora.run_prebuilt(*args)
        assert err.value.args[0].startswith(message), (args, err.value.args[0])


def test_binding_and_types(offline):
    a = json.loads(velmora.run_prebuilt("titleGenerator", '"x"'))
    b = json.loads(velmora.run_prebuilt(name="titleGenerator", input_json='"x"', options_json=None))
    assert a == b
    with pytest.raises(TypeError, match="options_json"):
        velmora.run_prebuilt("titleGenerator", '"x"', 3)
    with pytest.raises(TypeError):
        velmora.run_prebuilt("titleGenerator")


def test_override_provider_without_key_runs_on_mock_under_that_provider(offline):
    result = json.loads(velmora.run_prebuilt("summarizer", '"t"', '{"provider":"anthropic","model":"m-1"}'))
    assert result["resolvedModel"] == {"model": "m-1", "provider": "anthropic"}
    assert result["status"] == "completed"
    assert result["channels"]["summary"]["reasoning"].endswith("final:done")


@pytest.mark.parametrize("value", ["true", "yes", " 1", "1 ", "0"])
def test_switch_counts_only_when_exactly_one(offline, value):
    offline.setenv("VELMORA_USE_OLLAMA", value)
    result = json.loads(velmora.run_prebuilt("summarizer", '"t"'))
    assert result["resolvedModel"]["provider"] == "mock"


def test_summarizer_over_real_http(ollama):
    from loopback import chat_reply

    ollama.reply(200, chat_reply("FINAL: A cat went on a trip."))
    result = json.loads(velmora.run_prebuilt("summarizer", json.dumps("A long story about a cat.")))
    assert result["status"] == "completed"
    assert result["resolvedModel"]["provider"] == "ollama"
    assert result["channels"]["summary"]["reasoning"].endswith("final:A cat went on a trip.")
    assert result["channels"]["summary"]["usage"] == {"completionTokens": 7, "promptTokens": 11}
    sent = ollama.requests[0]
    assert sent["path"] == "/v1/chat/completions"
    assert sent["body"]["model"] == result["resolvedModel"]["model"]
    assert sent["body"]["messages"][0]["role"] == "system"
    assert sent["body"]["messages"][0]["content"].startswith("You are a precise summarizer.")
    assert "A long story about a cat." in json.dumps(sent["body"]["messages"][1:])


def test_refund_tool_call_suspends_for_approval(ollama):
    from loopback import chat_reply

    ollama.reply(200, chat_reply("Refund is warranted.", [("refund", {"orderId": "A1", "amount": 20})]))
    result = json.loads(velmora.run_prebuilt("refundApprover", json.dumps({"orderId": "A1"})))
    assert result["status"] == "suspended"
    sent = ollama.requests[0]["body"]
    assert [t["function"]["name"] for t in sent["tools"]] == ["refund"]
    decision = result["channels"]["refundDecision"]
    assert decision["requiresHumanReview"] is True
    assert decision["approvalRequests"] == [
        {"input": {"amount": 20, "orderId": "A1"}, "kind": "approval",
         "reason": "Tool 'refund' requires human approval before execution.", "subject": "tool:refund"}
    ]


def test_provider_error_is_data_not_an_exception(ollama):
    ollama.reply(500, {"error": "boom"})
    result = json.loads(velmora.run_prebuilt("summarizer", '"t"'))
    assert result["status"] == "completed"
    assert list(result["channels"]["summary"]) == ["error"]
    assert "500" in result["channels"]["summary"]["error"]


def free_port():
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("switch, provider, base_var, base, path", [
    (("OPENAI_API_KEY", "sk-test"), "openai", "OPENAI_BASE_URL", "{url}/proxy/v1/", "/proxy/v1/chat/completions"),
    (("VELMORA_USE_OLLAMA", "1"), "ollama", "OLLAMA_HOST", "127.0.0.1:{port}", "/v1/chat/completions"),
])
def test_base_address_from_the_environment(offline, switch, provider, base_var, base, path):
    from loopback import ScriptedServer, chat_reply

    port = free_port()
    offline.setenv(*switch)
    offline.setenv(base_var, base.format(url=f"http://127.0.0.1:{port}", port=port))
    with ScriptedServer(port) as server:
        server.reply(200, chat_reply("FINAL: routed."))
        result = json.loads(velmora.run_prebuilt("summarizer", '"t"', json.dumps({"provider": provider})))
        assert result["resolvedModel"]["provider"] == provider
        assert result["channels"]["summary"]["reasoning"].endswith("final:routed.")
        assert [r["path"] for r in server.requests] == [path]


def test_unusable_base_address_is_data(offline):
    offline.setenv("OPENAI_API_KEY", "sk-test")
    offline.setenv("OPENAI_BASE_URL", "api.example.com/v1")
    result = json.loads(velmora.run_prebuilt("summarizer", '"t"', '{"provider": "openai"}'))
    assert result["status"] == "completed"
    assert result["channels"]["summary"] == {
        "error": "provider error: openai-compatible request failed: OPENAI_BASE_URL is not an absolute http(s) URL"
    }

