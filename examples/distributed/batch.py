"""A batch of refund requests through an agent graph, fanned out on Ray, with every run that waits for
a person kept in PostgreSQL.

    python batch.py run --items N --database-url URL [--ray-address A] [--workers W] [--batch-size B]
                        [--threads T]
    python batch.py decide (--approve-all | --decisions FILE) --database-url URL [--ray-address A] ...

`run` makes N synthetic requests (the same ones every time) and runs each through GRAPH: small refunds
complete, large ones stop at a human gate. Each Ray task takes a batch of requests, runs them, and
writes one row per request in one transaction: `waiting` with the suspended state, `completed` with
the result, or `failed` with the error. Running `run` again runs only the requests that have no row
yet or that failed, so a crash (of the driver, a worker or the whole cluster) costs a rerun and loses
nothing.

`decide` resumes waiting runs with a person's answer: `--approve-all`, or `--decisions FILE` holding
a JSON object from run id to "approve" or "reject". Each task locks the rows it resumes (`FOR UPDATE
SKIP LOCKED`, status `waiting`), so two deciders at once never resume a run twice; a run that was
suspended under another definition of the graph is left waiting and reported.

Both steps print progress on standard error and, as the last line on standard output, a JSON summary
of every run in the database: {"completed": n, "waiting": n, "failed": n, "runsPerSecond": x}, where
runsPerSecond counts the runs this step ran (or resumed) per second of wall time, Ray's start left out.
The exit status is 1 when a batch failed (after Ray's retries), with its error on standard error.
"""
import argparse
import hashlib
import json
import os
import random
import socket
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import psycopg
import velmora

# --- the graph -------------------------------------------------------------------------------------


def _step(nid, template, into):
    return {"id": nid, "type": "action", "label": nid,
            "metadata": {"component": "promptBuilder", "params": {"template": template, "into": into}}}


APPROVAL_ABOVE = 400  # EUR: larger refunds wait for a person

GRAPH = {
    "id": "refund-triage", "version": "1.0.0", "name": "Refund triage", "entryNodeId": "intent",
    "channels": {"ticket": {"type": "string", "reducer": "replace", "default": ""},
                 "verdict": {"type": "string", "reducer": "replace", "default": ""}},
    "metadata": {"conditions": {
        "small": {"field": "amount", "op": "lte", "value": APPROVAL_ABOVE},
        "large": {"field": "amount", "op": "gt", "value": APPROVAL_ABOVE},
        "approved": {"field": "verdict", "op": "equals", "value": "approve"},
        "rejected": {"field": "verdict", "op": "equals", "value": "reject"}}},
    "nodes": [
        # An agent reads the ticket (offline: the scripted mock model).
        {"id": "intent", "type": "agent", "label": "Classify the request", "metadata": {"agent": "intentClassifier"}},
        _step("draft", "Refund of {{amount}} EUR for order {{order}} ({{ticket}})", "draft"),
        _step("auto", "{{draft}}: approved automatically.", "letter"),
        {"id": "review", "type": "human-gate", "label": "A person approves large refunds"},
        _step("refund", "{{draft}}: approved by a reviewer.", "letter"),
        _step("decline", "{{draft}}: declined by a reviewer.", "letter"),
    ],
    "edges": [
        {"id": "e1", "from": "intent", "to": "draft", "type": "default"},
        {"id": "e2", "from": "draft", "to": "auto", "type": "conditional", "condition": "small"},
        {"id": "e3", "from": "draft", "to": "review", "type": "conditional", "condition": "large"},
        {"id": "e4", "from": "review", "to": "refund", "type": "conditional", "condition": "approved"},
        {"id": "e5", "from": "review", "to": "decline", "type": "conditional", "condition": "rejected"},
    ],
}


def fingerprint(definition):
    """The definition's identity for resuming: a run may only go on under the graph it stopped in."""
    return hashlib.sha256(json.dumps(definition, sort_keys=True, separators=(",", ":")).encode()).hexdigest()


