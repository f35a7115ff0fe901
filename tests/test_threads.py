"""Calls from several threads at once, a provider served by a thread of this interpreter, and
Ctrl-C while a call waits for a slow provider."""
import concurrent.futures
import faulthandler
import hashlib
import json
import os
import random
import re
import signal
import threading
import time

import pytest

import velmora
from loopback import ScriptedServer, chat_reply
from conftest import PROVIDER_VARS

SLOW = 30.0  # seconds a slow provider keeps the engine waiting


@pytest.fixture(autouse=True)
def watchdog():
    # A call that kept the interpreter lock while waiting for a server thread of this
    # interpreter would hang the whole process; end it with a traceback instead.
    faulthandler.dump_traceback_later(3 * SLOW, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


def echo_answer(body):
    """A reply that depends only on the request, so concurrent requests get stable answers."""
    digest = hashlib.sha256(json.dumps(body["messages"], sort_keys=True).encode()).hexdigest()[:16]
    return 200, chat_reply(f"FINAL: seen {digest}")


@pytest.fixture
def ollama_env(monkeypatch):
    for name in PROVIDER_VARS:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("VELMORA_USE_OLLAMA", "1")


def outcome(fn, *args):
    try:
        # Dropped ranking items carry the clock time of the call; everything else must match.
        return ("ok", re.sub(r'"discardedAt":"\d+"', '"discardedAt":""', fn(*args)))
    except Exception as e:  # the comparison covers errors too
        return (type(e).__name__, str(e))


def mixed_calls():
    rnd = random.Random(5)
    words = ["fox", "dog", "cat", "été", "ΔΟΚΙΜΗ", "sea"]
    docs = [{"id": f"d{i}", "content": " ".join(rnd.choice(words) for _ in range(30))} for i in range(300)]
    bm25 = {"query": "q", "into": "hits", "k": 5, "docs": docs}
    cleaner = {"from": "in", "into": "out", "lowercase": True, "stripHtml": True}
    definition = {"id": "g", "version": "1", "name": "g", "channels": {},
                  "nodes": [{"id": "a", "type": "action", "label": "a"}], "edges": [], "entryNodeId": "b"}
    return [
        (velmora.run_prebuilt, "summarizer", json.dumps("first text")),
        (velmora.run_prebuilt, "translator", json.dumps({"text": "zweiter Text"})),
        (velmora.run_prebuilt, "copyEditor", json.dumps("third"), '{"provider":"mock"}'),
        (velmora.run_prebuilt, "refundApprover", "null", '{"provider":"anthropic"}'),
        (velmora.run_prebuilt, "nope", "{"),
        (velmora.run_component, "bm25Retriever", json.dumps(bm25), json.dumps({"q": "fox été δοκιμη"})),
        (velmora.run_component, "textCleaner", json.dumps(cleaner), json.dumps({"in": "<b>ÉTÉ</b>"})),
        (velmora.run_component, "bm25Retriever", "{}", "[]"),
        (velmora.compile_graph_yaml, "nodes:\n  - id: a\n    type: action\nentryNodeId: a\n"),
        (velmora.compile_graph_yaml, "nodes: [\n"),
        (velmora.validate_graph_json, json.dumps(definition)),
        (velmora.resolve_model, "fast"),
        (velmora.available_providers,),
        (velmora.list_components,),
        (velmora.list_prebuilt,),
        (velmora.engine_version,),
    ]


def test_threads_get_the_results_of_calls_made_one_at_a_time(ollama_env):
    calls = mixed_calls()
    with ScriptedServer(11434, answer=echo_answer) as server:
        alone = [outcome(*c) for c in calls]
        assert len(server.requests) == 2  # the two runs that reach the provider
        assert {kind for kind, _ in alone} == {"ok", "ValueError"}
        work = [i for i in range(len(calls)) for _ in range(6)]
        random.Random(7).shuffle(work)
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            together = list(pool.map(lambda i: outcome(*calls[i]), work))
    assert together == [alone[i] for i in work]


def test_a_server_thread_answers_while_other_threads_keep_running(ollama_env):
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.wait(0.01):
            ticks.append(time.monotonic())

    with ScriptedServer(11434, answer=echo_answer, delay=0.5):
        t = threading.Thread(target=ticker)
        t.start()
        start = time.monotonic()
        try:
            result = json.loads(velmora.run_prebuilt("summarizer", json.dumps("x")))
        finally:
            end = time.monotonic()
            stop.set()
            t.join()
    assert result["resolvedModel"]["provider"] == "ollama"
    assert result["channels"]["summary"]["reasoning"].startswith("thought:FINAL: seen ")
    # The ticker ran during the call, not only before or after it.
    assert sum(start < tick < end for tick in ticks) >= 5


def send_sigint_when(event):
    sent = []

    def send():
        if event.wait(SLOW):
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Timer(0, send)
    timer.start()
    return timer, sent


def test_ctrl_c_stops_a_call_that_waits_for_a_slow_provider(ollama_env):
    with ScriptedServer(11434, answer=echo_answer, delay=SLOW) as server:
        timer, sent = send_sigint_when(server.received)
        with pytest.raises(KeyboardInterrupt):
            velmora.run_prebuilt("summarizer", json.dumps("slow"))
        raised = time.monotonic()
        timer.join()
        # Raised after the signal, long before the provider would have answered, and the
        # abandoned request was closed rather than left open.
        assert sent and sent[0] <= raised < sent[0] + SLOW / 2
        assert server.hung_up.wait(SLOW / 2)
    # The thread's transport is still sound after the abandoned transfer.
    with ScriptedServer(11434, answer=echo_answer):
        result = json.loads(velmora.run_prebuilt("summarizer", json.dumps("after")))
    assert result["channels"]["summary"]["reasoning"].startswith("thought:FINAL: seen ")


def test_a_signal_handler_that_does_not_raise_runs_during_the_call(ollama_env):
    answered, handled = [], []

    def answer(body):
        answered.append(True)
        return echo_answer(body)

    previous = signal.signal(signal.SIGINT, lambda *_: handled.append(len(answered)))
    try:
        with ScriptedServer(11434, answer=answer, delay=1.0) as server:
            timer, sent = send_sigint_when(server.received)
            result = json.loads(velmora.run_prebuilt("summarizer", json.dumps("x")))
            timer.join()
    finally:
        signal.signal(signal.SIGINT, previous)
    # The handler ran while the provider was still holding its answer back, and the call
    # went on to complete.
    assert sent and handled == [0]
    assert result["status"] == "completed" and answered == [True]


def test_ctrl_c_stops_a_run_that_only_computes():
    # A conditional self-loop never waits on anything; with a step limit this large it would run
    # for minutes. The signal must still end it, and the thread stays usable.
    loop = {"id": "spin", "version": "1", "name": "Spin", "recursionLimit": 50_000_000, "entryNodeId": "a",
            "channels": {}, "metadata": {"conditions": {"always": {"field": "x", "op": "absent"}}},
            "nodes": [{"id": "a", "type": "action", "label": "a",
                       "metadata": {"component": "promptBuilder", "params": {"template": "t", "into": "y"}}}],
            "edges": [{"id": "e", "from": "a", "to": "a", "type": "conditional", "condition": "always"}]}
    started = threading.Event()
    timer, sent = send_sigint_when(started)
    threading.Timer(0.3, started.set).start()
    with pytest.raises(KeyboardInterrupt):
        velmora.run_graph(json.dumps(loop), "{}")
    raised = time.monotonic()
    timer.join()
    assert sent and sent[0] <= raised < sent[0] + SLOW / 2
    after = json.loads(velmora.run_graph(json.dumps(dict(loop, recursionLimit=5)), "{}"))
    assert after["error"] == "recursion limit of 5 steps exceeded"
