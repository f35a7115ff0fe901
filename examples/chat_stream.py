"""A terminal chat that prints the answer as it arrives and which node is running.

    python chat_stream.py                 # type questions; an empty line ends
    python chat_stream.py "Hello?"        # one question
    python chat_stream.py --async "Hi"    # the same with async for

With a provider configured (OPENAI_API_KEY, ANTHROPIC_API_KEY, ... see docs/reference.md,
"Environment") the agent's answer streams from that provider token by token. Without one it runs
offline: the model is a Python function, which answers whole (one Token event).
"""
import asyncio
import json
import sys
from collections.abc import Iterable

import velmora


def offline_model(request: str) -> str:
    """A stand-in for a model: echoes the question back with a friendly word."""
    question = json.loads(request)["messages"][-1]["content"]
    return json.dumps({"content": f"You asked: {question} (answered offline)"})


def chat_graph(offline: bool) -> str:
    agent: dict[str, object] = {"systemPrompt": "You are a helpful assistant. Answer briefly.",
                                "outputChannel": "reply", "inputFrom": "question"}
    if offline:
        agent.update({"provider": "function", "model": "offline_model"})
    prepare = {"id": "prepare", "type": "action", "label": "Prepare the question",
               "metadata": {"component": "textCleaner", "params": {"from": "question", "into": "question",
                                                                    "trim": True}}}
    return json.dumps({"id": "chat", "version": "1.0.0", "name": "Chat", "channels": {}, "entryNodeId": "prepare",
                       "nodes": [prepare, {"id": "answer", "type": "agent", "label": "Answer",
                                           "metadata": {"agent": agent}}],
                       "edges": [{"id": "e", "from": "prepare", "to": "answer", "type": "default"}]})


def show(event_text: str) -> None:
    """Prints one event: the node that starts, the answer's pieces, and how the run ended."""
    event = json.loads(event_text)
    kind = event["kind"]
    if kind == "NodeStarted":
        print(f"[{event['nodeId']}] ", end="", flush=True)
    elif kind == "Token":
        print(event["text"], end="", flush=True)
    elif kind == "RunResult":
        print(f"\n(status: {event['result']['status']})")


def ask(question: str, offline: bool) -> Iterable[str]:
    return velmora.stream_graph(chat_graph(offline), json.dumps({"question": question}),
                                functions={"offline_model": offline_model})


async def ask_async(question: str, offline: bool) -> None:
    async for event in velmora.stream_graph(chat_graph(offline), json.dumps({"question": question}),
                                            functions={"offline_model": offline_model}):
        show(event)


def main() -> None:
    args = [a for a in sys.argv[1:] if a != "--async"]
    use_async = "--async" in sys.argv
    offline = json.loads(velmora.available_providers()) == []
    questions = args or iter(lambda: input("> "), "")
    for question in questions:
        if use_async:
            asyncio.run(ask_async(question, offline))
        else:
            for event in ask(question, offline):
                show(event)


if __name__ == "__main__":
    main()