GRAPH_JSON = json.dumps(GRAPH)
GRAPH_HASH = fingerprint(GRAPH)
# Every definition a waiting run may have been suspended under. A deployment that changes the graph
# keeps the old definition here until no run waits under it.
DEFINITIONS = {GRAPH_HASH: GRAPH_JSON}

# --- items -----------------------------------------------------------------------------------------

TICKETS = ["The parcel arrived damaged.", "I was charged twice.", "The item never arrived.",
           "Wrong size, I sent it back.", "Cancelled before shipping."]


def make_items(count, first=0):
    """The same requests for the same indexes, so a rerun names the same runs."""
    items = []
    for i in range(first, first + count):
        rng = random.Random(i)
        items.append({"runId": f"item-{i:06d}", "order": f"ORD-{i:06d}",
                      "amount": rng.randint(5, 500), "ticket": rng.choice(TICKETS)})
    return items


# --- the database ----------------------------------------------------------------------------------

SCHEMA = """
CREATE TABLE IF NOT EXISTS runs (
    run_id     text PRIMARY KEY,
    status     text NOT NULL CHECK (status IN ('waiting', 'completed', 'failed')),
    graph_hash text NOT NULL,            -- the definition the run started under
    item       jsonb NOT NULL,
    state      jsonb,                    -- the suspended state, while the run waits
    result     jsonb,                    -- the final channels, once completed
    error      text,
    decision   text,
    resumes    integer NOT NULL DEFAULT 0,
    worker     text,                     -- host:pid that wrote the row last
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS runs_waiting ON runs (run_id) WHERE status = 'waiting';
"""

# A row that exists stays as it is, unless its run failed: a rerun (or a retried Ray task) never
# overwrites a waiting or decided run.
INSERT = """
INSERT INTO runs (run_id, status, graph_hash, item, state, result, error, worker)
VALUES (%s, %s, %s, %s, %s::jsonb, %s::jsonb, %s, %s)
ON CONFLICT (run_id) DO UPDATE
   SET status = excluded.status, graph_hash = excluded.graph_hash, state = excluded.state,
       result = excluded.result, error = excluded.error, worker = excluded.worker, updated_at = now()
 WHERE runs.status = 'failed'
"""

CLAIM = """
SELECT run_id, graph_hash, state::text FROM runs
 WHERE run_id = ANY(%s) AND status = 'waiting'
 ORDER BY run_id
   FOR UPDATE SKIP LOCKED
"""

FINISH = """
UPDATE runs SET status = %s, state = %s::jsonb, result = %s::jsonb, error = %s, decision = %s,
                resumes = resumes + 1, worker = %s, updated_at = now()
 WHERE run_id = %s AND status = 'waiting'
"""


def connect(url):
    return psycopg.connect(url, application_name="velmora-batch")


def connection(url):
    """This thread's connection to url, kept across the batches a worker runs: a connection costs
    several milliseconds, a batch's rows a few tens. Autocommit, so each batch is the one explicit
    transaction it opens. (Kept on the thread object rather than in a module global: Ray ships a
    script's functions with the globals they use, and a connection does not travel.)"""
    cache = vars(threading.current_thread()).setdefault("velmora_connections", {})
    con = cache.get(url)
    if con is None or con.closed or con.broken:
        con = cache[url] = psycopg.connect(url, application_name="velmora-batch", autocommit=True)
    return con


def create_schema(url):
    with connect(url) as con:  # one transaction; the lock keeps two steps starting at once apart
        con.execute("SELECT pg_advisory_xact_lock(4242)")
        con.execute(SCHEMA)


def counts(url):
    with connect(url) as con:
        rows = dict(con.execute("SELECT status, count(*) FROM runs GROUP BY status").fetchall())
    return {s: rows.get(s, 0) for s in ("completed", "waiting", "failed")}


