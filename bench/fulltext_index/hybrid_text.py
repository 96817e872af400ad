"""Text-only Graph.search_hybrid from Python beside Xapian's Python binding, in one interpreter,
on the corpus and queries of fulltext-index-bench (the files it leaves in its work folder).

vetchdb: an in-memory graph of one Doc node per document (property "text") with a full-text
index over it; each query is search_hybrid(text=<the words>, k=10), which ranks the index's best
1000 and returns the fused ten as dicts. Xapian (the same tokens, BM25 as peers.py weights it):
the best ten with their stored ids, and the best 1000 as peers.py reads them. Latencies are
p50/p99 in microseconds after a warm-up pass, with the process CPU time of each loop beside its
wall time; both run on this one thread.

Run with Debian's interpreter (python3-xapian installs for it, bench/fulltext_index/setup.sh) and
PYTHONPATH naming a build's python/ folder:
  build-x/bench/fulltext_index/fulltext-index-bench 60000 10 200 /tmp/ftb
  PYTHONPATH=build-x/python /usr/bin/python3 bench/fulltext_index/hybrid_text.py /tmp/ftb
"""
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peers import LIMIT, WORD, pct  # noqa: E402  the peers' tokens and percentiles

import vetchdb  # noqa: E402

K = 10


def timed(queries, run):
    """Latencies in microseconds of run(q) for every query after a warm-up pass, and the loop's
    wall and CPU seconds."""
    for q in queries:
        run(q)
    latencies = []
    wall, cpu = time.perf_counter(), time.process_time()
    for q in queries:
        start = time.perf_counter()
        run(q)
        latencies.append((time.perf_counter() - start) * 1e6)
    return latencies, time.perf_counter() - wall, time.process_time() - cpu


def main():
    work = sys.argv[1]
    with open(os.path.join(work, "corpus.txt")) as f:
        docs = [line.rstrip("\n") for line in f]
    with open(os.path.join(work, "queries.txt")) as f:
        queries = [line.split() for line in f if line.strip()]

    graph = vetchdb.Graph.in_memory()
    tx = graph.begin_transaction()
    for d in docs:
        tx.add_node("Doc", {"text": d})
    tx.commit()
    graph.create_index("Doc", "text", "fulltext")

    import xapian

    path = os.path.join(work, "xapian-hybrid-text")
    shutil.rmtree(path, ignore_errors=True)
    db = xapian.WritableDatabase(path, xapian.DB_CREATE_OR_OVERWRITE)
    for i, d in enumerate(docs):
        doc = xapian.Document()
        doc.set_data(str(i))
        for pos, word in enumerate(WORD.findall(d), 1):
            doc.add_posting(word, pos)
        db.add_document(doc)
    db.commit()
    enquire = xapian.Enquire(db)
    enquire.set_weighting_scheme(xapian.BM25Weight(1.2, 0, 1, 0.75, 0))

    def xapian_best(limit):
        def run(q):
            enquire.set_query(xapian.Query(xapian.Query.OP_OR, q))
            return [m.document.get_data() for m in enquire.get_mset(0, limit)]
        return run

    figures = {
        "vetchdb search_hybrid k10": timed(queries, lambda q: graph.search_hybrid(text=" ".join(q), k=K)),
        "xapian best 10": timed(queries, xapian_best(K)),
        f"xapian best {LIMIT}": timed(queries, xapian_best(LIMIT)),
    }
    print(f"hybrid_text: {len(docs)} documents, {len(queries)} queries, one thread")
    print(f"{'search':28} {'p50 us':>10} {'p99 us':>10} {'wall s':>8} {'cpu s':>8}")
    for name, (latencies, wall, cpu) in figures.items():
        print(f"{name:28} {pct(latencies, 0.5):10.0f} {pct(latencies, 0.99):10.0f} {wall:8.3f} {cpu:8.3f}")
    ours = pct(figures["vetchdb search_hybrid k10"][0], 0.5)
    for name in ("xapian best 10", f"xapian best {LIMIT}"):
        print(f"search_hybrid p50 / {name} p50 = {ours / pct(figures[name][0], 0.5):.2f} (target <= 1.00)")
    db.close()
    shutil.rmtree(path, ignore_errors=True)
    graph.close()


if __name__ == "__main__":
    main()
