#!/usr/bin/env python3
"""The peers of fulltext-index-bench: SQLite FTS5 and Xapian on the bench's documents and queries.

Usage: peers.py CORPUS QUERIES WORKDIR COMMITS
       peers.py --commit-round CORPUS WORKDIR COMMITS FIRST   (one round of FTS5 commits, its p50)

CORPUS holds one document per line (lower-case ASCII words); QUERIES one query per line (words
joined by OR). Both peers index the same tokens (the runs of letters), store the document's
number, fsync at each commit, and read the stored number of every hit of a search at limit 1000.
Prints "<peer>.<figure> <value>" lines: bulk build seconds, one-document commit latencies and
search latencies in microseconds (p50, p99).
"""
import os
import re
import shutil
import sqlite3
import sys
import time

WORD = re.compile(r"[a-z0-9]+")
LIMIT = 1000


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]


def report(peer, build_s, commits_us, searches_us, hits):
    print(f"{peer}.build_s {build_s:.3f}")
    print(f"{peer}.commit_p50_us {pct(commits_us, 0.5):.0f}")
    print(f"{peer}.commit_p99_us {pct(commits_us, 0.99):.0f}")
    print(f"{peer}.search_p50_us {pct(searches_us, 0.5):.0f}")
    print(f"{peer}.search_p99_us {pct(searches_us, 0.99):.0f}")
    print(f"{peer}.hits {hits}")


def fts5(docs, queries, workdir, commits):
    path = os.path.join(workdir, "fts5.db")
    for suffix in ("", "-journal", "-wal"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA synchronous=FULL")
    db.execute("CREATE VIRTUAL TABLE t USING fts5(id UNINDEXED, content)")
    start = time.perf_counter()
    db.execute("BEGIN")
    db.executemany("INSERT INTO t(id, content) VALUES (?, ?)", ((i, d) for i, d in enumerate(docs)))
    db.execute("COMMIT")
    build = time.perf_counter() - start

    latencies = []
    for k in range(commits):
        start = time.perf_counter()
        db.execute("BEGIN")
        db.execute("INSERT INTO t(id, content) VALUES (?, ?)", (len(docs) + k, docs[k % len(docs)]))
        db.execute("COMMIT")
        latencies.append((time.perf_counter() - start) * 1e6)

    searches, hits = [], 0
    sql = "SELECT id FROM t WHERE t MATCH ? ORDER BY rank LIMIT ?"
    for q in queries:  # warm-up
        db.execute(sql, (" OR ".join(q), LIMIT)).fetchall()
    for q in queries:
        start = time.perf_counter()
        rows = db.execute(sql, (" OR ".join(q), LIMIT)).fetchall()
        searches.append((time.perf_counter() - start) * 1e6)
        hits += len(rows)
    db.close()
    report("fts5", build, latencies, searches, hits)


def xapian_peer(docs, queries, workdir, commits):
    import xapian

    path = os.path.join(workdir, "xapian")
    shutil.rmtree(path, ignore_errors=True)
    db = xapian.WritableDatabase(path, xapian.DB_CREATE_OR_OVERWRITE)

    def document(number, text):
        doc = xapian.Document()
        doc.set_data(str(number))
        for pos, word in enumerate(WORD.findall(text), 1):
            doc.add_posting(word, pos)
        return doc

    start = time.perf_counter()
    for i, d in enumerate(docs):
        db.add_document(document(i, d))
    db.commit()
    build = time.perf_counter() - start

    latencies = []
    for k in range(commits):
        start = time.perf_counter()
        db.add_document(document(len(docs) + k, docs[k % len(docs)]))
        db.commit()
        latencies.append((time.perf_counter() - start) * 1e6)

    enquire = xapian.Enquire(db)
    enquire.set_weighting_scheme(xapian.BM25Weight(1.2, 0, 1, 0.75, 0))

    def run(q):
        enquire.set_query(xapian.Query(xapian.Query.OP_OR, q))
        return [m.document.get_data() for m in enquire.get_mset(0, LIMIT)]

    for q in queries:  # warm-up
        run(q)
    searches, hits = [], 0
    for q in queries:
        start = time.perf_counter()
        found = run(q)
        searches.append((time.perf_counter() - start) * 1e6)
        hits += len(found)
    db.close()
    report("xapian", build, latencies, searches, hits)


def fts5_commit_round(corpus, workdir, commits, first):
    """One round of `commits` one-row synced commits into the FTS5 file of the work folder (made
    when missing), rows from `first` on; prints the round's p50."""
    with open(corpus) as f:
        docs = [line.rstrip("\n") for line in f]
    db = sqlite3.connect(os.path.join(workdir, "fts5-rounds.db"), isolation_level=None)
    db.execute("PRAGMA synchronous=FULL")
    db.execute("CREATE VIRTUAL TABLE IF NOT EXISTS t USING fts5(id UNINDEXED, content)")
    latencies = []
    for k in range(first, first + commits):
        start = time.perf_counter()
        db.execute("BEGIN")
        db.execute("INSERT INTO t(id, content) VALUES (?, ?)", (k, docs[k % len(docs)]))
        db.execute("COMMIT")
        latencies.append((time.perf_counter() - start) * 1e6)
    db.close()
    print(f"fts5.round_commit_p50_us {pct(latencies, 0.5):.0f}")


def main():
    if sys.argv[1] == "--commit-round":
        fts5_commit_round(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
        return
    corpus, query_file, workdir, commits = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    with open(corpus) as f:
        docs = [line.rstrip("\n") for line in f]
    with open(query_file) as f:
        queries = [line.split() for line in f if line.strip()]
    fts5(docs, queries, workdir, commits)
    try:
        xapian_peer(docs, queries, workdir, commits)
    except ImportError:
        print("xapian.missing 1")


if __name__ == "__main__":
    main()