def worker_name():
    return f"{socket.gethostname()}:{os.getpid()}"


def public_channels(channels):
    return {k: v for k, v in channels.items() if not k.startswith("__")}


def outcome_row(text):
    """(status, state, result, error) as stored, from run_graph's or resume_graph's answer."""
    result = json.loads(text)
    status = result["status"]
    if status == "suspended":
        return "waiting", json.dumps(result["state"]), None, None
    if status == "completed":
        return "completed", None, json.dumps(public_channels(result["channels"])), None
    # The reason is in the run's events, which are not asked for: they would cost every run.
    return "failed", None, None, f"the run failed at node '{result['state'].get('currentNodeId')}'"


# --- the work of one task --------------------------------------------------------------------------


def run_one(item):
    """One item's row: (run_id, status, graph_hash, item, state, result, error, worker)."""
    run_id = item["runId"]
    channels = {k: v for k, v in item.items() if k != "runId"}
    try:
        text = velmora.run_graph(GRAPH_JSON, json.dumps(channels), json.dumps({"runId": run_id}))
        status, state, result, error = outcome_row(text)
    except ValueError as e:  # a definition or input the engine refuses
        status, state, result, error = "failed", None, None, e.args[0]
    return (run_id, status, GRAPH_HASH, json.dumps(item), state, result, error, worker_name())


def each(fn, values, threads):
    """fn over values, on `threads` threads when more than one: runs that wait on a provider then
    keep that many requests in flight (the engine lets go of the interpreter lock while it works)."""
    if threads <= 1:
        return [fn(v) for v in values]
    with ThreadPoolExecutor(threads) as pool:
        return list(pool.map(fn, values))


def run_batch(url, items, threads=1):
    """Runs each item through GRAPH and writes all their rows in one transaction.
    Returns {"completed", "waiting", "failed", "engine", "database"} (seconds in each), and with
    one thread "engineCpu", the processor time the engine part took."""
    start, cpu = time.perf_counter(), time.thread_time()
    rows = each(run_one, items, threads)
    engine, cpu = time.perf_counter() - start, time.thread_time() - cpu
    con = connection(url)
    with con.transaction(), con.cursor() as cur:
        cur.executemany(INSERT, rows)
    tally = {"completed": 0, "waiting": 0, "failed": 0}
    for row in rows:
        tally[row[1]] += 1
    times = {"engine": engine, "database": time.perf_counter() - start - engine}
    return {**tally, **times, **({"engineCpu": cpu} if threads <= 1 else {})}


def decide_batch(url, decisions, threads=1):
    """Resumes the waiting runs among `decisions` (run id -> "approve"/"reject") that no one else
    holds, in one transaction whose row locks keep every other decider off them until it commits.
    Returns the tally, with "skipped" (not waiting, or held by another decider) and "stale"
    (suspended under a definition this program does not have)."""
    tally = {"completed": 0, "waiting": 0, "failed": 0, "skipped": 0, "stale": 0}
    me = worker_name()
    start = time.perf_counter()
    con = connection(url)
    with con.transaction(), con.cursor() as cur:
        claimed = cur.execute(CLAIM, (list(decisions),)).fetchall()
        tally["skipped"] = len(decisions) - len(claimed)
        known = [(run_id, DEFINITIONS[h], state) for run_id, h, state in claimed if h in DEFINITIONS]
        tally["stale"] = len(claimed) - len(known)

        def resume(claim):
            run_id, definition, state = claim
            verdict = decisions[run_id]
            try:
                text = velmora.resume_graph(definition, state, json.dumps({"channels": {"verdict": verdict}}))
                status, new_state, result, error = outcome_row(text)
            except ValueError as e:
                status, new_state, result, error = "failed", None, None, e.args[0]
            return (status, new_state, result, error, verdict, me, run_id)

        t = time.perf_counter()
        updates = each(resume, known, threads)
        engine = time.perf_counter() - t
        for update in updates:
            tally[update[0]] += 1
        if updates:
            cur.executemany(FINISH, updates)
    return {**tally, "engine": engine, "database": time.perf_counter() - start - engine}


