"""Nearest-neighbour and hybrid search from Python beside hnswlib, SQLite's FTS5 and a NumPy brute
force, in the same run on the same generated data.

Data:
  - --points random 128-d vectors (standard normal, seeded), stored as node embeddings of one model
    (BulkLoader nodes, then add_node_embedding per node; the load is shown, not compared);
  - --docs documents of 8 to 40 words drawn from a Zipf-like distribution over 5,000 made-up words,
    each with a 32-d vector; upserted through upsert_many with a full-text index on Doc.body.

Figures (seconds; ratios are vetchdb time / peer time, below 1: vetchdb is faster):
  - knn_nodes, one call: it builds the model's index (cosine, M 24, ef_construction 400) and
    searches it, beside hnswlib building an index with the same parameters (all threads) and
    answering the same query, each also in CPU seconds of the process (on a loaded machine the
    CPU ratio moves less than the wall one); recall@10 of both over --queries queries against
    NumPy's exact ranking (vetchdb's through the cached index of hybrid search's vector branch,
    ef 100);
  - hybrid search: --queries searches of text and vector (k 10) through Graph.search_hybrid
    beside SQLite FTS5's bm25 top 40 plus a NumPy brute-force top 40, fused the same way in
    Python (reciprocal-rank fusion, rrf_k 60).
--only knn or --only hybrid runs one section. Run through bench/python_vector/run.sh, or by hand
with PYTHONPATH pointing at a build's python/ folder and hnswlib installed.
"""
import argparse
import os
import random
import sqlite3
import tempfile
import time

import numpy as np

import vetchdb

try:
    import hnswlib
except ImportError:  # the peer is optional when run by hand
    hnswlib = None


def timed(fn):
    start = time.perf_counter()
    value = fn()
    return time.perf_counter() - start, value


def timed_cpu(fn):
    """Wall seconds, CPU seconds of the whole process (every thread), value. On a shared machine
    the CPU time moves less with the load than the wall time."""
    start, cpu = time.perf_counter(), time.process_time()
    value = fn()
    return time.perf_counter() - start, time.process_time() - cpu, value


def ratio(ours, theirs):
    return f"{ours / theirs:.2f}x" if theirs > 0 else "n/a"


def words(rng, vocabulary, weights):
    return " ".join(rng.choices(vocabulary, weights, k=rng.randint(8, 40)))


def knn_section(points, queries, ef):
    n, dim = points.shape
    print(f"== knn_nodes: {n} points, {dim}-d, {len(queries)} queries ==")
    graph = vetchdb.Graph.in_memory()
    load, ids = timed(lambda: load_points(graph, points))
    print(f"vetchdb load (bulk nodes + add_node_embedding): {load:.2f} s")
    ours, ours_cpu, hits = timed_cpu(lambda: graph.knn_nodes(queries[0].tolist(), 10, "bench", ef_search=ef))
    print(f"vetchdb knn_nodes (index build + one query): {ours:.2f} s ({ours_cpu:.1f} s CPU)")

    unit = points / np.linalg.norm(points, axis=1, keepdims=True)
    truth = [set(np.argsort(-(unit @ q))[:10].tolist()) for q in queries]
    index_of = {node: i for i, node in enumerate(ids)}
    cache, _ = timed(lambda: graph.search_hybrid(vector=queries[0].tolist(), model="bench", ef=ef))
    print(f"vetchdb cached index built by the first hybrid search: {cache:.2f} s")
    search, found = timed(lambda: [graph.search_hybrid(vector=q.tolist(), model="bench", ef=ef) for q in queries])
    recall = sum(len(truth[i] & {index_of[h["node_id"]] for h in hits}) for i, hits in enumerate(found))
    print(f"vetchdb cached index: {len(queries)} queries in {search:.3f} s, recall@10 {recall / (10 * len(queries)):.3f}")
    graph.close()

    if hnswlib is None:
        print("hnswlib not installed: peer figures skipped")
        return
    def build():
        index = hnswlib.Index(space="cosine", dim=dim)
        index.init_index(max_elements=n, M=24, ef_construction=400)
        index.add_items(points, np.arange(n))
        index.set_ef(ef)
        index.knn_query(queries[:1], k=10)
        return index
    theirs, theirs_cpu, index = timed_cpu(build)
    print(f"hnswlib build + one query: {theirs:.2f} s ({theirs_cpu:.1f} s CPU)  (vetchdb/hnswlib {ratio(ours, theirs)}, "
          f"CPU {ratio(ours_cpu, theirs_cpu)})")
    search_peer, (labels, _) = timed(lambda: index.knn_query(queries, k=10))
    recall = sum(len(truth[i] & set(row.tolist())) for i, row in enumerate(labels))
    print(f"hnswlib: {len(queries)} queries in {search_peer:.3f} s, recall@10 {recall / (10 * len(queries)):.3f}")


