"""Search latency through a stream of one-node commits: a database on disk with a full-text
index takes one ADD per node (one commit each); after 100, 1,000 and N commits the p50 of a
fixed set of searches (best 100) is printed with the count of segments in the index's meta.json
before and after the searches (every commit reloads the searcher; merges that end meanwhile are
seen after the meta.json watcher's next poll). Then the database is reopened (the open rebuilds
the index in bulk), the index is left to merge (until it has one segment, or its count held for
3 s) and measured again, so the ratio shows what the small segments and the background merges
leave of the search cost against a freshly merged index.

Since the count at one moment depends on which background merges have ended, the count after
every commit of each stretch is printed too (p50, p90 and most). The commit stream's own cost
is printed beside it: p50 and mean of the stretch's ADD statements, its wall and processor time
(the processor time counts the background merges too). --runs repeats the whole stream in a
fresh database; the last line gives the median ratio and the range over the runs.

  PYTHONPATH=build/python python3 bench/fulltext_index/commit_stream.py 10000 --runs 3
"""
import argparse
import json
import os
import random
import statistics
import tempfile
import time

import vetchdb

WATCHER_POLL = 0.5  # seconds between the engine's looks at meta.json

VOCABULARY = [f"w{i}" for i in range(3000)]
QUERIES = ["common", "w1 w2", "w100", "w2500 w7", "w42 w43 w44"]
INDEX_DIR = "indexes/fulltext_Doc_body"


def search_p50(graph):
    for q in QUERIES:
        graph.search_hybrid(text=q, k=100, text_index="Doc_body")
    times = []
    for _ in range(20):
        for q in QUERIES:
            start = time.perf_counter()
            graph.search_hybrid(text=q, k=100, text_index="Doc_body")
            times.append(time.perf_counter() - start)
    return statistics.median(times) * 1e3


def quantile(values, q):
    return sorted(values)[int(q * (len(values) - 1))]


def segment_count(db):
    """Segments of the index as its folder last saw them: the index writes its files behind
    (about a second late), so this lags the searcher a little; 0 before the first flush."""
    try:
        with open(os.path.join(db, INDEX_DIR, "meta.json")) as f:
            return len(json.load(f)["segments"])
    except FileNotFoundError:
        return 0


def settle(db):
    count, since = segment_count(db), time.monotonic()
    while count > 1 and time.monotonic() - since < 3:
        time.sleep(0.05)
        if (now := segment_count(db)) != count:
            count, since = now, time.monotonic()
    time.sleep(2 * WATCHER_POLL)


def run(n, seed):
    rng = random.Random(seed)
    checkpoints = sorted({c for c in (100, 1000, n) if c <= n})
    with tempfile.TemporaryDirectory() as folder:
        db = os.path.join(folder, "db")
        graph = vetchdb.Graph.open(db)
        graph.create_index("Doc", "body", "fulltext")
        add_times, counts = [], []
        wall, cpu = time.perf_counter(), time.process_time()
        stream_p50 = None
        for i in range(n):
            body = " ".join(["common"] + rng.choices(VOCABULARY, k=rng.randint(5, 30)))
            start = time.perf_counter()
            graph.execute_vtql(f"ADD (d:Doc {{i: {i}, body: '{body}'}})")
            add_times.append(time.perf_counter() - start)
            counts.append(segment_count(db))
            if i + 1 in checkpoints:
                stretch_wall, stretch_cpu = time.perf_counter() - wall, time.process_time() - cpu
                segments = segment_count(db)
                stream_p50 = search_p50(graph)
                print(f"  after {i + 1:>6} one-node commits: search p50 {stream_p50:.3f} ms over "
                      f"{segments}-{segment_count(db)} segments (after each commit p50 {quantile(counts, 0.5)}, "
                      f"p90 {quantile(counts, 0.9)}, most {max(counts)}); ADD p50 {statistics.median(add_times) * 1e3:.2f} ms, "
                      f"mean {statistics.fmean(add_times) * 1e3:.2f} ms "
                      f"(stretch: wall {stretch_wall:.1f} s, processor {stretch_cpu:.1f} s)", flush=True)
                add_times, counts = [], []
                wall, cpu = time.perf_counter(), time.process_time()
        found = len(graph.search_hybrid(text="common", k=100, text_index="Doc_body"))
        graph.close()
        graph = vetchdb.Graph.open(db)
        settle(db)
        fresh_p50 = search_p50(graph)
        print(f"  reopened (index rebuilt in bulk): search p50 {fresh_p50:.3f} ms over {segment_count(db)} "
              f"segments; ratio {stream_p50 / fresh_p50:.2f}x", flush=True)
        graph.close()
        assert found == min(n, 100)
        return stream_p50 / fresh_p50


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("commits", type=int, nargs="?", default=10000)
    parser.add_argument("--runs", type=int, default=1)
    args = parser.parse_args()
    print(f"load average {os.getloadavg()[0]:.1f}", flush=True)
    ratios = []
    for r in range(args.runs):
        print(f"run {r + 1}:", flush=True)
        ratios.append(run(args.commits, 5 + r))
    print(f"search p50 after {args.commits} one-node commits / freshly rebuilt: median "
          f"{statistics.median(ratios):.2f}x over {args.runs} runs ({min(ratios):.2f}-{max(ratios):.2f}x); "
          f"load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