# --- the driver --------------------------------------------------------------------------------------


def init_ray(address=None, workers=None):
    import ray

    if __name__ != "__main__":
        # Imported (by a test or a benchmark): ship this module's code with the tasks, as a script's is.
        from ray import cloudpickle
        cloudpickle.register_pickle_by_value(sys.modules[__name__])
    options = {"address": address, "include_dashboard": False, "logging_level": "WARNING",
               "log_to_driver": False}
    if not address and not os.environ.get("RAY_ADDRESS"):
        options["num_cpus"] = workers  # a local cluster of this size; None: every core
    ray.init(**options)
    return ray


class Progress:
    """One line on standard error: rewritten in place on a terminal, else printed every few seconds."""

    def __init__(self, step, total):
        self.step, self.total = step, total
        self.tty = sys.stderr.isatty()
        self.start = self.last = time.perf_counter()
        self.end = None
        self.tally = {"completed": 0, "waiting": 0, "failed": 0, "skipped": 0, "stale": 0}

    def add(self, part):
        for k in self.tally:
            self.tally[k] += part.get(k, 0)
        now = time.perf_counter()
        if self.tty or now - self.last >= 2:
            self.show(now)

    def runs(self):
        return self.tally["completed"] + self.tally["waiting"] + self.tally["failed"]

    def rate(self, now=None):
        elapsed = (now or self.end or time.perf_counter()) - self.start
        return self.runs() / elapsed if elapsed > 0 else 0.0

    def show(self, now=None, end=False):
        now = now or time.perf_counter()
        self.last = now
        t = self.tally
        done = self.runs() + t["skipped"] + t["stale"]
        line = (f"{self.step}: {done}/{self.total} done, completed {t['completed']}, waiting {t['waiting']}, "
                f"failed {t['failed']}")
        if t["skipped"] or t["stale"]:
            line += f", skipped {t['skipped']}, stale {t['stale']}"
        line += f", {self.rate(now):.0f} runs/s"
        if self.tty:
            print("\r\033[K" + line, end="\n" if end else "", file=sys.stderr, flush=True)
        else:
            print(line, file=sys.stderr, flush=True)


def fan_out(ray, fn, url, batches, progress, threads=1):
    """Runs fn(url, batch, threads) for every batch as Ray tasks, feeding each result to progress. A
    task whose worker dies, or that loses its database connection, runs again: every batch may,
    since what it writes is written once. Returns the errors of the tasks that failed all the same."""
    task = ray.remote(num_cpus=1, max_retries=3, retry_exceptions=[psycopg.OperationalError])(fn)
    pending = {task.remote(url, b, threads): len(b) for b in batches}
    errors = []
    while pending:
        ready, _ = ray.wait(list(pending), num_returns=1, timeout=1.0)
        for ref in ready:
            size = pending.pop(ref)
            try:
                progress.add(ray.get(ref))
            except ray.exceptions.RayError as e:
                errors.append(f"a batch of {size} failed: {e}")
    progress.end = time.perf_counter()
    progress.show(progress.end, end=True)
    for error in errors:
        print(f"{progress.step}: {error}", file=sys.stderr)
    if errors:
        print(f"{progress.step}: {len(errors)} batch(es) failed; running the step again takes up what they left",
              file=sys.stderr)
    return errors


