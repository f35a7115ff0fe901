"""A support agent whose tool is an ordinary Python function: it looks orders up in a dict.

    python support_agent.py ["Where is order A-17?"]

With a provider configured (OPENAI_API_KEY, ANTHROPIC_API_KEY, ... see docs/reference.md,
"Environment") the agent asks that provider's balanced model. Without one it runs offline: the
model is a Python function too, which asks for the tool once and then answers from its message.
"""
import json
import re
import sys

import velmora

ORDERS: dict[str, dict[str, str | None]] = {
    "A-17": {"status": "shipped", "carrier": "DHL", "eta": "Thursday"},
    "B-42": {"status": "packed", "carrier": None, "eta": "next week"},
}


def lookup(arguments: str) -> str:
    """The tool: the call's arguments as JSON in, the answer as JSON out."""
    order = str(json.loads(arguments).get("order", "")).strip().upper()
    if order not in ORDERS:
        return json.dumps({"order": order, "error": "no such order"})
    return json.dumps({"order": order, **ORDERS[order]})


def offline_model(request: str) -> str:
    """A stand-in for a model: asks for the lookup, then answers from the tool's message."""
    messages = json.loads(request)["messages"]
    last = messages[-1]
    if last["role"] != "tool":
        named = re.search(r"[A-Za-z]-\d+", messages[0]["content"])
        order = named.group(0) if named else ""
        return json.dumps({"toolCalls": [{"id": "call-1", "name": "lookup", "arguments": {"order": order}}]})
    found = json.loads(last["content"])
    if "error" in found:
        return json.dumps({"content": f"I could not find order {found['order']}."})
    return json.dumps({"content": f"Order {found['order']} is {found['status']}; expected {found['eta']}."})


def agent(offline: bool) -> dict[str, object]:
    spec: dict[str, object] = {
        "systemPrompt": "You answer questions about orders. Use the lookup tool; never guess a status.",
        "outputChannel": "reply",
        "tools": [{"name": "lookup", "description": "The status, carrier and expected day of an order",
                   "function": "lookup",
                   "parameters": {"type": "object", "properties": {"order": {"type": "string"}},
                                  "required": ["order"]}}],
    }
    if offline:
        spec.update({"provider": "function", "model": "offline_model"})
    return spec


def main() -> None:
    question = sys.argv[1] if len(sys.argv) > 1 else "Where is order A-17?"
    offline = json.loads(velmora.available_providers()) == []
    graph = {"id": "support", "version": "1.0.0", "name": "Support", "channels": {}, "entryNodeId": "agent",
             "edges": [], "nodes": [{"id": "agent", "type": "agent", "label": "Support agent",
                                     "metadata": {"agent": agent(offline)}}]}
    result = json.loads(velmora.run_graph(json.dumps(graph), json.dumps({"question": question}),
                                          functions={"lookup": lookup, "offline_model": offline_model}))
    reply = result["channels"]["reply"]
    print("model:", "offline function" if offline else "configured provider")
    print("status:", result["status"])
    if "error" in reply:
        print("error:", reply["error"])
    else:
        print("answer:", reply["reasoning"].split("final:")[-1].strip())


if __name__ == "__main__":
    main()
