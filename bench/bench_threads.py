"""Calls from several threads at once: the engine lets go of the interpreter lock while it works.

1. Sixteen threads each run run_prebuilt("summarizer") against a loopback OpenAI-compatible
   server (the ollama preset, VELMORA_USE_OLLAMA=1) that answers every request after 200 ms:
   the wall time next to 200 ms and next to the same sixteen calls made one after another.
2. A CPU-heavy run_component (bm25Retriever over 10,000 documents): two threads running one
   call each, next to one thread running both calls; beside it the same for hashlib.sha256,
   which also runs without the lock, as the machine's own ceiling.
"""
import hashlib
import json
import os
import pathlib
import sys
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
from loopback import ScriptedServer, chat_reply  # noqa: E402

import velmora  # noqa: E402
from common import offline  # noqa: E402
from bench_bm25 import make_corpus  # noqa: E402

DELAY = 0.2
THREADS = 16

offline()
os.environ["VELMORA_USE_OLLAMA"] = "1"


def in_threads(fns):
    """Runs each function on its own thread, all started together; returns the wall time."""
    errors = []

    def run(fn):
        try:
            fn()
        except BaseException as e:  # reported after the join
            errors.append(e)

    threads = [threading.Thread(target=run, args=(fn,)) for fn in fns]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - start
    if errors:
        raise errors[0]
    return elapsed


def one_after_another(fns):
    start = time.perf_counter()
    for fn in fns:
        fn()
    return time.perf_counter() - start


def provider_wait():
    def call(i):
        def run():
            result = json.loads(velmora.run_prebuilt("summarizer", json.dumps(f"text {i}")))
            assert result["resolvedModel"]["provider"] == "ollama", result["resolvedModel"]
            assert "error" not in result["channels"]["summary"], result["channels"]["summary"]
        return run

    calls = [call(i) for i in range(THREADS)]
    with ScriptedServer(11434, answer=lambda body: (200, chat_reply("FINAL: ok")), delay=DELAY):
        calls[0]()  # warm: connection set-up, lazy initialisation
        together = min(in_threads(calls) for _ in range(5))
        serial = one_after_another(calls)
    print(f"{THREADS} threads x run_prebuilt against a provider answering after {DELAY * 1000:.0f} ms: "
          f"{together * 1000:.0f} ms wall ({together / DELAY:.2f}x the {DELAY * 1000:.0f} ms answer time)")
    print(f"the same {THREADS} calls one after another: {serial * 1000:.0f} ms "
          f"({serial / together:.1f}x the threaded wall time)")


def cpu_bound():
    docs, query = make_corpus()
    params = json.dumps({"query": "q", "into": "hits", "k": 4, "docs": docs})
    channels = json.dumps({"q": query})

    def call():
        velmora.run_component("bm25Retriever", params, channels)

    # The peer: hashlib also lets go of the lock while it hashes a large buffer, so its ratio
    # is what this machine gives any such native work on two threads.
    data = os.urandom(64 << 20)

    def digest():
        hashlib.sha256(data).digest()

    def busy_cores(run):
        """Wall time of run(), and the CPU time the process spent meanwhile per second of it."""
        before = os.times()
        wall = run()
        after = os.times()
        return wall, (after.user + after.system - before.user - before.system) / wall

    # Rounds alternate between ours and the peer, so a busy moment of the machine hits both.
    call()
    digest()
    ours_one, ours_two, peer_one, peer_two = [], [], [], []
    for _ in range(7):
        ours_one.append(busy_cores(lambda: one_after_another([call, call])))
        ours_two.append(busy_cores(lambda: in_threads([call, call])))
        peer_one.append(one_after_another([digest, digest]))
        peer_two.append(in_threads([digest, digest]))
    (one, one_busy), (two, two_busy) = min(ours_one), min(ours_two)
    print(f"bm25Retriever over {len(docs):,} documents, 2 calls: one thread {one * 1000:.0f} ms "
          f"({one_busy:.2f} cores busy), two threads {two * 1000:.0f} ms ({two_busy:.2f} cores busy): "
          f"{one / two:.2f}x the throughput on {os.cpu_count()} cores")
    one, two = min(peer_one), min(peer_two)
    print(f"peer: hashlib.sha256 over 64 MB, 2 calls: one thread {one * 1000:.0f} ms, two threads "
          f"{two * 1000:.0f} ms: {one / two:.2f}x the throughput")
    where_the_time_goes(call)


def where_the_time_goes(call):
    """On Linux: how each of two concurrent calls spent its wall time. Time blocked (neither
    running nor waiting for a core) would be time spent waiting for a lock."""
    def schedstat():
        path = f"/proc/self/task/{threading.get_native_id()}/schedstat"
        running, queued, _ = open(path).read().split()
        return int(running) / 1e6, int(queued) / 1e6

    if not os.path.exists(f"/proc/self/task/{threading.get_native_id()}/schedstat"):
        return
    spent = []

    def timed():
        r0, q0 = schedstat()
        start = time.perf_counter()
        call()
        wall = (time.perf_counter() - start) * 1000
        r1, q1 = schedstat()
        spent.append((wall, r1 - r0, q1 - q0))

    in_threads([timed, timed])
    for wall, running, queued in spent:
        print(f"  one of the two calls: {wall:.0f} ms wall = {running:.0f} ms running + {queued:.0f} ms "
              f"waiting for a core + {max(wall - running - queued, 0):.0f} ms blocked")


def main():
    provider_wait()
    cpu_bound()


if __name__ == "__main__":
    main()
