"""One-hop pattern rows and GROUP BY counts beside Kùzu on one seeded graph: same row multisets.

A seeded generator builds 2,000 Person nodes (name, age Int, city String) in random-length
KNOWS chains (w Int). vetchdb loads them through vtql-run (one ADD per chain); Kùzu loads the
same rows with COPY from CSV. Each query pair must give the same multiset of rows; the script
prints one line per query with the row count and both times, and exits 1 on any difference.

    bench/executor/run.sh [--nodes 2000] [--seed 7]

ADD writes one chain per statement, so the graph is a forest of chains (every node has at most
one KNOWS in and one out); parallel and cross-chain edges need a bulk loader.
"""
import argparse
import collections
import csv
import json
import os
import random
import subprocess
import sys
import tempfile
import time

import kuzu

CITIES = ["Oslo", "Rome", "Lima", "Pune", "Kyiv", "Baku"]

QUERIES = [
    ("one hop, edge filter",
     "FIND a.name, b.name, r.w FROM (a:Person)-[r:KNOWS]->(b:Person) WHERE r.w > 50",
     "MATCH (a:Person)-[r:KNOWS]->(b:Person) WHERE r.w > 50 RETURN a.name, b.name, r.w"),
    ("one hop, incoming arrow",
     "FIND a.name, b.name FROM (a:Person)<-[:KNOWS]-(b:Person) WHERE a.age < 30",
     "MATCH (a:Person)<-[:KNOWS]-(b:Person) WHERE a.age < 30 RETURN a.name, b.name"),
    ("one hop, target map",
     "FIND a.name, b.age FROM (a:Person)-[:KNOWS]->(b:Person {city: 'Oslo'})",
     "MATCH (a:Person)-[:KNOWS]->(b:Person {city: 'Oslo'}) RETURN a.name, b.age"),
    ("count by source city",
     "FIND a.city, count(r) FROM (a:Person)-[r:KNOWS]->(b) GROUP BY a.city",
     "MATCH (a:Person)-[r:KNOWS]->(b) RETURN a.city, count(r)"),
    ("count by source city, edge filter",
     "FIND a.city, count(r) FROM (a:Person)-[r:KNOWS]->(b) WHERE r.w > 50 GROUP BY a.city",
     "MATCH (a:Person)-[r:KNOWS]->(b) WHERE r.w > 50 RETURN a.city, count(r)"),
    ("count, min and max by city pair",
     "FIND a.city, b.city, count(r), min(r.w), max(b.age) FROM (a:Person)-[r:KNOWS]->(b:Person) GROUP BY a.city, b.city",
     "MATCH (a:Person)-[r:KNOWS]->(b:Person) RETURN a.city, b.city, count(r), min(r.w), max(b.age)"),
    ("filtered count",
     "FIND count(r) FROM (a:Person)-[r:KNOWS]->(b:Person) WHERE a.age > b.age",
     "MATCH (a:Person)-[r:KNOWS]->(b:Person) WHERE a.age > b.age RETURN count(r)"),
    ("count with HAVING",
     "FIND a.city, count(r) FROM (a:Person)-[r:KNOWS]->(b) GROUP BY a.city HAVING count(r) > 300",
     "MATCH (a:Person)-[r:KNOWS]->(b) WITH a.city AS c, count(r) AS n WHERE n > 300 RETURN c, n"),
    ("lookup without an index",
     "FIND n.age, n.city FROM (n:Person) WHERE n.name = 'p1777'",
     "MATCH (n:Person) WHERE n.name = 'p1777' RETURN n.age, n.city"),
    ("one hop from one node",
     "FIND b.name FROM (a:Person {name: 'p1414'})<-[:KNOWS]-(b)",
     "MATCH (a:Person {name: 'p1414'})<-[:KNOWS]-(b) RETURN b.name"),
    ("ORDER BY two keys LIMIT",
     "FIND n.name, n.age FROM (n:Person) ORDER BY n.age DESC, n.name LIMIT 25",
     "MATCH (n:Person) RETURN n.name, n.age ORDER BY n.age DESC, n.name LIMIT 25"),
    ("count per source, no type",
     "FIND a.age, count(b) FROM (a:Person)<-[]-(b) GROUP BY a.age",
     "MATCH (a:Person)<-[]-(b) RETURN a.age, count(b)"),
    ("count of filtered one-hop matches",
     "FIND count(r) FROM (a:Person)-[r:KNOWS]->(b) WHERE r.w > 50",
     "MATCH (a:Person)-[r:KNOWS]->(b) WHERE r.w > 50 RETURN count(r)"),
    ("count by source city, edge and end filters",
     "FIND a.city, count(r) FROM (a:Person)-[r:KNOWS]->(b) WHERE r.w > 50 AND b.age > 30 AND a.age <= 60 GROUP BY a.city",
     "MATCH (a:Person)-[r:KNOWS]->(b) WHERE r.w > 50 AND b.age > 30 AND a.age <= 60 RETURN a.city, count(r)"),
    ("count with a neighbour filter",
     "FIND count(*) FROM (a:Person)<-[:KNOWS]-(b:Person) WHERE b.city = 'Rome'",
     "MATCH (a:Person)<-[:KNOWS]-(b:Person) WHERE b.city = 'Rome' RETURN count(*)"),
    ("count of nodes",
     "FIND count(n) AS c FROM (n:Person)",
     "MATCH (n:Person) RETURN count(n)"),
]


