"""Per-document cost of writing documents under a full-text index from Python, beside SQLite FTS5
inserting the same documents with one synced commit (synchronous=FULL) per row, on the same file
system in the same run.

A synced commit's latency swings with the disk's load (a few hundred microseconds to tens of
milliseconds on a shared machine), so the two sides run in alternating rounds (the order flips
each round) and every figure is the median over the rounds:
  - ADD: --rounds rounds of --docs one-node `ADD` statements (one commit each) into a label with
    a full-text index, against --docs FTS5 rows; each round's p50 per side, and their ratio.
  - upsert_many: --upsert documents (one graph write each) into one database, in --chunks calls,
    each call followed by an FTS5 chunk of as many rows into one SQLite file; wall milliseconds a
    document per side, and the ratio of the totals.
  - one transaction of all --docs documents, and one transaction per document (once each).
Processor time is printed beside wall time. A full-text search for a word every document holds
checks that all of them are found after the writes.

Run with PYTHONPATH naming a build's python/ folder, e.g.
  PYTHONPATH=build/python python3 bench/fulltext_index/writes.py --docs 200 --rounds 9 --upsert 20000
"""
import argparse
import os
import random
import sqlite3
import statistics
import tempfile
import time

import vetchdb


def texts(count, seed):
    rng = random.Random(seed)
    vocabulary = [f"w{i}" for i in range(2000)]
    return [" ".join(["common"] + rng.choices(vocabulary, k=rng.randint(8, 40))) for _ in range(count)]


