"""stream_graph and stream_resume: events as they happen, for and async for, back-pressure, ending
early, errors, and the events of child runs."""
import asyncio
import gc
import json
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import velmora


def graph(nodes, edges=(), entry=None, **extra):
    out = {"id": "g", "version": "1", "name": "G", "channels": {}, "nodes": list(nodes), "edges": list(edges),
           "entryNodeId": entry or nodes[0]["id"]}
    out.update(extra)
    return json.dumps(out)


def step(node_id, template="{{x}}.", into="x"):
    return {"id": node_id, "type": "action", "label": node_id,
            "metadata": {"component": "promptBuilder", "params": {"template": template, "into": into}}}


def fn_node(node_id, name):
    return {"id": node_id, "type": "action", "label": node_id, "metadata": {"function": name}}


def chain(n, node=step):
    return graph([node(f"n{i}") for i in range(n)],
                 [{"id": f"e{i}", "from": f"n{i}", "to": f"n{i + 1}", "type": "default"} for i in range(n - 1)],
                 recursionLimit=n + 1)


def without_clock(value):
    if isinstance(value, dict):
        return {k: without_clock(v) for k, v in value.items() if k not in ("at", "createdAt", "updatedAt")}
    if isinstance(value, list):
        return [without_clock(v) for v in value]
    return value


def threads():
    return len(os.listdir("/proc/self/task"))


def test_the_stream_gives_the_events_then_exactly_the_run_graph_result():
    definition = chain(3)
    events = [json.loads(e) for e in velmora.stream_graph(definition, '{"x": "a"}', '{"events": true}')]
    assert [e["kind"] for e in events] == ["NodeStarted", "NodeCompleted"] * 3 + ["RunCompleted", "RunResult"]
    result = json.loads(velmora.run_graph(definition, '{"x": "a"}', '{"events": true}'))
    assert without_clock(events[-1]["result"]) == without_clock(result)
    # The streamed events are those the result records, member for member.
    assert without_clock(events[:-1]) == without_clock(result["events"])


def test_a_suspended_runs_stream_resumes_with_stream_resume():
    definition = graph([step("a", "asked", "q"), {"id": "gate", "type": "human-gate", "label": "gate"},
                        step("b", "{{q}} {{answer}}", "reply")],
                       [{"id": "e1", "from": "a", "to": "gate", "type": "default"},
                        {"id": "e2", "from": "gate", "to": "b", "type": "default"}])
    first = [json.loads(e) for e in velmora.stream_graph(definition, "{}")]
    assert first[-2]["kind"] == "RunSuspended" and first[-1]["result"]["status"] == "suspended"
    state = json.dumps(first[-1]["result"]["state"])
    second = [json.loads(e) for e in velmora.stream_resume(definition, state, '{"channels": {"answer": "yes"}}')]
    assert second[0]["kind"] == "RunResumed"
    assert second[-1]["result"]["status"] == "completed"
    assert second[-1]["result"]["channels"]["reply"] == "asked yes"


def test_argument_and_binding_errors_raise_from_the_call_and_run_errors_from_the_stream():
    with pytest.raises(ValueError, match="^invalid input JSON"):
        velmora.stream_graph(chain(2), "nope")
    with pytest.raises(ValueError, match=r"^node 'n0': function 'f' is not given in `functions`$"):
        velmora.stream_graph(chain(2, lambda i: fn_node(i, "f")), "{}")
    with pytest.raises(TypeError):
        velmora.stream_graph(chain(2), "{}", functions={"f": 3})
    # A child that fails fails its subgraph node: run_graph raises that, and so does the stream,
    # after the events before it.
    child = json.loads(graph([fn_node("bad", "bad")]))
    child["id"] = "child"
    parent = graph([{"id": "sub", "type": "subgraph", "label": "sub", "subgraphId": "child"}])

    def bad(arg):
        raise ValueError("no")

    seen = []
    with pytest.raises(ValueError, match="^runtime error: subgraph 'child' failed$"):
        for event in velmora.stream_graph(parent, "{}", json.dumps({"subgraphs": {"child": child}}),
                                          functions={"bad": bad}):
            seen.append(json.loads(event)["kind"])
    assert seen[:2] == ["NodeStarted", "NodeStarted"] and "RunResult" not in seen


def test_a_failed_node_is_a_run_failed_event_and_a_failed_result():
    def broken(arg):
        raise ValueError("no")

    events = [json.loads(e) for e in velmora.stream_graph(chain(1, lambda i: fn_node(i, "broken")), "{}",
                                                          functions={"broken": broken})]
    assert events[-2]["kind"] == "RunFailed" and events[-1]["result"]["status"] == "failed"


def test_events_of_child_runs_carry_their_path():
    inner = json.loads(graph([step("leaf", "in", "y")]))
    inner["id"] = "inner"
    middle = json.loads(graph([{"id": "deeper", "type": "subgraph", "label": "deeper", "subgraphId": "inner"}]))
    middle["id"] = "middle"
    top = graph([{"id": "sub", "type": "subgraph", "label": "sub", "subgraphId": "middle"},
                 {"id": "each", "type": "subgraph", "label": "each", "subgraphId": "inner",
                  "mapSubgraph": {"overChannel": "items", "joinAt": "out"}}],
                [{"id": "e", "from": "sub", "to": "each", "type": "default"}])
    options = json.dumps({"subgraphs": {"inner": inner, "middle": middle}})
    events = [json.loads(e) for e in velmora.stream_graph(top, '{"items": [{}, {}]}', options)]
    paths = {(e.get("nodeId"), tuple(e.get("path", []))) for e in events if e["kind"] == "NodeCompleted"}
    assert paths == {("leaf", ("sub", "deeper")), ("deeper", ("sub",)), ("sub", ()),
                     ("leaf", ("each", 0)), ("leaf", ("each", 1)), ("each", ())}


