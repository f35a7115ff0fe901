"""examples/distributed/batch.py: a batch fanned out on Ray, waiting runs kept in PostgreSQL.

The suite starts its own PostgreSQL (a throw-away cluster) and one local Ray cluster that every
pipeline process of the session joins.
"""
import json
import os
import pathlib
import subprocess
import sys
import threading

import psycopg
import pytest

from conftest import PROVIDER_VARS
from pgserver import LocalPostgres

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLE = ROOT / "examples" / "distributed"
sys.path.insert(0, str(EXAMPLE))
import batch  # noqa: E402


@pytest.fixture(scope="session")
def postgres():
    with LocalPostgres() as pg:
        yield pg


@pytest.fixture(scope="session")
def ray_address():
    import ray

    os.environ.pop("RAY_ADDRESS", None)  # a cluster of the suite's own, whatever the shell names
    ray.init(num_cpus=2, object_store_memory=200 * 2**20, include_dashboard=False, logging_level="WARNING",
             log_to_driver=False)
    try:
        yield ray.get_runtime_context().gcs_address
    finally:
        ray.shutdown()


@pytest.fixture
def database(postgres, request):
    """A fresh database per test, on the session's server."""
    name = "t_" + request.node.name.lower()[:40]
    admin = postgres.url.rsplit("/", 1)[0] + "/postgres"
    with psycopg.connect(admin, autocommit=True) as con:
        con.execute(f'DROP DATABASE IF EXISTS "{name}"')
        con.execute(f'CREATE DATABASE "{name}"')
    return postgres.url.rsplit("/", 1)[0] + "/" + name


