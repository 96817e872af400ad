"""Concurrent transactions at every isolation level, held against what each level promises.

The seeded workload and its checks live in isolation_checker.py (run it as a script for long
runs); here it runs small.
"""
import threading

import pytest

import _vetchdb_testing as t
import isolation_checker as checker
import vetchdb


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_seeded_concurrent_workload_keeps_every_promise(seed):
    log = checker.main(seed, 40)
    assert log.committed and log.refused and log.reads and log.sum_reads and log.counter_reads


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
        th.join(30)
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
