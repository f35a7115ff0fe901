"""examples/distributed/batch.py at scale: 10,000 refund requests through the graph, each written to
PostgreSQL (a durable throw-away cluster: fsync on), run four ways:

1. a plain loop in one process,
2. a thread pool (2 threads, one connection each),
3. Ray tasks on a local cluster of 1 CPU,
4. Ray tasks on a local cluster of 2 CPUs,

and then the decision step (every waiting run approved) on Ray with 2 CPUs. Every way hands the
same batches (1,000 runs each, unless told otherwise) to the same function, run_batch: it runs its
runs and writes their rows in one transaction. For each: runs per second over the wall time; the
share of the time spent in the engine, in PostgreSQL (connecting, writing, committing) and outside
both (Ray's scheduling and transfers, the driver, idle workers); the engine's processor time and
wall time per run (apart, they show how much of a core a worker got on a busy machine); rows
written per second of one connection's database time (every run writes one row, so rows per second of wall time are the runs
per second). Ray's start and its workers' first start are timed apart and left out of the runs per
second. Ray also runs the batches without their database writes, to show its own scaling apart from
the server's share of the cores. The plain loop runs again beside each Ray cluster and the ways take turns, so each
comparison is made on the same machine state (on a shared machine a running Ray cluster was seen to
change the speed of a process beside it). First, as the yardstick for the scaling figures, what a
second process gains on the machine at that moment.

    python bench/bench_distributed.py [--items N] [--repeat R] [--batch-size B]
"""
import argparse
import pathlib
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "examples" / "distributed"))
import batch  # noqa: E402
from pgserver import LocalPostgres  # noqa: E402

def reset(url):
    batch.create_schema(url)
    with batch.connect(url) as con:
        con.execute("TRUNCATE runs")


def add(total, part):
    for k in ("completed", "waiting", "failed", "engine", "database", "engineCpu"):
        total[k] = total.get(k, 0) + part.get(k, 0)


def plain_loop(url, batches):
    total = {}
    for b in batches:
        add(total, batch.run_batch(url, b))
    return total


def thread_pool(url, batches, threads=2):
    total = {}
    with ThreadPoolExecutor(threads) as pool:
        for part in pool.map(lambda b: batch.run_batch(url, b), batches):
            add(total, part)
    return total


def engine_only(url, items):
    """run_batch without its database write: what Ray scales when nothing else needs the cores."""
    start, cpu = time.perf_counter(), time.thread_time()
    rows = [batch.run_one(item) for item in items]
    tally = {"completed": 0, "waiting": 0, "failed": 0}
    for row in rows:
        tally[row[1]] += 1
    return {**tally, "engine": time.perf_counter() - start, "database": 0.0, "engineCpu": time.thread_time() - cpu}


def on_ray(ray, fn, url, batches):
    task = ray.remote(num_cpus=1)(fn)
    total = {}
    for part in ray.get([task.remote(url, b) for b in batches]):
        add(total, {"completed": 0, "waiting": 0, "failed": 0, **part})
    return total


def best_of(url, ways, items, repeat):
    """{name: (wall, tally)} of the fastest of `repeat` runs of each way, the ways taking turns so
    that the load of a shared machine falls on each alike; every run starts from an empty table."""
    best = {}
    for _ in range(repeat):
        for name, run in ways.items():
            reset(url)
            start = time.perf_counter()
            total = run()
            wall = time.perf_counter() - start
            assert total["completed"] + total["waiting"] == items and total["failed"] == 0, total
            if name not in best or wall < best[name][0]:
                best[name] = (wall, total)
    return best


ENGINE_ONLY = """
import json, sys
sys.path.insert(0, {path!r})
import batch, velmora
for item in batch.make_items({n}):
    channels = {{k: v for k, v in item.items() if k != "runId"}}
    velmora.run_graph(batch.GRAPH_JSON, json.dumps(channels))
"""


def ceiling(n=20000):
    """What a second process gains on this machine now: the same engine-only work in 1 process, then
    in 2 at once (each doing all of it). 2.0 on an idle 2-core machine; less when others use a core."""
    code = ENGINE_ONLY.format(path=str(ROOT / "examples" / "distributed"), n=n)

    def wall(processes):
        start = time.perf_counter()
        children = [subprocess.Popen([sys.executable, "-c", code]) for _ in range(processes)]
        assert all(c.wait() == 0 for c in children)
        return time.perf_counter() - start

    one = min(wall(1) for _ in range(2))
    two = min(wall(2) for _ in range(2))
    return 2 * one / two


