"""Concurrent transactions at every isolation level, held against what each level promises.

The seeded workload and its checks live in isolation_checker.py (run it as a script for long
runs); here it runs small, beside races of statements against upserts and deletes by key.
"""
import itertools
import threading

import pytest

import _vetchdb_testing as t
import isolation_checker as checker
import vetchdb


@pytest.mark.parametrize("seed, on_disk", [(1, False), (2, False), (3, True)])
def test_seeded_concurrent_workload_keeps_every_promise(seed, on_disk, db_dir, hang_limit):
    log = checker.main(seed, 40, db_dir if on_disk else None, hang_limit)
    assert log.committed and log.refused and log.reads and log.sum_reads and log.counter_reads


def while_running(repeat, body, threads=2):
    """Calls `repeat` over and over on `threads` threads while `body` runs once."""
    stop = threading.Event()
    errors = []

    def loop():
        try:
            while not stop.is_set():
                repeat()
        except Exception as e:  # noqa: BLE001
            errors.append(repr(e))

    workers = [threading.Thread(target=loop) for _ in range(threads)]
    for w in workers:
        w.start()
    try:
        threading.Event().wait(0.005)
        return body()
    finally:
        stop.set()
        for w in workers:
            w.join(300)  # a bound for hangs only
        assert not errors, errors


def increment(graph, key):
    return lambda: graph.execute_vtql(f"UPDATE (n:K) SET n.c = n.c + 1 WHERE n.key = {key}")


def rows(graph, key):
    return [dict(r) for r in graph.execute_vtql(f"FIND * FROM (n:K) WHERE n.key = {key}")]


# (name, what runs over and over, the one change it races, the check after both)
RACES = [
    ("update vs delete by key", increment, lambda g, key: g.delete("K", "key", key),
     lambda found, node: found == []),
    ("update vs upsert", increment, lambda g, key: g.upsert("K", "key", {"key": key, "c": 0, "v": "new"}),
     lambda found, node: [r["n.v"] for r in found] == ["new"]),
    # An upsert after the DELETE makes a new node; the deleted one must not come back.
    ("upsert vs delete statement", lambda g, key: lambda c=itertools.count(): g.upsert("K", "key", {"key": key, "v": next(c)}),
     lambda g, key: g.execute_vtql(f"DELETE (n:K) WHERE n.key = {key}"),
     lambda found, node: node not in [r["n.id"] for r in found]),
    ("update vs turtle import", increment,
     lambda g, key: g.import_turtle(f'<http://example.org/k{key}> <http://example.org/w> "added" .\n'),
     lambda found, node: [r.get("n.w") for r in found] == ["added"]),
]


@pytest.mark.parametrize("name, repeat, change, holds", RACES, ids=[r[0] for r in RACES])
def test_a_change_is_not_undone_by_a_racing_write_of_an_older_read(graph, name, repeat, change, holds):
    """A writer that read a node before another change committed must not write that read back
    over it: an acknowledged delete stays deleted, an acknowledged upsert or import stays."""
    for key in range(15):
        _, node = graph.upsert("K", "key", {"key": key, "c": 0, "v": "old", "iri": f"http://example.org/k{key}"})
        while_running(repeat(graph, key), lambda: change(graph, key))
        found = rows(graph, key)
        assert holds(found, node), f"key {key}: {found}"


def test_one_transaction_shared_by_threads_refuses_overlapping_calls(graph):
    tx = graph.begin_transaction("serializable")
    added, refused, other = [], [], []

    def add(i):
        for j in range(50):
            try:
                added.append(tx.add_node("P", {"i": i * 100 + j}))
            except RuntimeError as e:
                (refused if str(e) == "Already borrowed" else other).append(str(e))

    threads = [threading.Thread(target=add, args=(i,)) for i in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(300)  # a bound for hangs only
    assert not other, other
    tx.commit()
    assert len(added) + len(refused) == 200
    assert graph.node_count() == len(added)
    assert [t.lock_holder(graph, n) for n in added] == [None] * len(added)


def test_a_second_process_is_refused_while_the_database_is_open(db_dir, python_child):
    g = vetchdb.Graph.open(db_dir)
    tx = g.begin_transaction("serializable")
    tx.add_node("P", {"i": 1})
    tx.commit()
    write_two = (f"import vetchdb\ng = vetchdb.Graph.open({db_dir!r})\ntx = g.begin_transaction('serializable')\n"
                 "tx.add_node('P', {'i': 2})\ntx.commit()\ng.close()\n")
    child = python_child(write_two, check=False)
    assert child.returncode != 0
    assert "RuntimeError: Storage error: la base kiln en " in child.stderr
    assert "ya está abierta por otro proceso" in child.stderr
    g.close()
    python_child(write_two)
    g = vetchdb.Graph.open(db_dir)
    assert sorted(r["n.i"] for r in g.execute_vtql("FIND n.i FROM (n:P)")) == [1, 2]
    g.close()