def test_async_for_never_blocks_the_loop_and_fifty_streams_share_it():
    # Every run's first function waits until a task on the loop opens the gate: the runs can only
    # go on if the loop keeps running other tasks while all fifty streams wait for events.
    gate = threading.Event()
    calls = []

    def waits_for_the_loop(arg):
        if not gate.wait(10):
            raise RuntimeError("the event loop was blocked")
        calls.append(1)
        return None

    definition = chain(20, lambda i: fn_node(i, "wait"))

    async def consume():
        kinds = []
        async for event in velmora.stream_graph(definition, "{}", functions={"wait": waits_for_the_loop}):
            kinds.append(json.loads(event)["kind"])
        return kinds

    async def open_gate():
        await asyncio.sleep(0.05)
        gate.set()

    async def main():
        opener = asyncio.create_task(open_gate())
        results = await asyncio.gather(*[consume() for _ in range(50)])
        await opener
        return results

    results = asyncio.run(main())
    assert all(kinds[-1] == "RunResult" and len(kinds) == 42 for kinds in results)
    assert len(calls) == 50 * 20


def test_a_slow_consumer_pauses_the_run():
    calls = []

    def count(arg):
        calls.append(1)
        return None

    stream = velmora.stream_graph(chain(5000, lambda i: fn_node(i, "count")), "{}", functions={"count": count})
    next(stream)
    time.sleep(0.3)  # the run goes on only until the buffer is full
    paused_at = len(calls)
    assert paused_at < 1100
    time.sleep(0.2)
    assert len(calls) == paused_at
    kinds = [json.loads(e)["kind"] for e in stream]
    assert kinds[-1] == "RunResult" and len(calls) == 5000


def run_until_some_calls(stream, calls, n=3):
    for _ in stream:
        if len(calls) >= n:
            return


@pytest.mark.parametrize("how", ["break", "close", "collect", "with"])
def test_leaving_early_stops_the_run_and_its_thread(how):
    calls = []

    def count(arg):
        calls.append(1)
        time.sleep(0.001)
        return None

    before = threads()
    definition = chain(2000, lambda i: fn_node(i, "count"))
    if how == "with":
        with velmora.stream_graph(definition, "{}", functions={"count": count}) as stream:
            run_until_some_calls(stream, calls)
    else:
        stream = velmora.stream_graph(definition, "{}", functions={"count": count})
        run_until_some_calls(stream, calls)
        if how == "close":
            stream.close()
            assert list(stream) == []
        elif how == "collect":
            del stream
            gc.collect()
        else:
            del stream  # `break` drops the only reference, as a for loop's end does
    assert threads() == before
    stopped_at = len(calls)
    time.sleep(0.1)
    assert len(calls) == stopped_at < 2000


def test_cancelling_the_consuming_task_stops_the_run():
    calls = []

    def count(arg):
        calls.append(1)
        time.sleep(0.001)
        return None

    definition = chain(2000, lambda i: fn_node(i, "count"))
    before = threads()

    async def consume():
        async for _ in velmora.stream_graph(definition, "{}", functions={"count": count}):
            await asyncio.sleep(0)

    async def main():
        task = asyncio.create_task(consume())
        while len(calls) < 5:
            await asyncio.sleep(0.005)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert threads() == before
    stopped_at = len(calls)
    time.sleep(0.1)
    assert len(calls) == stopped_at < 2000


def test_a_keyboard_interrupt_in_a_function_is_raised_by_the_stream():
    def stop(arg):
        raise KeyboardInterrupt("from the function")

    stream = velmora.stream_graph(chain(3, lambda i: fn_node(i, "stop")), "{}", functions={"stop": stop})
    with pytest.raises(KeyboardInterrupt, match="from the function"):
        list(stream)


def test_ctrl_c_while_iterating_raises_keyboard_interrupt():
    script = textwrap.dedent(f"""
        import os, signal, threading, time, velmora
        def slow(arg):
            time.sleep(0.05)
            return None
        definition = {chain(500, lambda i: fn_node(i, "slow"))!r}
        threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        started = time.monotonic()
        try:
            for event in velmora.stream_graph(definition, "{{}}", functions={{"slow": slow}}):
                pass
        except KeyboardInterrupt:
            print("interrupted", round(time.monotonic() - started) < 5)
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=30)
    assert out.stdout.strip() == "interrupted True", out.stderr


def test_a_stream_left_running_at_exit_is_stopped_cleanly():
    # The stream is kept alive by a cycle through its own function, so only the interpreter's exit
    # can stop its run, whose next function call would otherwise meet a finishing interpreter.
    script = textwrap.dedent(f"""
        import time, velmora
        holder = []
        def slow(arg, holder=holder):
            time.sleep(0.005)
            return None
        stream = velmora.stream_graph({chain(500, lambda i: fn_node(i, "slow"))!r}, "{{}}",
                                      functions={{"slow": slow}})
        holder.append(stream)
        next(stream)
        print("leaving")
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=30)
    assert (out.returncode, out.stdout.strip()) == (0, "leaving"), out.stderr
