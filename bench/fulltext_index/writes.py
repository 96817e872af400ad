"""Per-document cost of writing documents under a full-text index from Python, on a database on
disk (or in memory with --memory), in the three write shapes a program uses:
  - upsert_many: one transaction (one graph write) per document;
  - one transaction of --docs documents: one graph write for all of them;
  - one transaction per document (Transaction.add_node, commit).
Each figure is milliseconds per document; a full-text search for a word every document holds
checks that all of them are found right after the writes. Also the p50 of one `ADD` of one node
(one commit), and the peer in the same run: SQLite FTS5 inserting the same documents one synced
commit (synchronous=FULL) per row, wall and processor time, and the ratios.

Run with PYTHONPATH naming a build's python/ folder, e.g.
  PYTHONPATH=build-x/python python3 bench/fulltext_index/writes.py --docs 200
"""
import argparse
import os
import random
import sqlite3
import tempfile
import time

import vetchdb


def texts(count, seed):
    rng = random.Random(seed)
    vocabulary = [f"w{i}" for i in range(2000)]
    return [" ".join(["common"] + rng.choices(vocabulary, k=rng.randint(8, 40))) for _ in range(count)]


def with_graph(label, body, memory):
    """Milliseconds of wall time a document."""
    with tempfile.TemporaryDirectory() as folder:
        graph = vetchdb.Graph.in_memory() if memory else vetchdb.Graph.open(folder + "/db")
        graph.create_index("Doc", "body", "fulltext")
        start, cpu = time.perf_counter(), time.process_time()
        count = body(graph)
        elapsed, cpu = time.perf_counter() - start, time.process_time() - cpu
        found = len(graph.search_hybrid(text="common", k=count)) if count else 0
        graph.close()
    print(f"{label}: {count} documents, {elapsed * 1e3 / count:.3f} ms a document "
          f"(processor {cpu * 1e3 / count:.3f} ms; search finds {found})")
    return elapsed * 1e3 / count


def p50(values):
    return sorted(values)[len(values) // 2]


def fts5_rows(docs):
    """FTS5, one synced commit per row: (p50 ms of a row, wall ms a row, processor ms a row)."""
    with tempfile.TemporaryDirectory() as folder:
        db = sqlite3.connect(os.path.join(folder, "fts5.db"), isolation_level=None)
        db.execute("PRAGMA synchronous=FULL")
        db.execute("CREATE VIRTUAL TABLE t USING fts5(id UNINDEXED, content)")
        latencies = []
        start, cpu = time.perf_counter(), time.process_time()
        for i, text in enumerate(docs):
            row = time.perf_counter()
            db.execute("BEGIN")
            db.execute("INSERT INTO t(id, content) VALUES (?, ?)", (i, text))
            db.execute("COMMIT")
            latencies.append((time.perf_counter() - row) * 1e3)
        elapsed, cpu = time.perf_counter() - start, time.process_time() - cpu
        db.close()
    count = len(docs)
    print(f"fts5 one synced commit a row: {count} rows, p50 {p50(latencies):.3f} ms, "
          f"{elapsed * 1e3 / count:.3f} ms a row (processor {cpu * 1e3 / count:.3f} ms)")
    return p50(latencies), elapsed * 1e3 / count


def one_node_adds(docs, memory):
    """p50 ms of one ADD of one node into the full-text-indexed label."""
    with tempfile.TemporaryDirectory() as folder:
        graph = vetchdb.Graph.in_memory() if memory else vetchdb.Graph.open(folder + "/db")
        graph.create_index("Doc", "body", "fulltext")
        latencies = []
        cpu = time.process_time()
        for i, text in enumerate(docs):
            statement = f"ADD (d:Doc {{i: {i}, body: '{text}'}})"
            start = time.perf_counter()
            graph.execute_vtql(statement)
            latencies.append((time.perf_counter() - start) * 1e3)
        cpu = time.process_time() - cpu
        found = len(graph.search_hybrid(text="common", k=len(docs)))
        graph.close()
    print(f"ADD of one node: {len(docs)} statements, p50 {p50(latencies):.3f} ms "
          f"(processor {cpu * 1e3 / len(docs):.3f} ms a statement; search finds {found})")
    return p50(latencies)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--docs", type=int, default=200)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--memory", action="store_true", help="an in-memory database")
    args = parser.parse_args()
    docs = texts(args.docs, args.seed)

    def upsert_many(graph):
        graph.upsert_many([{"label": "Doc", "key": "i", "props": {"i": i, "body": t}} for i, t in enumerate(docs)])
        return len(docs)

    def one_transaction(graph):
        tx = graph.begin_transaction()
        for i, t in enumerate(docs):
            tx.add_node("Doc", {"i": i, "body": t})
        tx.commit()
        return len(docs)

    def transaction_each(graph):
        for i, t in enumerate(docs):
            tx = graph.begin_transaction()
            tx.add_node("Doc", {"i": i, "body": t})
            tx.commit()
        return len(docs)

    fts5_p50, fts5_row = fts5_rows(docs)
    add_p50 = one_node_adds(docs, args.memory)
    print(f"  ADD p50 / fts5 row p50: {add_p50 / fts5_p50:.2f}x")
    many = with_graph("upsert_many (a write per document)", upsert_many, args.memory)
    print(f"  upsert_many / fts5 rows (wall a document): {many / fts5_row:.2f}x")
    with_graph("one transaction of all documents", one_transaction, args.memory)
    with_graph("a transaction per document", transaction_each, args.memory)


if __name__ == "__main__":
    main()
