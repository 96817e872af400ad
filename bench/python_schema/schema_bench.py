"""Counting nodes, the planner statistics, the schema rebuild and building a full-text index from
Python, beside Kùzu (pip package `kuzu`) and SQLite's FTS5 (the sqlite3 module of Python) in the
same run on the same generated data.

Data:
  - --nodes nodes labelled Person with the properties id (int) and name (str), and --edges KNOWS
    edges between seeded random pairs of them; loaded into vetchdb with its BulkLoader and into
    Kùzu with COPY from CSV files (the loads are shown, not compared);
  - --docs texts of 8 to 40 words drawn from a Zipf-like distribution over 5,000 made-up words;
    loaded as Doc nodes (property text) into vetchdb with the BulkLoader.

Figures (seconds; the best of --repeat runs where a call can be repeated):
  - Graph.node_count() beside Kùzu's MATCH (n) RETURN count(*);
  - Graph.get_stats() on the first call after open (it builds the schema summary: a scan of every
    node and edge) and on a later call (the built summary), beside the same Kùzu count;
  - Graph.rebuild_schema() (a scan of every node and edge) beside the same Kùzu count;
  - Graph.create_index("Doc", "text", "fulltext") over the loaded documents beside building an
    FTS5 table of the same texts in a file database (CREATE VIRTUAL TABLE, INSERT of every text
    in one transaction, COMMIT).
Ratios are vetchdb time / peer time (below 1: vetchdb is faster). Run through
bench/python_schema/run.sh, or by hand with PYTHONPATH pointing at a build's python/ folder and
kuzu installed.
"""
import argparse
import csv
import os
import random
import sqlite3
import tempfile
import time

import vetchdb

try:
    import kuzu
except ImportError:  # the peer is optional when run by hand
    kuzu = None


def timed(fn):
    start = time.perf_counter()
    value = fn()
    return time.perf_counter() - start, value


def best(fn, repeat):
    runs = [timed(fn) for _ in range(repeat)]
    return min(seconds for seconds, _ in runs), runs[-1][1]


def make_texts(count, seed):
    rng = random.Random(seed)
    syllables = ["ka", "lo", "mi", "ra", "te", "su", "no", "vi", "de", "po", "la", "qui", "sa", "ber", "tan"]
    words = sorted({"".join(rng.choice(syllables) for _ in range(rng.randint(2, 4))) for _ in range(6000)})[:5000]
    weights = [1.0 / (rank + 1) for rank in range(len(words))]
    return [" ".join(rng.choices(words, weights, k=rng.randint(8, 40))) for _ in range(count)]


def row(name, vetch, peer):
    ratio = f"{vetch / peer:8.3g}x" if peer else "       -"
    peer_text = f"{peer:10.4f}" if peer is not None else "         -"
    print(f"{name:<44} {vetch:10.4f} {peer_text} {ratio}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--edges", type=int, default=100_000)
    parser.add_argument("--docs", type=int, default=100_000)
    parser.add_argument("--batch", type=int, default=10_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    rng = random.Random(7)
    pairs = [(rng.randrange(args.nodes), rng.randrange(args.nodes)) for _ in range(args.edges)]
    texts = make_texts(args.docs, 11)

    with tempfile.TemporaryDirectory() as folder:
        # ---- vetchdb: load, then the counts -------------------------------------------------
        path = os.path.join(folder, "vetch.db")
        graph = vetchdb.Graph.open(path)
        load_s, _ = timed(lambda: load_people(graph, args.nodes, pairs, args.batch))
        graph.close()
        graph = vetchdb.Graph.open(path)
        count_s, count = best(graph.node_count, args.repeat)
        assert count == args.nodes, count
        first_stats_s, stats = timed(graph.get_stats)
        assert stats["total_nodes"] == str(args.nodes) and stats["total_edges"] == str(args.edges), stats
        later_stats_s, _ = best(graph.get_stats, args.repeat)
        rebuild_s, _ = best(graph.rebuild_schema, args.repeat)
        graph.close()

        # ---- Kùzu: the same people, COPY from CSV, then count(*) ---------------------------------
        kuzu_load_s = kuzu_count_s = None
        if kuzu is not None:
            kuzu_load_s, connection = timed(lambda: kuzu_people(folder, args.nodes, pairs))
            kuzu_count_s, result = best(lambda: connection.execute("MATCH (n) RETURN count(*)").get_next()[0],
                                        args.repeat)
            assert result == args.nodes, result

        # ---- full text: vetchdb create_index beside an FTS5 table ----------------------------
        doc_path = os.path.join(folder, "docs.db")
        graph = vetchdb.Graph.open(doc_path)
        with graph.bulk_loader(args.batch) as loader:
            for i, text in enumerate(texts):
                loader.add_node("Doc", {"id": i, "text": text})
        fulltext_s, name = timed(lambda: graph.create_index("Doc", "text", "fulltext"))
        assert name == "Doc_text"
        graph.close()
        fts5_s, _ = timed(lambda: fts5_table(os.path.join(folder, "fts.sqlite"), texts))

    print(f"{args.nodes} nodes, {args.edges} edges; {args.docs} documents of {sum(map(len, texts)) // 2**20} MiB")
    print(f"{'figure (seconds)':<44} {'vetchdb':>10} {'peer':>10} {'ratio':>9}")
    row("load (BulkLoader / Kuzu COPY), not compared", load_s, kuzu_load_s)
    row("node_count / Kuzu count(*)", count_s, kuzu_count_s)
    row("get_stats, first after open / count(*)", first_stats_s, kuzu_count_s)
    row("get_stats, summary built / count(*)", later_stats_s, kuzu_count_s)
    row("rebuild_schema / count(*)", rebuild_s, kuzu_count_s)
    row("full-text create_index / FTS5 table build", fulltext_s, fts5_s)


def load_people(graph, n, pairs, batch):
    with graph.bulk_loader(batch) as loader:
        ids = [loader.add_node("Person", {"id": i, "name": f"p{i}"}) for i in range(n)]
        for a, b in pairs:
            loader.add_edge(ids[a], ids[b], "KNOWS")


def kuzu_people(folder, n, pairs):
    nodes_csv = os.path.join(folder, "people.csv")
    edges_csv = os.path.join(folder, "knows.csv")
    with open(nodes_csv, "w", newline="") as f:
        csv.writer(f).writerows((i, f"p{i}") for i in range(n))
    with open(edges_csv, "w", newline="") as f:
        csv.writer(f).writerows(pairs)
    database = kuzu.Database(os.path.join(folder, "kuzu.db"))
    connection = kuzu.Connection(database)
    connection.execute("CREATE NODE TABLE Person(id INT64, name STRING, PRIMARY KEY (id))")
    connection.execute("CREATE REL TABLE KNOWS(FROM Person TO Person)")
    connection.execute(f"COPY Person FROM '{nodes_csv}' (header=false)")
    connection.execute(f"COPY KNOWS FROM '{edges_csv}' (header=false)")
    return connection


def fts5_table(path, texts):
    connection = sqlite3.connect(path)
    connection.execute("CREATE VIRTUAL TABLE docs USING fts5(text)")
    with connection:
        connection.executemany("INSERT INTO docs(text) VALUES (?)", ((t,) for t in texts))
    connection.close()


if __name__ == "__main__":
    main()
