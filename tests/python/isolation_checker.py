"""Seeded concurrent workloads over one graph and the checks of what each isolation level promises.

Every worker records what it did (`Log`): the transactions it began, whether the commit was
acknowledged, what it read. `check_*` functions then hold the records against the final state.
Used by test_isolation.py with small sizes; run as a script for long runs:
    PYTHONPATH=build/python python3 tests/python/isolation_checker.py SEED ROUNDS [DIRECTORY]
"""
import random
import re
import sys
import threading
import time

import vetchdb
import _vetchdb_testing as t

LEVELS = ["read_uncommitted", "read_committed", "repeatable_read", "serializable"]
NOT_FOUND = re.compile(r"^Node not found: [0-9a-f-]{36}$")
# Refusals a commit may meet under contention, by the texts the database gives them.
CONFLICT = re.compile(r"^(Transaction conflict: .+|Deadlock detected: .+|Concurrency error: Lock timeout: .+)$")


class Log:
    def __init__(self):
        self.lock = threading.Lock()
        self.committed = []     # (writer, seq, [node ids], level)
        self.refused = []       # (writer, seq, [node ids], level, reason)
        self.reads = []         # (reader, at, {node id: (writer, seq, batch)})
        self.errors = []        # unexpected exceptions
        self.node_ids = set()
        self.counts = {}        # counter name -> acknowledged increments
        self.transfers = 0
        self.sum_reads = []     # sums seen by readers
        self.counter_reads = []  # (timestamp, {counter: value}) read AT TIMESTAMP

    def add(self, field, item):
        with self.lock:
            getattr(self, field).append(item)


def run_threads(targets, limit=60.0):
    threads = [threading.Thread(target=f, daemon=True) for f in targets]
    for th in threads:
        th.start()
    deadline = time.monotonic() + limit
    for th in threads:
        th.join(max(0.0, deadline - time.monotonic()))
    hung = [th for th in threads if th.is_alive()]
    assert not hung, f"{len(hung)} worker(s) still running after {limit}s"


def guard(log, fn):
    def run():
        try:
            fn()
        except Exception as e:  # noqa: BLE001 - recorded and asserted on
            log.add("errors", repr(e))
    return run


# ---- batches of new nodes: atomic, prefix-closed per writer, refused ones never seen ----

def batch_writer(graph, log, writer, seed, rounds):
    rng = random.Random(seed)
    seq = 0
    for _ in range(rounds):
        level = rng.choice(LEVELS + [None])
        tx = graph.begin_transaction(level)
        size = rng.randint(1, 4)
        ids = [tx.add_node("B", {"w": writer, "s": seq, "n": size}) for _ in range(size)]
        for a, b in zip(ids, ids[1:]):
            tx.add_edge(a, b, "NEXT")
        with log.lock:
            log.node_ids.update(ids)
        end = rng.random()
        if end < 0.15:
            tx.rollback()
            log.add("refused", (writer, seq, ids, level, "rollback"))
        elif end < 0.2:
            del tx  # dropped while open: its writes are discarded
            log.add("refused", (writer, seq, ids, level, "dropped"))
        else:
            try:
                tx.commit()
            except RuntimeError as e:
                if not CONFLICT.match(str(e)):
                    raise
                log.add("refused", (writer, seq, ids, level, str(e)))
            else:
                log.add("committed", (writer, seq, ids, level))
                seq += 1
                continue
        seq += 1


def batch_state(graph, at=None):
    """{node id: (writer, seq, batch size)} of the B nodes, now or AT TIMESTAMP `at`."""
    q = "FIND n.id, n.w, n.s, n.n FROM (n:B)" + (f" AT TIMESTAMP {at}" if at is not None else "")
    return {r["n.id"]: (r["n.w"], r["n.s"], r["n.n"]) for r in graph.execute_vtql(q)}


def batch_reader(graph, log, reader, seed, rounds, stop):
    rng = random.Random(seed)
    for _ in range(rounds):
        if stop.is_set():
            return
        at = None if rng.random() < 0.5 else rng.randint(0, 15 * rounds)
        log.add("reads", (reader, at, batch_state(graph, at)))


