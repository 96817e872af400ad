"""FIND beside Cypher on one generated Person graph: median of 5 runs each and the ratio.

A seeded generator writes people.csv (id, name, age, city) and knows.csv (source, target, w)
with `--edges-per-node` random KNOWS edges per node; executor-bench loads them into vetchdb and
times the VTQL texts, Kùzu loads them with COPY and runs the Cypher texts. Ratio = vetchdb ÷ Kùzu.
"""
import argparse
import csv
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare_kuzu import copy_kuzu  # noqa: E402

CITIES = ["Oslo", "Rome", "Lima", "Pune", "Kyiv", "Baku", "Cork", "Graz"]

# (title, VTQL, Cypher); "CREATE INDEX" lines are set-up for the queries after them.
QUERIES = [
    ("lookup, no index", "FIND n.age FROM (n:Person) WHERE n.name = 'p777'",
     "MATCH (n:Person) WHERE n.name = 'p777' RETURN n.age"),
    ("age > 50 LIMIT 10", "FIND n.name FROM (n:Person) WHERE n.age > 50 LIMIT 10",
     "MATCH (n:Person) WHERE n.age > 50 RETURN n.name LIMIT 10"),
    ("ORDER BY age DESC LIMIT 10", "FIND n.name, n.age FROM (n:Person) ORDER BY n.age DESC LIMIT 10",
     "MATCH (n:Person) RETURN n.name, n.age ORDER BY n.age DESC LIMIT 10"),
    ("one hop from one node", "FIND b.name FROM (a:Person {name: 'p777'})-[:KNOWS]->(b)",
     "MATCH (a:Person {name: 'p777'})-[:KNOWS]->(b) RETURN b.name"),
    ("count of filtered one-hop matches", "FIND count(r) FROM (a:Person)-[r:KNOWS]->(b) WHERE r.w > 50",
     "MATCH (a:Person)-[r:KNOWS]->(b) WHERE r.w > 50 RETURN count(r)"),
    ("count, edge and neighbour filtered", "FIND count(r) FROM (a:Person)-[r:KNOWS]->(b) WHERE r.w > 50 AND b.age > 30",
     "MATCH (a:Person)-[r:KNOWS]->(b) WHERE r.w > 50 AND b.age > 30 RETURN count(r)"),
    ("count by city", "FIND n.city, count(n) FROM (n:Person) GROUP BY n.city",
     "MATCH (n:Person) RETURN n.city, count(n)"),
    ("KNOWS per source city", "FIND a.city, count(r) FROM (a:Person)-[r:KNOWS]->(b) GROUP BY a.city",
     "MATCH (a:Person)-[r:KNOWS]->(b) RETURN a.city, count(r)"),
    (None, "CREATE INDEX ON Person(name) TYPE hash", None),
    ("lookup, index (Kùzu: primary key)", "FIND n.age FROM (n:Person) WHERE n.name = 'p777'",
     "MATCH (n:Person {id: 777}) RETURN n.age"),
]


def generate(root, nodes, per_node, seed):
    rng = random.Random(seed)
    with open(os.path.join(root, "people.csv"), "w", newline="") as f:
        w = csv.writer(f)
        for i in range(nodes):
            w.writerow((i, f"p{i}", rng.randint(18, 80), rng.choice(CITIES)))
    with open(os.path.join(root, "knows.csv"), "w", newline="") as f:
        w = csv.writer(f)
        for i in range(nodes):
            for _ in range(per_node):
                w.writerow((i, rng.randrange(nodes), rng.randint(1, 100)))


def kuzu_times(root, repeat):
    db, conn = copy_kuzu(root)
    out = []
    for title, _, cypher in QUERIES:
        if title is None:
            continue
        times, rows = [], 0
        for _ in range(repeat):
            start = time.perf_counter()
            result = conn.execute(cypher)
            rows = 0
            while result.has_next():
                result.get_next()
                rows += 1
            times.append((time.perf_counter() - start) * 1000)
        out.append((statistics.median(times), rows))
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--sizes", default="10000,100000")
    parser.add_argument("--slow", action="store_true",
                        help="also 1,000,000 nodes (10M edges: about 6 minutes and 6 GB here)")
    parser.add_argument("--edges-per-node", type=int, default=10)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--seed", type=int, default=3)
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    if args.slow and 1000000 not in sizes:
        sizes.append(1000000)
    for size in sizes:
        with tempfile.TemporaryDirectory() as root:
            generate(root, size, args.edges_per_node, args.seed)
            with open(os.path.join(root, "queries.txt"), "w") as f:
                f.write("\n".join(q[1] for q in QUERIES) + "\n")
            proc = subprocess.run([args.binary, os.path.join(root, "people.csv"), os.path.join(root, "knows.csv"),
                                   os.path.join(root, "queries.txt"), str(args.repeat)],
                                  capture_output=True, text=True, check=True)
            ours = [line.split("\t") for line in proc.stdout.splitlines()]
            theirs = kuzu_times(root, args.repeat)
            print(f"{size} Person nodes, {size * args.edges_per_node} KNOWS edges, median of {args.repeat}")
            titles = [q[0] for q in QUERIES if q[0] is not None]
            for title, (ms, rows, _), (kms, krows) in zip(titles, ours, theirs):
                print(f"  {title:36s} vetchdb {float(ms):9.2f} ms ({rows} rows)  kuzu {kms:8.2f} ms ({krows} rows)"
                      f"  ratio {float(ms) / kms:7.2f}x")


if __name__ == "__main__":
    main()