def batch_size(ray, count, asked):
    """The runs per task: as asked, else up to 1,000 (Ray's cost per task, a few milliseconds, is
    then a few percent of an offline batch) but small enough that every CPU of the cluster gets at
    least four tasks, so none waits idle at the end."""
    if asked:
        return asked
    cpus = max(int(ray.cluster_resources().get("CPU", 1)), 1)
    return max(1, min(1000, -(-count // (4 * cpus))))


def chunks(seq, size):
    return [seq[i:i + size] for i in range(0, len(seq), size)]


def summary(url, progress):
    return {**counts(url), "runsPerSecond": round(progress.rate(), 1)}


def cmd_run(args):
    create_schema(args.database_url)
    items = make_items(args.items)
    with connect(args.database_url) as con:
        done = {r for (r,) in con.execute(
            "SELECT run_id FROM runs WHERE run_id = ANY(%s) AND status <> 'failed'",
            ([i["runId"] for i in items],))}
    todo = [i for i in items if i["runId"] not in done]
    if done:
        print(f"run: {len(done)} of {len(items)} items are already in the database; running the other {len(todo)}",
              file=sys.stderr)
    ray = init_ray(args.ray_address, args.workers)
    try:
        progress = Progress("run", len(todo))
        batches = chunks(todo, batch_size(ray, len(todo), args.batch_size))
        errors = fan_out(ray, run_batch, args.database_url, batches, progress, args.threads)
    finally:
        ray.shutdown()
    return summary(args.database_url, progress), errors


def read_decisions(args):
    if args.approve_all:
        with connect(args.database_url) as con:
            return {r: "approve" for (r,) in con.execute(
                "SELECT run_id FROM runs WHERE status = 'waiting' ORDER BY run_id")}
    with open(args.decisions) as f:
        decisions = json.load(f)
    if not isinstance(decisions, dict) or any(v not in ("approve", "reject") for v in decisions.values()):
        raise SystemExit(f"{args.decisions}: expected a JSON object from run id to \"approve\" or \"reject\"")
    return decisions


def cmd_decide(args):
    create_schema(args.database_url)
    decisions = read_decisions(args)
    ray = init_ray(args.ray_address, args.workers)
    try:
        progress = Progress("decide", len(decisions))
        size = batch_size(ray, len(decisions), args.batch_size)
        batches = [dict(b) for b in chunks(sorted(decisions.items()), size)]
        errors = fan_out(ray, decide_batch, args.database_url, batches, progress, args.threads)
    finally:
        ray.shutdown()
    t = progress.tally
    if t["skipped"]:
        print(f"decide: {t['skipped']} run(s) were not waiting (already decided, unknown, or being resumed "
              "by another decider) and were left alone", file=sys.stderr)
    if t["stale"]:
        print(f"decide: {t['stale']} run(s) were suspended under a definition of the graph this program does "
              "not have; they stay waiting", file=sys.stderr)
    return summary(args.database_url, progress), errors


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    steps = parser.add_subparsers(dest="step", required=True)
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--database-url", required=True, help="PostgreSQL connection URL")
    common.add_argument("--ray-address", help="a Ray cluster to join (default: RAY_ADDRESS, else a local one)")
    common.add_argument("--workers", type=int, help="CPUs of the local Ray cluster (default: every core)")
    common.add_argument("--batch-size", type=int,
                        help="runs per Ray task (default: up to 1000, at least 4 tasks per CPU)")
    common.add_argument("--threads", type=int, default=1,
                        help="threads per task (default 1); more for runs that wait on a provider")
    run = steps.add_parser("run", parents=[common], help="run N synthetic requests")
    run.add_argument("--items", type=int, required=True)
    decide = steps.add_parser("decide", parents=[common], help="resume waiting runs with decisions")
    which = decide.add_mutually_exclusive_group(required=True)
    which.add_argument("--approve-all", action="store_true", help="approve every waiting run")
    which.add_argument("--decisions", help='JSON file: {"<run id>": "approve" | "reject", ...}')
    args = parser.parse_args(argv)
    if (args.batch_size is not None and args.batch_size < 1) or args.threads < 1:
        parser.error("--batch-size and --threads must be at least 1")
    result, errors = cmd_run(args) if args.step == "run" else cmd_decide(args)
    print(json.dumps(result), flush=True)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