def check_batches(graph, log):
    committed = {(w, s): ids for w, s, ids, _ in log.committed}
    refused = {i for *_, ids, _level, _why in log.refused for i in ids}
    for why in {r[-1] for r in log.refused}:
        assert why in ("rollback", "dropped") or CONFLICT.match(why), why
    final = batch_state(graph)
    # Every acknowledged commit is there, every refused one is absent.
    assert set(final) == {i for ids in committed.values() for i in ids}
    assert not refused & set(final)
    for _reader, at, seen in log.reads:
        assert not refused & set(seen), "a rolled back or dropped write was read"
        by_tx = {}
        for node, (w, s, n) in seen.items():
            by_tx.setdefault((w, s), set()).add(node)
        for (w, s), nodes in by_tx.items():
            assert (w, s) in committed, f"tx {(w, s)} read but never acknowledged"
            if at is None:
                continue  # a statement's scan reads page by page and may meet a commit midway
            # Atomic: a transaction is seen whole.
            assert nodes == set(committed[(w, s)]), f"part of tx {(w, s)} seen ({len(nodes)} nodes)"
            # Prefix-closed: a writer's earlier acknowledged commits are seen too.
            for (w2, s2) in committed:
                if w2 == w and s2 < s:
                    assert (w2, s2) in by_tx, f"tx {(w, s)} seen without its writer's earlier {(w2, s2)}"
    # Past states only fill in: reading a timestamp again sees at least what was seen before (a
    # commit still open then may have drawn a timestamp below it).
    for _reader, at, seen in log.reads:
        if at is not None:
            assert set(seen) <= set(batch_state(graph, at))


# ---- counters and transfers through statements ----

def counter_worker(graph, log, seed, rounds, names):
    rng = random.Random(seed)
    for _ in range(rounds):
        name = rng.choice(names)
        graph.execute_vtql(f"UPDATE (n:Ctr) SET n.c = n.c + 1 WHERE n.name = '{name}'")
        with log.lock:
            log.counts[name] = log.counts.get(name, 0) + 1


def counter_state(graph, at):
    rows = graph.execute_vtql(f"FIND n.name, n.c FROM (n:Ctr) AT TIMESTAMP {at}")
    return {r["n.name"]: r["n.c"] for r in rows}


def counter_past_reader(graph, log, seed, rounds, stop):
    rng = random.Random(seed)
    for _ in range(rounds):
        if stop.is_set():
            return
        at = rng.randint(0, 15 * rounds)
        log.add("counter_reads", (at, counter_state(graph, at)))


def check_counter_history(graph, log):
    """The counters only grow: a past state read again holds at least what was read before (a
    commit still open at that moment may be filled in below it), and later states hold more."""
    final = {at: counter_state(graph, at) for at, _ in log.counter_reads}
    for at, seen in log.counter_reads:
        assert all(final[at].get(name, -1) >= c for name, c in seen.items()), (at, seen, final[at])
    ordered = [final[at] for at in sorted(final)]
    for before, after in zip(ordered, ordered[1:]):
        assert all(after.get(name, -1) >= c for name, c in before.items()), (before, after)


def transfer_worker(graph, log, seed, rounds, accounts):
    rng = random.Random(seed)
    for _ in range(rounds):
        a, b = rng.sample(accounts, 2)
        amount = rng.randint(1, 9)
        graph.execute_vtql(f"UPDATE (a:Acct)-[:PAYS]->(b:Acct) SET a.bal = a.bal - {amount}, "
                           f"b.bal = b.bal + {amount} WHERE a.k = {a} AND b.k = {b}")
        with log.lock:
            log.transfers += 1


def sum_reader(graph, log, seed, rounds, stop):
    rng = random.Random(seed)
    for _ in range(rounds):
        if stop.is_set():
            return
        at = None if rng.random() < 0.5 else rng.randint(0, 15 * rounds)
        rows = graph.execute_vtql("FIND n.bal FROM (n:Acct)" + (f" AT TIMESTAMP {at}" if at is not None else ""))
        log.add("sum_reads", (at, len(rows), sum(r["n.bal"] for r in rows)))


def setup_counters_and_accounts(graph, names, accounts, balance):
    tx = graph.begin_transaction()
    for name in names:
        tx.add_node("Ctr", {"name": name, "c": 0})
    ids = [tx.add_node("Acct", {"k": k, "bal": balance}) for k in accounts]
    for a in ids:
        for b in ids:
            if a != b:
                tx.add_edge(a, b, "PAYS")
    tx.commit()


# ---- edges to nodes that others delete ----

def edge_vs_delete(graph, log, seed, rounds):
    """One thread adds edges from fresh nodes to targets another thread deletes (by statement
    and by key)."""
    rng = random.Random(seed)
    tx = graph.begin_transaction()
    targets = [tx.add_node("T", {"key": i}) for i in range(rounds)]
    tx.commit()
    linked, failed = [], []

    def linker():
        for target in rng.sample(targets, len(targets)):
            tx = graph.begin_transaction(rng.choice(LEVELS))
            source = tx.add_node("S", {"to": target})
            tx.add_edge(source, target, "TO")
            try:
                tx.commit()
            except RuntimeError as e:
                assert NOT_FOUND.match(str(e)) or CONFLICT.match(str(e)), str(e)
                failed.append(source)
            else:
                linked.append(source)

    def deleter():
        for i in range(0, rounds, 2):
            if i % 4:
                assert graph.delete("T", "key", i) == targets[i]
            else:
                graph.execute_vtql(f"DELETE (n:T) WHERE n.id = '{targets[i]}'")

    run_threads([guard(log, linker), guard(log, deleter)])
    return targets, linked, failed