def load_points(graph, points):
    loader = graph.bulk_loader(batch_size=50_000)
    ids = [loader.add_node("V", {}) for _ in range(len(points))]
    loader.finish()
    for node, vector in zip(ids, points.tolist()):
        graph.add_node_embedding(node, vector, "bench")
    return ids


def rrf(rankings, k, rrf_k=60.0):
    scores = {}
    for ranking in rankings:
        for rank, item in enumerate(ranking):
            scores[item] = scores.get(item, 0.0) + 1.0 / (rrf_k + rank)
    return sorted(scores, key=lambda item: -scores[item])[:k]


def hybrid_section(docs, queries, seed):
    rng = random.Random(seed)
    vocabulary = [f"w{i}" for i in range(5000)]
    weights = [1.0 / (i + 1) for i in range(5000)]
    texts = [words(rng, vocabulary, weights) for _ in range(docs)]
    vectors = np.random.default_rng(seed).standard_normal((docs, 32)).astype(np.float32)
    query_texts = [" ".join(rng.choices(vocabulary[:500], k=2)) for _ in range(queries)]
    query_vectors = np.random.default_rng(seed + 1).standard_normal((queries, 32)).astype(np.float32)
    print(f"== hybrid search: {docs} documents, {queries} queries (text + vector, k 10) ==")

    graph = vetchdb.Graph.in_memory()
    graph.create_index("Doc", "body", "fulltext")
    requests = [{"label": "Doc", "key": "i", "props": {"i": i, "body": text}, "vector": vectors[i].tolist(),
                 "model": "bench"} for i, text in enumerate(texts)]
    load, _ = timed(lambda: graph.upsert_many(requests))
    print(f"vetchdb upsert_many: {load:.2f} s")
    graph.search_hybrid(text=query_texts[0], vector=query_vectors[0].tolist(), model="bench")  # builds the index
    ours, _ = timed(lambda: [graph.search_hybrid(text=t, vector=v.tolist(), model="bench")
                             for t, v in zip(query_texts, query_vectors)])
    print(f"vetchdb search_hybrid: {ours:.3f} s ({ours / queries * 1e3:.2f} ms a query)")
    graph.close()

    with tempfile.TemporaryDirectory() as folder:
        db = sqlite3.connect(os.path.join(folder, "fts.db"))
        db.execute("CREATE VIRTUAL TABLE docs USING fts5(body)")
        db.executemany("INSERT INTO docs(rowid, body) VALUES (?, ?)", enumerate(texts))
        db.commit()
        unit = vectors / np.linalg.norm(vectors, axis=1, keepdims=True)

        def peer(text, vector):
            rows = db.execute("SELECT rowid FROM docs WHERE docs MATCH ? ORDER BY bm25(docs) LIMIT 40",
                              (" OR ".join(text.split()),)).fetchall()
            nearest = np.argsort(-(unit @ (vector / np.linalg.norm(vector))))[:40]
            return rrf([[r[0] for r in rows], nearest.tolist()], 10)
        theirs, _ = timed(lambda: [peer(t, v) for t, v in zip(query_texts, query_vectors)])
        db.close()
    print(f"FTS5 + NumPy brute force, fused in Python: {theirs:.3f} s ({theirs / queries * 1e3:.2f} ms a query)"
          f"  (vetchdb/peer {ratio(ours, theirs)})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--points", type=int, default=100_000)
    parser.add_argument("--docs", type=int, default=20_000)
    parser.add_argument("--queries", type=int, default=200)
    parser.add_argument("--ef", type=int, default=100)
    parser.add_argument("--seed", type=int, default=42)
    parser.add_argument("--only", choices=["knn", "hybrid"], help="run one section")
    args = parser.parse_args()
    rng = np.random.default_rng(args.seed)
    points = rng.standard_normal((args.points, 128)).astype(np.float32)
    queries = rng.standard_normal((args.queries, 128)).astype(np.float32)
    if args.only != "hybrid":
        knn_section(points, queries, args.ef)
    if args.only != "knn":
        hybrid_section(args.docs, args.queries, args.seed)


if __name__ == "__main__":
    main()