def generate(seed, nodes):
    rng = random.Random(seed)
    people, chains, edges = [], [], []
    i = 0
    while i < nodes:
        length = min(rng.randint(2, 12), nodes - i)
        chain = list(range(i, i + length))
        for j in chain:
            people.append((j, f"p{j}", rng.randint(18, 80), rng.choice(CITIES)))
        weights = [rng.randint(1, 100) for _ in range(length - 1)]
        edges += [(chain[k], chain[k + 1], weights[k]) for k in range(length - 1)]
        chains.append((chain, weights))
        i += length
    return people, chains, edges


def run_vtql(binary, db, statements):
    proc = subprocess.run([binary, "--db", db, "--timing"], input="\n".join(statements) + "\n",
                          capture_output=True, text=True, check=True)
    return [json.loads(line) for line in proc.stdout.splitlines()]


def load_vetchdb(binary, db, people, chains):
    """Writes every chain with one ADD per chain through vtql-run; exits on a failed statement."""
    adds = []
    for chain, weights in chains:
        parts = []
        for k, j in enumerate(chain):
            _, name, age, city = people[j]
            if k > 0:
                parts.append(f"-[:KNOWS {{w: {weights[k - 1]}}}]->")
            parts.append(f"(n{k}:Person {{name: '{name}', age: {age}, city: '{city}'}})")
        adds.append("ADD " + "".join(parts))
    failed = [r for r in run_vtql(binary, db, adds) if "error" in r]
    if failed:
        sys.exit(f"load failed: {failed[0]}")


def load_kuzu(root, people, edges):
    """A Kùzu database under `root` loaded with COPY from CSV: (database, connection)."""
    with open(os.path.join(root, "people.csv"), "w", newline="") as f:
        csv.writer(f).writerows(people)
    with open(os.path.join(root, "knows.csv"), "w", newline="") as f:
        csv.writer(f).writerows(edges)
    return copy_kuzu(root)


def copy_kuzu(root, threads=0, buffer_pool_bytes=0, name="kuzu"):
    """A Kùzu database under `root` loaded with COPY from its people.csv (id, name, age, city)
    and knows.csv (source, target, w): (database, connection). `threads`: its most threads (0:
    Kùzu's default, every processor); `buffer_pool_bytes`: its buffer pool (0: Kùzu's default,
    most of the memory); `name`: its directory under `root`."""
    path = os.path.join(root, name)
    loaded = os.path.exists(path)  # a database an earlier run left (bench.py --workdir)
    kdb = kuzu.Database(path, max_num_threads=threads, buffer_pool_size=buffer_pool_bytes)
    conn = kuzu.Connection(kdb)
    if loaded:
        return kdb, conn
    conn.execute("CREATE NODE TABLE Person(id INT64, name STRING, age INT64, city STRING, PRIMARY KEY(id))")
    conn.execute("CREATE REL TABLE KNOWS(FROM Person TO Person, w INT64)")
    conn.execute(f"COPY Person FROM '{os.path.join(root, 'people.csv')}' (header=false)")
    conn.execute(f"COPY KNOWS FROM '{os.path.join(root, 'knows.csv')}' (header=false)")
    return kdb, conn


def kuzu_rows(conn, cypher):
    """The multiset of a Cypher query's rows and its time in ms."""
    start = time.perf_counter()
    result = conn.execute(cypher)
    rows = collections.Counter()
    while result.has_next():
        rows[tuple(result.get_next())] += 1
    return rows, (time.perf_counter() - start) * 1000


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--vtql-run", required=True)
    parser.add_argument("--nodes", type=int, default=2000)
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args()
    people, chains, edges = generate(args.seed, args.nodes)
    with tempfile.TemporaryDirectory() as root:
        db = os.path.join(root, "vetch")
        load_vetchdb(args.vtql_run, db, people, chains)
        answers = run_vtql(args.vtql_run, db, [q[1] for q in QUERIES])
        kdb, conn = load_kuzu(root, people, edges)

        differences = 0
        print(f"{args.nodes} nodes, {len(edges)} KNOWS edges, seed {args.seed}")
        for (title, _, cypher), answer in zip(QUERIES, answers):
            if "error" in answer:
                print(f"{title}: vetchdb error {answer['error']}")
                differences += 1
                continue
            ours = collections.Counter(tuple(row.get(c) for c in answer["columns"]) for row in answer["rows"])
            theirs, kuzu_ms = kuzu_rows(conn, cypher)
            same = ours == theirs
            differences += not same
            print(f"{title}: {sum(ours.values())} rows, {'same' if same else 'DIFFERENT'}; "
                  f"vetchdb {answer.get('ms', 0):.1f} ms, kuzu {kuzu_ms:.1f} ms")
            if not same:
                print("  only vetchdb:", list((ours - theirs).items())[:3])
                print("  only kuzu:   ", list((theirs - ours).items())[:3])
    sys.exit(1 if differences else 0)


if __name__ == "__main__":
    main()