def report(name, lanes, items, wall, total):
    """`lanes`: how many runs go on at once, for the share of time spent idle."""
    busy = wall * lanes
    other = max(busy - total["engine"] - total["database"], 0.0)
    cpu = f"  engine {total['engineCpu'] / items * 1e6:3.0f} us CPU, " if total.get("engineCpu") else "  "
    print(f"{name:<22} {items / wall:6.0f} runs/s  engine {total['engine'] / busy:4.0%}  "
          f"PostgreSQL {total['database'] / busy:4.0%}  Ray/other {other / busy:4.0%}{cpu}"
          f"{total['engine'] / items * 1e6:3.0f} us wall a run"
          + (f"  one connection writes {items / total['database']:5.0f} rows/s" if total["database"] else ""),
          flush=True)
    return items / wall


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--items", type=int, default=10000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--batch-size", type=int, default=1000)
    args, _ = parser.parse_known_args()  # bench/run.py leaves its own arguments in sys.argv
    size = args.batch_size
    items = batch.make_items(args.items)
    batches = batch.chunks(items, size)
    n = len(items)
    waiting = n - sum(i["amount"] <= batch.APPROVAL_ABOVE for i in items)
    print(f"{n} runs in batches of {size}; {waiting} of them stop at the human gate and are stored waiting")
    print(f"the machine now: 2 processes do {ceiling():.2f}x the work of 1 (engine only, no database)")
    with LocalPostgres(durable=True) as pg:
        url = pg.url
        reset(url)
        plain_loop(url, batches)  # warm-up: the server's first writes and caches, the engine's first runs
        rates = {}
        for workers in (1, 2):
            start = time.perf_counter()
            ray = batch.init_ray(workers=workers)
            started = time.perf_counter() - start
            # Each worker process starts once and imports the engine and the driver: paid once per
            # cluster, not per batch, so it is timed apart.
            start = time.perf_counter()
            warm = ray.remote(num_cpus=1)(lambda: batch.worker_name())
            ray.get([warm.remote() for _ in range(workers)])
            warmed = time.perf_counter() - start
            print(f"Ray, {workers} CPU(s): ray.init {started:.1f} s, workers' first start {warmed:.1f} s")
            # The one-process ways run while the cluster is up too, so all see the same machine.
            ways = {f"plain loop ({workers})": lambda: plain_loop(url, batches)}
            if workers == 2:
                ways["thread pool, 2"] = lambda: thread_pool(url, batches)
            ways[f"Ray, {workers} worker(s)"] = lambda: on_ray(ray, batch.run_batch, url, batches)
            ways[f"Ray, {workers}, no database"] = lambda: on_ray(ray, engine_only, url, batches)
            for name, (wall, total) in best_of(url, ways, n, args.repeat).items():
                lanes = workers if name.startswith("Ray") else 2 if name.startswith("thread") else 1
                rates[name] = report(name, lanes, n, wall, total)
            if workers == 2:
                # The decision step: resume every waiting run of a fresh batch run.
                reset(url)
                on_ray(ray, batch.run_batch, url, batches)
                with batch.connect(url) as con:
                    ids = [r for (r,) in con.execute("SELECT run_id FROM runs WHERE status = 'waiting'")]
                decisions = [dict.fromkeys(part, "approve") for part in batch.chunks(ids, size)]
                start = time.perf_counter()
                total = on_ray(ray, batch.decide_batch, url, decisions)
                wall = time.perf_counter() - start
                assert total["completed"] == len(ids), total
                report("decide, Ray 2 workers", 2, len(ids), wall, total)
            ray.shutdown()
    print(f"Ray 2 workers / 1 worker: {rates['Ray, 2 worker(s)'] / rates['Ray, 1 worker(s)']:.2f}x "
          f"(without the database: {rates['Ray, 2, no database'] / rates['Ray, 1, no database']:.2f}x); "
          f"Ray 1 worker / plain loop: {rates['Ray, 1 worker(s)'] / rates['plain loop (1)']:.2f}; "
          f"thread pool / plain loop: {rates['thread pool, 2'] / rates['plain loop (2)']:.2f}x")


if __name__ == "__main__":
    main()
