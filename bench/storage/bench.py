"""Graph storage benchmark: this storage layer beside Kùzu on the same generated graph.

Generates a seeded random graph (--nodes nodes, --edges directed edges, self-loops and repeated
pairs allowed), hands it to the C++ binary `storage-graph-bench` (write sets of 1, 100 and
10,000 operations, bulk batches, 1-hop reads) and loads the same graph into Kùzu: bulk COPY
from CSV, and single-row CREATE statements (one auto-committed statement per node or edge, over
the first --create-nodes nodes and --create-edges edges when those are set), then 1-hop reads
with a parameterised MATCH. Prints every figure and the ratios ours / Kùzu (above 1: ours is
faster). Kùzu's single-row statements take milliseconds each, hence the default caps (0: no cap).

Usage: bench.py --binary PATH [--nodes 100000] [--edges 500000] [--reads 20000]
                [--create-nodes 5000] [--create-edges 5000] [--modes ws1,ws100,ws10000,bulk]
"""

import argparse
import os
import random
import shutil
import struct
import subprocess
import tempfile
import time

import kuzu


def make_graph(n, m, seed):
    rng = random.Random(seed)
    return [(rng.randrange(n), rng.randrange(n)) for _ in range(m)]


def run_ours(binary, path, modes, reads):
    out = subprocess.run([binary, path, "--modes", modes, "--reads", str(reads)], check=True,
                         capture_output=True, text=True).stdout
    figures = {}
    for line in out.splitlines():
        name, value = line.split()
        figures[name] = float(value)
    return figures


def kuzu_db(workdir, name):
    path = os.path.join(workdir, name)
    db = kuzu.Database(path)
    conn = kuzu.Connection(db)
    conn.execute("CREATE NODE TABLE Item(id INT64, grp STRING, PRIMARY KEY(id))")
    conn.execute("CREATE REL TABLE LINK(FROM Item TO Item)")
    return db, conn


def run_kuzu(workdir, n, edges, reads, create_nodes, create_edges):
    figures = {}
    nodes_csv = os.path.join(workdir, "nodes.csv")
    edges_csv = os.path.join(workdir, "edges.csv")
    with open(nodes_csv, "w") as f:
        f.writelines(f"{i},g{i % 100}\n" for i in range(n))
    with open(edges_csv, "w") as f:
        f.writelines(f"{a},{b}\n" for a, b in edges)

    db, conn = kuzu_db(workdir, "copy")
    t = time.perf_counter()
    conn.execute(f"COPY Item FROM '{nodes_csv}' (header=false)")
    figures["copy_nodes_per_s"] = n / (time.perf_counter() - t)
    t = time.perf_counter()
    conn.execute(f"COPY LINK FROM '{edges_csv}' (header=false)")
    figures["copy_edges_per_s"] = len(edges) / (time.perf_counter() - t)

    rng = random.Random(7)
    read = "MATCH (a:Item {id: $id})-[:LINK]->(b:Item) RETURN b.id"
    t = time.perf_counter()
    found = 0
    for _ in range(reads):
        result = conn.execute(read, {"id": rng.randrange(n)})
        while result.has_next():
            result.get_next()
            found += 1
    elapsed = time.perf_counter() - t
    figures["one_hop_reads_per_s"] = reads / elapsed
    figures["one_hop_edges_per_s"] = found / elapsed
    del conn, db

    cn = min(n, create_nodes) if create_nodes else n
    # Only edges between created nodes can be created.
    ce = [e for e in edges if e[0] < cn and e[1] < cn]
    if create_edges:
        ce = ce[:create_edges]
    db, conn = kuzu_db(workdir, "create")
    put_node = "CREATE (:Item {id: $id, grp: $grp})"
    t = time.perf_counter()
    for i in range(cn):
        conn.execute(put_node, {"id": i, "grp": f"g{i % 100}"})
    figures["create_nodes_per_s"] = cn / (time.perf_counter() - t)
    put_edge = "MATCH (a:Item {id: $a}), (b:Item {id: $b}) CREATE (a)-[:LINK]->(b)"
    t = time.perf_counter()
    for a, b in ce:
        conn.execute(put_edge, {"a": a, "b": b})
    figures["create_edges_per_s"] = len(ce) / (time.perf_counter() - t)
    figures["create_nodes"] = cn
    figures["create_edges"] = len(ce)
    return figures


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--binary", required=True)
    p.add_argument("--nodes", type=int, default=100_000)
    p.add_argument("--edges", type=int, default=500_000)
    p.add_argument("--reads", type=int, default=20_000)
    p.add_argument("--create-nodes", type=int, default=5_000)
    p.add_argument("--create-edges", type=int, default=5_000)
    p.add_argument("--modes", default="ws1,ws100,ws10000,bulk")
    args = p.parse_args()

    edges = make_graph(args.nodes, args.edges, 20)
    workdir = tempfile.mkdtemp(prefix="vetch-storage-bench-")
    try:
        path = os.path.join(workdir, "graph.bin")
        with open(path, "wb") as f:
            f.write(struct.pack("<QQ", args.nodes, len(edges)))
            f.write(b"".join(struct.pack("<II", a, b) for a, b in edges))
        ours = run_ours(args.binary, path, args.modes, args.reads)
        theirs = run_kuzu(workdir, args.nodes, edges, args.reads, args.create_nodes, args.create_edges)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    print(f"graph: {args.nodes} nodes, {len(edges)} edges; Kùzu {kuzu.__version__}")
    print(f"{'vetchdb':<34}{'per second':>14}")
    for name, value in ours.items():
        if name not in ("nodes", "edges"):
            print(f"  {name:<32}{value:>14,.0f}")
    print(f"{'Kùzu':<34}{'per second':>14}")
    for name, value in theirs.items():
        if name.endswith("_per_s"):
            print(f"  {name:<32}{value:>14,.0f}")
    print(f"  (single-row CREATE over {theirs['create_nodes']:,.0f} nodes and {theirs['create_edges']:,.0f} edges)")
    print("ratios (vetchdb / Kùzu; above 1: vetchdb is faster)")
    pairs = [("bulk_nodes_per_s", "copy_nodes_per_s"), ("bulk_edges_per_s", "copy_edges_per_s"),
             ("ws1_nodes_per_s", "create_nodes_per_s"), ("ws1_edges_per_s", "create_edges_per_s"),
             ("ws100_nodes_per_s", "create_nodes_per_s"), ("ws100_edges_per_s", "create_edges_per_s"),
             ("ws10000_nodes_per_s", "copy_nodes_per_s"), ("ws10000_edges_per_s", "copy_edges_per_s"),
             ("one_hop_reads_per_s", "one_hop_reads_per_s"), ("one_hop_edges_per_s", "one_hop_edges_per_s")]
    for a, b in pairs:
        if a in ours and b in theirs and theirs[b] > 0:
            print(f"  {a} / Kùzu {b:<24}{ours[a] / theirs[b]:>8.2f}")


if __name__ == "__main__":
    main()