def pipeline(ray_address, url, *args, status=0):
    """Runs batch.py as its own process; returns (summary, stderr)."""
    env = {k: v for k, v in os.environ.items() if k not in PROVIDER_VARS and k != "RAY_ADDRESS"}
    done = subprocess.run([sys.executable, str(EXAMPLE / "batch.py"), *args, "--database-url", url,
                           "--ray-address", ray_address], env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == status, done.stderr[-3000:]
    return json.loads(done.stdout.splitlines()[-1]), done.stderr


def rows(url, where="true"):
    with psycopg.connect(url) as con:
        con.row_factory = psycopg.rows.dict_row
        return {r["run_id"]: r for r in con.execute(f"SELECT * FROM runs WHERE {where}")}


def test_batch_runs_waits_survives_a_restart_and_is_decided(ray_address, database, tmp_path):
    items = batch.make_items(300)
    large = {i["runId"] for i in items if i["amount"] > batch.APPROVAL_ABOVE}
    assert 0 < len(large) < len(items)

    first, err = pipeline(ray_address, database, "run", "--items", "300", "--batch-size", "40")
    assert (first["completed"], first["waiting"], first["failed"]) == (300 - len(large), len(large), 0)
    assert first["runsPerSecond"] > 0
    assert "run: 300/300 done, completed" in err
    stored = rows(database)
    assert {r for r, row in stored.items() if row["status"] == "waiting"} == large
    for run_id in large:
        state = stored[run_id]["state"]
        assert (state["runId"], state["status"], state["currentNodeId"]) == (run_id, "suspended", "review")
        assert stored[run_id]["result"] is None
    sample = next(r for r in stored.values() if r["status"] == "completed")
    assert sample["result"]["letter"].endswith("approved automatically.") and sample["state"] is None

    # A new pipeline process finds the waiting runs where the first left them and runs nothing twice.
    again, err = pipeline(ray_address, database, "run", "--items", "300")
    assert {k: again[k] for k in ("completed", "waiting", "failed")} == \
        {k: first[k] for k in ("completed", "waiting", "failed")}
    assert "300 of 300 items are already in the database; running the other 0" in err
    assert {r: row["updated_at"] for r, row in rows(database).items()} == \
        {r: row["updated_at"] for r, row in stored.items()}

    # Decisions for some runs (one of them not waiting, one unknown), then everything else approved.
    rejected, approved = sorted(large)[:3], sorted(large)[3:5]
    small = next(r for r in stored if r not in large)
    decisions = {**{r: "reject" for r in rejected}, **{r: "approve" for r in approved},
                 small: "approve", "item-999999": "approve"}
    decisions_file = tmp_path / "decisions.json"
    decisions_file.write_text(json.dumps(decisions))
    some, err = pipeline(ray_address, database, "decide", "--decisions", str(decisions_file))
    assert (some["completed"], some["waiting"]) == (first["completed"] + 5, len(large) - 5)
    assert "2 run(s) were not waiting" in err
    decided = rows(database, "decision IS NOT NULL")
    assert sorted(decided) == sorted(rejected + approved)
    for r in rejected:
        assert decided[r]["result"]["letter"].endswith("declined by a reviewer.")
    for r in approved:
        assert decided[r]["result"]["letter"].endswith("approved by a reviewer.")
    assert rows(database, f"run_id = '{small}'")[small]["decision"] is None

    final, err = pipeline(ray_address, database, "decide", "--approve-all")
    assert (final["completed"], final["waiting"], final["failed"]) == (300, 0, 0)
    assert f"decide: {len(large) - 5}/{len(large) - 5} done" in err
    after = rows(database)
    assert all(after[r]["resumes"] == 1 and after[r]["state"] is None for r in large)
    assert all(after[r]["resumes"] == 0 for r in after if r not in large)


def test_two_deciders_at_once_resume_each_run_once(ray_address, database):
    batch.create_schema(database)
    items = [i for i in batch.make_items(1200) if i["amount"] > batch.APPROVAL_ABOVE]
    for part in batch.chunks(items, 100):
        batch.run_batch(database, part)
    assert len(items) > 200

    # In one process: threads that all try to resume the same runs, in small overlapping batches.
    ids = [i["runId"] for i in items[:120]]
    tallies = []

    def decide(order):
        for part in batch.chunks(order, 7):
            tallies.append(batch.decide_batch(database, {r: "approve" for r in part}, threads=2))

    threads = [threading.Thread(target=decide, args=(o,)) for o in (ids, ids[::-1], ids[40:] + ids[:40])]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sum(t["completed"] for t in tallies) == len(ids)
    assert sum(t["skipped"] for t in tallies) == 2 * len(ids)
    assert {row["resumes"] for row in rows(database, "resumes > 0").values()} == {1}

    # A run held by one decider (its transaction still open) is skipped by another, not waited for.
    held, free = items[120]["runId"], items[121]["runId"]
    with psycopg.connect(database) as con, con.transaction():
        con.execute("SELECT 1 FROM runs WHERE run_id = %s FOR UPDATE", (held,))
        tally = batch.decide_batch(database, {held: "approve", free: "approve"})
        assert (tally["completed"], tally["skipped"]) == (1, 1)
    assert batch.decide_batch(database, {held: "reject"})["completed"] == 1
    assert batch.decide_batch(database, {held: "approve"})["skipped"] == 1
    assert rows(database, f"run_id = '{held}'")[held]["decision"] == "reject"

    # Two pipeline processes on the cluster, both told to approve everything that waits.
    waiting = set(rows(database, "status = 'waiting'"))
    results = []
    racers = [threading.Thread(target=lambda: results.append(pipeline(
        ray_address, database, "decide", "--approve-all", "--batch-size", "5"))) for _ in range(2)]
    for t in racers:
        t.start()
    for t in racers:
        t.join()
    assert len(results) == 2 and all(summary["waiting"] == 0 for summary, _ in results)
    after = rows(database)
    assert all(after[r]["status"] == "completed" and after[r]["resumes"] == 1 for r in waiting)


def test_failed_runs_are_run_again_and_stored_runs_are_never_overwritten(database, monkeypatch):
    batch.create_schema(database)
    items = batch.make_items(40)
    good = batch.GRAPH_JSON
    monkeypatch.setattr(batch, "GRAPH_JSON", json.dumps({**batch.GRAPH, "entryNodeId": "nowhere"}))
    assert batch.run_batch(database, items[:20])["failed"] == 20
    failed = rows(database)
    assert {r["status"] for r in failed.values()} == {"failed"}
    assert failed["item-000000"]["error"].startswith("graph has findings: MISSING_ENTRY_NODE")

    monkeypatch.setattr(batch, "GRAPH_JSON", good)
    first = batch.run_batch(database, items, threads=3)
    stored = rows(database)
    assert {r: row["status"] for r, row in stored.items()} == {
        i["runId"]: "waiting" if i["amount"] > batch.APPROVAL_ABOVE else "completed" for i in items}
    statuses = [r["status"] for r in stored.values()]
    assert (first["completed"], first["waiting"], first["failed"]) == (
        statuses.count("completed"), statuses.count("waiting"), 0)

    # Running the same items again (a retried task, a rerun after a crash) changes no stored row.
    waiting = next(r for r, row in stored.items() if row["status"] == "waiting")
    batch.decide_batch(database, {waiting: "reject"})
    before = rows(database)
    batch.run_batch(database, items)
    assert rows(database) == before


def test_a_run_suspended_under_another_definition_stays_waiting(ray_address, database):
    batch.create_schema(database)
    batch.run_batch(database, batch.make_items(30))
    waiting = sorted(rows(database, "status = 'waiting'"))
    assert len(waiting) >= 2
    with psycopg.connect(database) as con:
        con.execute("UPDATE runs SET graph_hash = 'an-older-definition' WHERE run_id = %s", (waiting[0],))
    summary, err = pipeline(ray_address, database, "decide", "--approve-all")
    assert summary["waiting"] == 1 and summary["failed"] == 0
    assert "1 run(s) were suspended under a definition of the graph this program does not have" in err
    assert rows(database, "status = 'waiting'").keys() == {waiting[0]}


def test_a_batch_that_fails_is_reported_and_a_rerun_takes_it_up(ray_address, database):
    batch.create_schema(database)
    with psycopg.connect(database) as con:  # the database refuses one item's row, so its batch fails
        con.execute("ALTER TABLE runs ADD CONSTRAINT refuse CHECK (run_id <> 'item-000042')")
    summary, err = pipeline(ray_address, database, "run", "--items", "100", "--batch-size", "25", status=1)
    assert summary["completed"] + summary["waiting"] == 75 and summary["failed"] == 0
    assert "run: a batch of 25 failed:" in err and 'violates check constraint "refuse"' in err
    assert "run: 1 batch(es) failed; running the step again takes up what they left" in err
    assert not rows(database, "run_id BETWEEN 'item-000025' AND 'item-000049'")

    with psycopg.connect(database) as con:
        con.execute("ALTER TABLE runs DROP CONSTRAINT refuse")
    summary, err = pipeline(ray_address, database, "run", "--items", "100")
    assert summary["completed"] + summary["waiting"] == 100
    assert "75 of 100 items are already in the database; running the other 25" in err
