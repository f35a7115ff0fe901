"""Streamed runs against model servers on 127.0.0.1 speaking each wire format: Token events as the
server writes, the same answer as a plain call, tool events, and the connection closed when the
consumer leaves early."""
import asyncio
import gc
import json

import pytest

import velmora
from sse_server import SseServer

FORMS = {
    "openai": ("openai", "OPENAI_API_KEY", "OPENAI_BASE_URL", "/v1"),
    "anthropic": ("anthropic", "ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL", ""),
    "gemini": ("google", "GEMINI_API_KEY", "GEMINI_BASE_URL", "/v1beta"),
}
PIECES = ["The ", "order ", "ships ", "on ", "Monday."]


def agent_graph(provider):
    agent = {"systemPrompt": "Answer.", "outputChannel": "reply", "provider": provider, "model": "m"}
    return json.dumps({"id": "g", "version": "1", "name": "G", "channels": {}, "entryNodeId": "a", "edges": [],
                       "nodes": [{"id": "a", "type": "agent", "label": "A", "metadata": {"agent": agent}}]})


def configure(offline, form, server):
    provider, key, base, path = FORMS[form]
    offline.setenv(key, "test-key")
    offline.setenv(base, f"http://127.0.0.1:{server.port}{path}")
    return agent_graph(provider)


@pytest.mark.parametrize("form", sorted(FORMS))
def test_tokens_arrive_while_the_server_is_still_writing_and_join_to_the_plain_answer(offline, form):
    with SseServer(form, PIECES, hold_after=2) as server:
        definition = configure(offline, form, server)
        tokens, events = [], []
        for text in velmora.stream_graph(definition, '{"q": "when?"}'):
            event = json.loads(text)
            events.append(event)
            if event["kind"] == "Token":
                if not tokens:
                    # The server holds the rest of its answer until this first token has been seen.
                    assert not server.finished.is_set()
                    server.release.set()
                tokens.append(event)
        assert server.requests[-1]["body"].get("stream") is True or "streamGenerateContent" in server.requests[-1]["path"]
        assert all(t["nodeId"] == "a" and t["runId"] == "run" and t["turn"] == 0 for t in tokens)
        streamed = events[-1]["result"]
        plain = json.loads(velmora.run_graph(definition, '{"q": "when?"}'))
    assert "".join(t["text"] for t in tokens) == "".join(PIECES)
    assert streamed["status"] == plain["status"] == "completed"
    assert streamed["channels"]["reply"] == plain["channels"]["reply"]
    assert plain["channels"]["reply"]["answer"] == "The order ships on Monday."
    usage = plain["channels"]["reply"]["usage"]
    assert (usage["promptTokens"], usage["completionTokens"]) == (11, 7)


def test_tool_call_and_tool_result_events_come_in_order(offline):
    answers = iter([
        json.dumps({"toolCalls": [{"id": "c1", "name": "lookup", "arguments": {"order": "A"}}]}),
        json.dumps({"content": "Shipped."}),
    ])
    agent = {"systemPrompt": "s", "outputChannel": "reply", "provider": "function", "model": "model",
             "tools": [{"name": "lookup", "description": "d", "function": "lookup",
                        "parameters": {"type": "object"}},
                       {"name": "refund", "description": "d", "function": "lookup", "requiresApproval": True,
                        "approvalByArguments": True, "parameters": {"type": "object"}}]}
    definition = json.dumps({"id": "g", "version": "1", "name": "G", "channels": {}, "entryNodeId": "a",
                             "edges": [], "nodes": [{"id": "a", "type": "agent", "label": "A",
                                                     "metadata": {"agent": agent}}]})
    events = [json.loads(e) for e in velmora.stream_graph(
        definition, "{}", functions={"model": lambda r: next(answers), "lookup": lambda a: '{"status": "shipped"}'})]
    kinds = [e["kind"] for e in events]
    assert kinds == ["NodeStarted", "ToolCall", "ToolResult", "Token", "NodeCompleted", "RunCompleted", "RunResult"]
    call, result, token = events[1], events[2], events[3]
    assert call == {"approvalKey": "lookup", "callId": "c1", "input": {"order": "A"}, "kind": "ToolCall",
                    "nodeId": "a", "runId": "run", "tool": "lookup"}
    assert result == {"callId": "c1", "kind": "ToolResult", "nodeId": "a", "output": {"status": "shipped"},
                      "runId": "run", "tool": "lookup"}
    assert token["text"] == "Shipped." and token["turn"] == 1


def test_a_failing_tool_is_a_tool_result_with_its_error(offline):
    answers = iter([json.dumps({"toolCalls": [{"id": "c1", "name": "lookup", "arguments": {}}]}),
                    json.dumps({"content": "Sorry."})])

    def broken(args):
        raise RuntimeError("down")

    agent = {"systemPrompt": "s", "outputChannel": "reply", "provider": "function", "model": "model",
             "tools": [{"name": "lookup", "description": "d", "function": "lookup", "parameters": {"type": "object"}}]}
    definition = json.dumps({"id": "g", "version": "1", "name": "G", "channels": {}, "entryNodeId": "a",
                             "edges": [], "nodes": [{"id": "a", "type": "agent", "label": "A",
                                                     "metadata": {"agent": agent}}]})
    events = [json.loads(e) for e in velmora.stream_graph(
        definition, "{}", functions={"model": lambda r: next(answers), "lookup": broken})]
    result = next(e for e in events if e["kind"] == "ToolResult")
    assert "output" not in result and result["error"].startswith("function 'lookup' raised RuntimeError: down (")


def hold_and_leave(offline, how):
    with SseServer("openai", PIECES, hold_after=1) as server:
        definition = configure(offline, "openai", server)
        stream = velmora.stream_graph(definition, "{}")
        for text in stream:
            if json.loads(text)["kind"] == "Token":
                break
        if how == "close":
            stream.close()
        del stream
        if how == "collect":
            gc.collect()
        # The server sees the connection go while it still holds the rest of its answer.
        assert server.hung_up.wait(5)
        assert not server.finished.is_set()


@pytest.mark.parametrize("how", ["break", "close", "collect"])
def test_leaving_early_closes_the_servers_connection(offline, how):
    hold_and_leave(offline, how)


def test_cancelling_the_consuming_task_closes_the_servers_connection(offline):
    with SseServer("anthropic", PIECES, hold_after=1) as server:
        definition = configure(offline, "anthropic", server)

        async def consume(first_token):
            async for text in velmora.stream_graph(definition, "{}"):
                if json.loads(text)["kind"] == "Token":
                    first_token.set()

        async def main():
            first_token = asyncio.Event()
            task = asyncio.create_task(consume(first_token))
            await first_token.wait()
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task

        asyncio.run(main())
        assert server.hung_up.wait(5)
        assert not server.finished.is_set()


def test_a_plain_run_does_not_ask_the_provider_to_stream(offline):
    with SseServer("openai", PIECES) as server:
        definition = configure(offline, "openai", server)
        result = json.loads(velmora.run_graph(definition, "{}"))
        assert result["channels"]["reply"]["answer"] == "The order ships on Monday."
        assert server.requests[-1]["body"].get("stream") is None
