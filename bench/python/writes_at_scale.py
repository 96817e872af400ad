"""Writes of one node by an indexed key as the label grows, beside SQLite in the same run on the
same data and the same disk.

Data, for each size in --sizes: that many nodes labelled N with the properties k (int, distinct)
and c (int), loaded with the bulk loader, then a hash index on N(k); SQLite gets the table
t(id INTEGER PRIMARY KEY, k INTEGER, c INTEGER) with the same rows and an index on k, in WAL mode
with synchronous=FULL and autocommit (one synced commit a statement, as vetchdb commits one
transaction a statement).

Figures, per operation (--ops distinct random keys each; every key is used by one operation only):
  - UPDATE (n:N) SET n.c = n.c + 1 WHERE n.k = K   vs  UPDATE t SET c = c + 1 WHERE k = ?
  - DELETE (n:N) WHERE n.k = K                     vs  DELETE FROM t WHERE k = ?
  - FIND n.c FROM (n:N) WHERE n.k = K              vs  SELECT c FROM t WHERE k = ?
  - Graph.upsert("N", "k", {k: K, c: its c}) that changes nothing, beside vetchdb's own FIND by the
    same key (the target: the upsert within 3x of the FIND)
  - the UPDATE again on a graph whose nodes all hold one value of c (one id list of every node in
    the stored property index for that value: no target), beside SQLite's UPDATE on the same data.
The two sides run their operations alternately (one key each, the side that goes first
alternating), so that both meet the same moments of a disk other work shares. Wall time is the
median of a side's operations, processor time the whole process's (every thread, the library's own
included) over them, divided by their number. Ratios are of the wall times, vetchdb / SQLite (the
upsert row: upsert / FIND; below 1 the first is faster); growth is the figure at the largest size
over the smallest.
Both sides run their statements on this one Python thread; vetchdb's write applier is its own
thread (VETCHDB_PARALLEL_THREADS=1 keeps its data-parallel pool at one thread).

Run by hand with PYTHONPATH pointing at a build's python/ folder, or after `pip install` of the
checkout (bench/python/run.sh makes such a venv). --dir puts both databases on a chosen disk
(the temporary directory by default): a sync costs what that disk makes it cost.
"""
import argparse
import os
import random
import sqlite3
import statistics
import tempfile
import time

os.environ.setdefault("VETCHDB_PARALLEL_THREADS", "1")

import vetchdb  # noqa: E402


class Figure:
    """One side's operations: the wall seconds of each and the process's processor seconds."""

    def __init__(self):
        self.walls = []
        self.cpu = 0.0

    def run(self, fn, item):
        c0, t0 = time.process_time(), time.perf_counter()
        fn(item)
        self.walls.append(time.perf_counter() - t0)
        self.cpu += time.process_time() - c0

    def result(self):
        """Median wall seconds and mean processor seconds per operation."""
        return statistics.median(self.walls), self.cpu / len(self.walls)


def side_by_side(ours, theirs, items):
    """Runs ours(item) and theirs(item) for each item, alternately first, so that both sides meet
    the same moments of a shared disk; returns their (median wall, mean cpu) per operation."""
    a, b = Figure(), Figure()
    for i, item in enumerate(items):
        if i % 2 == 0:
            a.run(ours, item)
            if theirs:
                b.run(theirs, item)
        else:
            if theirs:
                b.run(theirs, item)
            a.run(ours, item)
    return a.result(), (b.result() if theirs else None)


def key_sets(n, ops, seed):
    """Disjoint random key lists for the operations that need a key of their own."""
    keys = random.Random(seed).sample(range(n), 5 * ops)
    return [keys[i * ops:(i + 1) * ops] for i in range(5)]


def vetch_load(path, n, shared, batch):
    graph = vetchdb.Graph.open(path)
    loader = graph.bulk_loader(batch)
    for i in range(n):
        loader.add_node("N", {"k": i, "c": 0 if shared else i})
    loader.finish()
    graph.create_index("N", "k", "hash")
    return graph


def sqlite_load(path, n, shared):
    conn = sqlite3.connect(path, isolation_level=None)
    conn.execute("PRAGMA journal_mode=WAL")
    conn.execute("PRAGMA synchronous=FULL")
    conn.execute("CREATE TABLE t(id INTEGER PRIMARY KEY, k INTEGER, c INTEGER)")
    conn.execute("BEGIN")
    conn.executemany("INSERT INTO t(k, c) VALUES (?, ?)", ((i, 0 if shared else i) for i in range(n)))
    conn.execute("COMMIT")
    conn.execute("CREATE INDEX t_k ON t(k)")
    return conn