def check_target_history(graph, rounds, deleted):
    """Past states of the targets: all made in one commit, then only deleted, one by one."""
    def count(at):
        return len(graph.execute_vtql(f"FIND n.key FROM (n:T) AT TIMESTAMP {at}"))
    end = 64
    while count(end) != rounds - deleted:
        end *= 2
        assert end < 10**7, "the current state never shows AT TIMESTAMP"
    counts = [count(at) for at in range(end + 1)]
    peak = counts.index(max(counts))
    assert max(counts) == rounds and set(counts[:peak]) <= {0}, counts
    assert all(a >= b for a, b in zip(counts[peak:], counts[peak + 1:])), counts


def check_no_dangling_edges(graph):
    alive = {r["n.id"] for r in graph.execute_vtql("FIND n.id FROM (n)")}
    for node in alive:
        for _eid, target, _type, _props in t.outgoing_edges(graph, node):
            assert target in alive, f"edge {node} -> {target} outlives its target"


def check_no_locks(graph, node_ids):
    held = [n for n in node_ids if t.lock_holder(graph, n) is not None]
    assert not held, f"{len(held)} node lock(s) still held after every transaction ended"


def main(seed, rounds, path=None, limit=60.0):
    """Runs the workload on an in-memory graph, or on disk at `path` (then reopened and checked
    again); threads still running after `limit` seconds count as hung."""
    graph = vetchdb.Graph.open(path) if path else vetchdb.Graph.in_memory()
    log = Log()
    stop = threading.Event()
    names, accounts = ["x", "y"], [0, 1, 2, 3]
    setup_counters_and_accounts(graph, names, accounts, 100)
    workers = [guard(log, lambda w=w: batch_writer(graph, log, w, seed * 100 + w, rounds)) for w in range(4)]
    workers += [guard(log, lambda r=r: counter_worker(graph, log, seed * 200 + r, rounds, names)) for r in range(2)]
    workers += [guard(log, lambda r=r: transfer_worker(graph, log, seed * 300 + r, rounds, accounts)) for r in range(2)]
    readers = [guard(log, lambda r=r: batch_reader(graph, log, r, seed * 400 + r, rounds * 4, stop)) for r in range(2)]
    readers.append(guard(log, lambda: sum_reader(graph, log, seed * 600, rounds * 4, stop)))
    readers.append(guard(log, lambda: counter_past_reader(graph, log, seed * 500, rounds * 4, stop)))
    done = threading.Thread(target=lambda: (run_threads(workers, limit), stop.set()))
    done.start()
    run_threads(readers, limit)
    done.join()
    assert not log.errors, log.errors
    check_batches(graph, log)
    final = {r["n.name"]: r["n.c"] for r in graph.execute_vtql("FIND n.name, n.c FROM (n:Ctr)")}
    assert final == {n: log.counts.get(n, 0) for n in names}, (final, log.counts)
    assert sum(r["n.bal"] for r in graph.execute_vtql("FIND n.bal FROM (n:Acct)")) == 400
    # A past state is a committed one: all four accounts holding the whole sum, or none yet.
    # A read of the current state walks the accounts one by one and may meet a transfer
    # halfway (counted by the script, not held here).
    past = {(n, total) for at, n, total in log.sum_reads if at is not None}
    assert past <= {(0, 0), (4, 400)}, sorted(past)
    check_counter_history(graph, log)
    check_no_locks(graph, log.node_ids)
    _targets, linked, failed = edge_vs_delete(graph, log, seed, rounds)
    assert not log.errors, log.errors
    assert len(linked) + len(failed) == rounds
    check_target_history(graph, rounds, len(range(0, rounds, 2)))
    sources = {r["n.id"] for r in graph.execute_vtql("FIND n.id FROM (n:S)")}
    assert sources == set(linked), "an acknowledged edge commit is missing or a refused one is there"
    check_no_dangling_edges(graph)
    graph.close()
    if path:
        graph = vetchdb.Graph.open(path)
        check_batches(graph, log)
        assert {r["n.id"] for r in graph.execute_vtql("FIND n.id FROM (n:S)")} == set(linked)
        check_no_dangling_edges(graph)
        graph.close()
    return log


if __name__ == "__main__":
    s, n = int(sys.argv[1]), int(sys.argv[2])
    t0 = time.monotonic()
    out = main(s, n, sys.argv[3] if len(sys.argv) > 3 else None)
    print(f"seed {s}: {len(out.committed)} committed, {len(out.refused)} refused, {len(out.reads)} reads, "
          f"{time.monotonic() - t0:.1f}s; current-state sums off: "
          f"{sum(1 for at, _, total in out.sum_reads if at is None and total != 400)}")