def p50(values):
    return sorted(values)[len(values) // 2]


class Clock:
    """Wall and processor time of a stretch of work, accumulated."""

    def __init__(self):
        self.wall = self.cpu = 0.0

    def __enter__(self):
        self._wall, self._cpu = time.perf_counter(), time.process_time()
        return self

    def __exit__(self, *exc):
        self.wall += time.perf_counter() - self._wall
        self.cpu += time.process_time() - self._cpu


def open_graph(folder, memory):
    graph = vetchdb.Graph.in_memory() if memory else vetchdb.Graph.open(os.path.join(folder, "db"))
    graph.create_index("Doc", "body", "fulltext")
    return graph


def open_fts5(folder):
    db = sqlite3.connect(os.path.join(folder, "fts5.db"), isolation_level=None)
    db.execute("PRAGMA synchronous=FULL")
    db.execute("CREATE VIRTUAL TABLE t USING fts5(id UNINDEXED, content)")
    return db


def fts5_rows(db, docs, first, clock):
    """Inserts docs as rows first.., one synced commit each; the latencies in ms."""
    latencies = []
    with clock:
        for i, text in enumerate(docs, first):
            start = time.perf_counter()
            db.execute("BEGIN")
            db.execute("INSERT INTO t(id, content) VALUES (?, ?)", (i, text))
            db.execute("COMMIT")
            latencies.append((time.perf_counter() - start) * 1e3)
    return latencies


def one_node_adds(graph, docs, clock):
    latencies = []
    with clock:
        for i, text in enumerate(docs):
            statement = f"ADD (d:Doc {{i: {i}, body: '{text}'}})"
            start = time.perf_counter()
            graph.execute_vtql(statement)
            latencies.append((time.perf_counter() - start) * 1e3)
    return latencies


def found(graph, count):
    return len(graph.search_hybrid(text="common", k=count))


def add_rounds(docs, rounds, memory, where):
    adds, rows, ratios = [], [], []
    add_clock, row_clock = Clock(), Clock()
    for r in range(rounds):
        with tempfile.TemporaryDirectory(dir=where) as folder:
            graph, db = open_graph(folder, memory), open_fts5(folder)

            def ours():
                adds.append(p50(one_node_adds(graph, docs, add_clock)))

            def theirs():
                rows.append(p50(fts5_rows(db, docs, 0, row_clock)))

            for side in ((ours, theirs) if r % 2 else (theirs, ours)):
                side()
            ratios.append(adds[-1] / rows[-1])
            hits = found(graph, len(docs))
            graph.close()
            db.close()
        print(f"  round {r + 1}: ADD p50 {adds[-1]:.3f} ms, fts5 row p50 {rows[-1]:.3f} ms, "
              f"ratio {ratios[-1]:.2f}x (search finds {hits} of {len(docs)})", flush=True)
    statements = rounds * len(docs)
    print(f"ADD of one node: {rounds} rounds of {len(docs)} statements, median p50 {statistics.median(adds):.3f} ms "
          f"(processor {add_clock.cpu * 1e3 / statements:.3f} ms, wall {add_clock.wall * 1e3 / statements:.3f} ms "
          f"a statement)")
    print(f"fts5 one synced commit a row: median p50 {statistics.median(rows):.3f} ms "
          f"(processor {row_clock.cpu * 1e3 / statements:.3f} ms, wall {row_clock.wall * 1e3 / statements:.3f} ms a row)")
    print(f"  ADD p50 / fts5 row p50: median of the rounds' ratios {statistics.median(ratios):.2f}x "
          f"(range {min(ratios):.2f}x to {max(ratios):.2f}x)")


def upsert_rounds(docs, chunks, memory, where):
    ours, theirs = Clock(), Clock()
    size = -(-len(docs) // chunks)
    with tempfile.TemporaryDirectory(dir=where) as folder:
        graph, db = open_graph(folder, memory), open_fts5(folder)
        for c, start in enumerate(range(0, len(docs), size)):
            chunk = docs[start:start + size]
            batch = [{"label": "Doc", "key": "i", "props": {"i": i, "body": t}} for i, t in enumerate(chunk, start)]

            def upsert():
                with ours:
                    graph.upsert_many(batch)

            def rows():
                fts5_rows(db, chunk, start, theirs)

            for side in ((upsert, rows) if c % 2 else (rows, upsert)):
                side()
        hits = found(graph, len(docs))
        graph.close()
        db.close()
    count = len(docs)
    print(f"upsert_many (a write per document): {count} documents in {chunks} calls, {ours.wall * 1e3 / count:.3f} ms "
          f"a document (processor {ours.cpu * 1e3 / count:.3f} ms; search finds {hits})")
    print(f"fts5 one synced commit a row, alternating with those calls: {theirs.wall * 1e3 / count:.3f} ms a row "
          f"(processor {theirs.cpu * 1e3 / count:.3f} ms)")
    print(f"  upsert_many / fts5 rows (wall a document): {ours.wall / theirs.wall:.2f}x")


def with_graph(label, body, memory, where):
    with tempfile.TemporaryDirectory(dir=where) as folder:
        graph = open_graph(folder, memory)
        clock = Clock()
        with clock:
            count = body(graph)
        hits = found(graph, count)
        graph.close()
    print(f"{label}: {count} documents, {clock.wall * 1e3 / count:.3f} ms a document "
          f"(processor {clock.cpu * 1e3 / count:.3f} ms; search finds {hits})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--docs", type=int, default=200, help="statements (and rows) a round")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--upsert", type=int, default=2000, help="documents written by upsert_many")
    parser.add_argument("--chunks", type=int, default=10, help="upsert_many calls (and FTS5 stretches)")
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--dir", default=None, help="folder for both sides' files (default: the temporary folder)")
    parser.add_argument("--memory", action="store_true", help="an in-memory database")
    args = parser.parse_args()
    where = args.dir or tempfile.gettempdir()
    print(f"files under {where} (device {os.stat(where).st_dev}) for both sides")
    docs = texts(args.docs, args.seed)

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

    add_rounds(docs, args.rounds, args.memory, where)
    upsert_rounds(texts(args.upsert, args.seed + 1), args.chunks, args.memory, where)
    with_graph("one transaction of all documents", one_transaction, args.memory, where)
    with_graph("a transaction per document", transaction_each, args.memory, where)


if __name__ == "__main__":
    main()