def run_ops(graph, conn, sets):
    update_keys, delete_keys, find_keys, upsert_keys, _ = sets

    def update(k):
        s = graph.execute_vtql(f"UPDATE (n:N) SET n.c = n.c + 1 WHERE n.k = {k}").write
        assert s["nodes_updated"] == 1, s

    def sql_update(k):
        assert conn.execute("UPDATE t SET c = c + 1 WHERE k = ?", (k,)).rowcount == 1

    def delete(k):
        s = graph.execute_vtql(f"DELETE (n:N) WHERE n.k = {k}").write
        assert s["nodes_deleted"] == 1, s

    def sql_delete(k):
        assert conn.execute("DELETE FROM t WHERE k = ?", (k,)).rowcount == 1

    def find(k):
        rows = graph.execute_vtql(f"FIND n.c FROM (n:N) WHERE n.k = {k}")
        assert len(rows) == 1 and rows[0]["n.c"] == k, k

    def sql_find(k):
        assert conn.execute("SELECT c FROM t WHERE k = ?", (k,)).fetchone()[0] == k

    def upsert(k):
        outcome, _ = graph.upsert("N", "k", {"k": k, "c": k})
        assert outcome == "unchanged", outcome

    return {
        "update": side_by_side(update, sql_update, update_keys),
        "delete": side_by_side(delete, sql_delete, delete_keys),
        "find": side_by_side(find, sql_find, find_keys),
        # the upsert beside vetchdb's own FIND by the same key
        "upsert": side_by_side(upsert, find, upsert_keys),
    }


def shared_update(graph, conn, keys):
    def ours(k):
        s = graph.execute_vtql(f"UPDATE (n:N) SET n.c = n.c + 1 WHERE n.k = {k}").write
        assert s["nodes_updated"] == 1, s

    def theirs(k):
        assert conn.execute("UPDATE t SET c = c + 1 WHERE k = ?", (k,)).rowcount == 1

    return side_by_side(ours, theirs, keys)


def ms(x):
    return f"{x * 1e3:9.3f}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="5000,50000,500000")
    parser.add_argument("--ops", type=int, default=200)
    parser.add_argument("--batch", type=int, default=10_000)
    parser.add_argument("--shared-sizes", default=None,
                        help="sizes of the shared-value row (default: the same as --sizes)")
    parser.add_argument("--dir", default=None)
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    shared_sizes = [int(s) for s in (args.shared_sizes or args.sizes).split(",") if s]
    results = {}
    print(f"{args.ops} operations a figure; ms per operation (wall: median; cpu: process time / ops)")
    print(f"{'nodes':>8} {'operation':34} {'vetch wall':>10} {'vetch cpu':>10} {'peer wall':>10} {'peer cpu':>10}"
          f" {'ratio':>6}")

    def line(n, what, ours, theirs, peer="sqlite"):
        ratio = f"{ours[0] / theirs[0]:6.2f}" if theirs else "     -"
        peer_text = f"{ms(theirs[0]):>10} {ms(theirs[1]):>10}" if theirs else f"{'-':>10} {'-':>10}"
        print(f"{n:>8} {what:34} {ms(ours[0]):>10} {ms(ours[1]):>10} {peer_text} {ratio}   ({peer})", flush=True)

    for n in sorted(set(sizes) | set(shared_sizes)):
        for shared in (False, True):
            if (shared and n not in shared_sizes) or (not shared and n not in sizes):
                continue
            with tempfile.TemporaryDirectory(dir=args.dir) as root:
                t0 = time.perf_counter()
                graph = vetch_load(os.path.join(root, "vetch"), n, shared, args.batch)
                conn = sqlite_load(os.path.join(root, "sqlite.db"), n, shared)
                load_s = time.perf_counter() - t0
                sets = key_sets(n, min(args.ops, n // 5), 7 + n)
                if shared:
                    ours, theirs = shared_update(graph, conn, sets[0])
                    line(n, "UPDATE by key, c shared by all", ours, theirs)
                else:
                    figures = run_ops(graph, conn, sets)
                    results[n] = {op: ours for op, (ours, _) in figures.items()}
                    line(n, "UPDATE by key", *figures["update"])
                    line(n, "DELETE by key", *figures["delete"])
                    line(n, "FIND by key", *figures["find"])
                    line(n, "upsert unchanged vs vetch FIND", *figures["upsert"], "vetch FIND")
                    print(f"{'':>8} (loading both sides took {load_s:.1f} s)", flush=True)
                graph.close()
                conn.close()
    if len(results) > 1:
        lo, hi = min(results), max(results)
        for op in ("update", "delete", "find", "upsert"):
            print(f"growth {lo} -> {hi} nodes, {op}: wall x{results[hi][op][0] / results[lo][op][0]:.2f}, "
                  f"cpu x{results[hi][op][1] / results[lo][op][1]:.2f}")


if __name__ == "__main__":
    main()
