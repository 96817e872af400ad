"""Search latency through a stream of one-node commits: a database on disk with a full-text
index takes one ADD per node (one commit each); after 100, 1,000 and N commits the p50 of a
fixed set of searches (best 100) is printed with the count of segments, then the database is
reopened (the open rebuilds the index in bulk: few, large segments) and measured again, so the
ratio shows what the small segments and the background merges leave of the search cost.

  PYTHONPATH=build/python python3 bench/fulltext_index/commit_stream.py 10000
"""
import os
import random
import sys
import tempfile
import time

import vetchdb
n = int(sys.argv[1])
rng = random.Random(5)
vocab = [f"w{i}" for i in range(3000)]
queries = ["common", "w1 w2", "w100", "w2500 w7", "w42 w43 w44"]
def search_p50(g):
    for q in queries: g.search_hybrid(text=q, k=100, text_index="Doc_body")
    t = []
    for _ in range(20):
        for q in queries:
            s = time.perf_counter(); g.search_hybrid(text=q, k=100, text_index="Doc_body"); t.append(time.perf_counter() - s)
    t.sort(); return t[len(t)//2] * 1e3
with tempfile.TemporaryDirectory() as d:
    g = vetchdb.Graph.open(d + "/db")
    g.create_index("Doc", "body", "fulltext")
    start = time.perf_counter()
    for i in range(n):
        body = " ".join(["common"] + rng.choices(vocab, k=rng.randint(5, 30)))
        g.execute_vtql(f"ADD (d:Doc {{i: {i}, body: '{body}'}})")
        if i + 1 in (100, 1000, n):
            segs = len([f for f in os.listdir(d + "/db/indexes/fulltext_Doc_body") if f.endswith(".idx")])
            print(f"after {i+1} one-node commits: search p50 {search_p50(g):.3f} ms, {segs} segment files (.idx), {time.perf_counter()-start:.0f} s", flush=True)
    g.close()
    g = vetchdb.Graph.open(d + "/db")
    segs = len([f for f in os.listdir(d + "/db/indexes/fulltext_Doc_body") if f.endswith(".idx")])
    print(f"reopened (index rebuilt in bulk): search p50 {search_p50(g):.3f} ms, {segs} segment files", flush=True)
    g.close()
