"""Writing a graph from Python and looking one node up, beside Kùzu (pip package `kuzu`) in the same
run on the same generated data.

Data: --nodes nodes labelled Item with the properties key (int) and grp (str), and --edges LINK
edges between seeded random pairs of them.

Figures (seconds, and items per second where it helps):
  - vetchdb BulkLoader (batch --batch) from Python objects: add_node for every node, add_edge for
    every edge, finish(); --also-batches loads the same rows again into fresh databases at each of
    those batch sizes (0: one batch of each kind) and shows each beside the same COPY, with the
    time its add_node calls took (with the node batches that fell due in them) apart;
  - vetchdb one Transaction: add_node and add_edge for everything, then one commit (the commit,
    after the staging, is also shown on its own);
  - Kùzu bulk load: COPY of the nodes and of the edges from CSV files (writing the CSV files is
    timed apart and shown on its own line);
  - point lookup: Graph.execute_vtql("FIND n.grp FROM (n:Item) WHERE n.key = K") beside Kùzu's
    execute("MATCH (n:Item {key: $key}) RETURN n.grp"), --lookups random keys each, per lookup;
    first without an index (a label scan), then after Graph.create_index("Item", "key") (a hash
    index; the executor takes its index road for this `WHERE var.prop = literal` shape only; the
    property is named key because n.id is the node's own id in VTQL). The indexed figure is the
    one comparable to Kùzu, whose lookup goes through the hash index of its primary key; the
    time to build the index over the loaded graph is shown on its own line.
Both sides get the same processors: the process is bound to --threads of them (os.sched_setaffinity,
which is also what sizes vetchdb's apply threads) and Kùzu is opened with max_num_threads and its
connection set to that many threads. The loads also show the processor time of the whole process over the load (every thread, the
library's and Kùzu's own included): on a machine shared with other work it moves far less than the
wall time. Ratios are vetchdb time / Kùzu time (below 1: vetchdb is faster). Run through bench/python/run.sh,
or by hand with PYTHONPATH pointing at a build's python/ folder and kuzu installed.
"""
import argparse
import os
import random
import tempfile
import time
from typing import NamedTuple

import vetchdb

try:
    import kuzu
except ImportError:  # the peer is optional when run by hand
    kuzu = None


def make_edges(n, m, seed):
    rng = random.Random(seed)
    return [(rng.randrange(n), rng.randrange(n)) for _ in range(m)]


class Timing(NamedTuple):
    wall: float  # seconds
    cpu: float  # seconds of processor time of the whole process


def timed(fn):
    start, start_cpu = time.perf_counter(), time.process_time()
    value = fn()
    return Timing(time.perf_counter() - start, time.process_time() - start_cpu), value


def vetch_bulk(path, n, edges, batch):
    """(graph, whole load, its nodes alone: the add_node calls and the batches they wrote)"""
    graph = vetchdb.Graph.open(path)
    nodes = []

    def load():
        loader = graph.bulk_loader(batch)
        nodes_timing, ids = timed(lambda: [loader.add_node("Item", {"key": i, "grp": f"g{i % 100}"}) for i in range(n)])
        nodes.append(nodes_timing)
        for a, b in edges:
            loader.add_edge(ids[a], ids[b], "LINK")
        return loader.finish()

    timing, stats = timed(load)
    assert stats["nodes"] == n and stats["edges"] == len(edges), stats
    return graph, timing, nodes[0]


def vetch_transaction(path, n, edges):
    """(whole load, commit alone)"""
    graph = vetchdb.Graph.open(path)
    commit = []

    def load():
        tx = graph.begin_transaction()
        ids = [tx.add_node("Item", {"key": i, "grp": f"g{i % 100}"}) for i in range(n)]
        for a, b in edges:
            tx.add_edge(ids[a], ids[b], "LINK")
        commit.append(timed(tx.commit)[0])

    timing, _ = timed(load)
    graph.close()
    return timing, commit[0]


def vetch_lookups(graph, n, keys):
    def run():
        for k in keys:
            result = graph.execute_vtql(f"FIND n.grp FROM (n:Item) WHERE n.key = {k}")
            assert result[0]["n.grp"] == f"g{k % 100}"

    timing, _ = timed(run)
    return timing.wall / len(keys)


def kuzu_load(root, n, edges, threads):
    nodes_csv = os.path.join(root, "nodes.csv")
    edges_csv = os.path.join(root, "edges.csv")

    def write_csv():
        with open(nodes_csv, "w") as f:
            f.writelines(f"{i},g{i % 100}\n" for i in range(n))
        with open(edges_csv, "w") as f:
            f.writelines(f"{a},{b}\n" for a, b in edges)

    csv_timing, _ = timed(write_csv)
    db = kuzu.Database(os.path.join(root, "kuzu"), max_num_threads=threads)
    conn = kuzu.Connection(db, num_threads=threads)
    conn.execute("CREATE NODE TABLE Item(key INT64, grp STRING, PRIMARY KEY(key))")
    conn.execute("CREATE REL TABLE LINK(FROM Item TO Item)")

    def copy():
        conn.execute(f"COPY Item FROM '{nodes_csv}' (header=false)")
        conn.execute(f"COPY LINK FROM '{edges_csv}' (header=false)")

    copy_timing, _ = timed(copy)
    return db, conn, csv_timing.wall, copy_timing


def kuzu_lookups(conn, keys):
    def run():
        for k in keys:
            result = conn.execute("MATCH (n:Item {key: $key}) RETURN n.grp", {"key": k})
            assert result.get_next()[0] == f"g{k % 100}"

    timing, _ = timed(run)
    return timing.wall / len(keys)


def only_transaction(args, n, edges):
    """The one-Transaction rows alone, --repeat times, each beside a COPY of the same rows run
    right after it."""
    tx_edges = edges if args.tx_edges is None else edges[: args.tx_edges]
    print(f"one Transaction: {n} nodes + {len(tx_edges)} edges; {args.threads} threads a side")
    print(f"{'run':>3} {'load':>7} {'cpu':>7} {'commit':>7} {'cpu':>7} {'COPY':>7} {'cpu':>7} "
          f"{'ratio':>6} {'cpu':>6}")
    for run in range(args.repeat):
        with tempfile.TemporaryDirectory() as root:
            one_tx, commit = vetch_transaction(os.path.join(root, "tx"), n, tx_edges)
            copy = None
            if kuzu is not None:
                db, conn, _, copy = kuzu_load(root, n, tx_edges, args.threads)
                del conn, db
        ratio = f"{commit.wall / copy.wall:6.2f} {commit.cpu / copy.cpu:6.2f}" if copy else "     -      -"
        copy_text = f"{copy.wall:7.3f} {copy.cpu:7.3f}" if copy else "      -       -"
        print(f"{run:3} {one_tx.wall:7.3f} {one_tx.cpu:7.3f} {commit.wall:7.3f} {commit.cpu:7.3f} {copy_text} {ratio}",
              flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=100_000)
    parser.add_argument("--edges", type=int, default=100_000)
    parser.add_argument("--batch", type=int, default=10_000)
    parser.add_argument("--lookups", type=int, default=200)
    parser.add_argument("--threads", type=int, default=min(4, len(os.sched_getaffinity(0))),
                        help="processors both sides may use")
    parser.add_argument("--tx-edges", type=int, default=None,
                        help="edges of the one-Transaction load (default: --edges)")
    parser.add_argument("--also-batches", default="",
                        help="comma-separated batch sizes loaded too, each into a fresh database "
                             "(0: one batch of each kind), e.g. 1000,100000,0")
    parser.add_argument("--only-transaction", action="store_true",
                        help="run the one-Transaction load and its COPY alone (no BulkLoader, no lookups)")
    parser.add_argument("--repeat", type=int, default=1,
                        help="with --only-transaction: loads (each into a fresh database, with its own COPY "
                             "right after it) run one after another")
    args = parser.parse_args()
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[: args.threads])
    n = args.nodes
    edges = make_edges(n, args.edges, 42)
    keys = [random.Random(7).randrange(n) for _ in range(args.lookups)]
    also = [int(b) for b in args.also_batches.split(",") if b.strip()]
    if args.only_transaction:
        only_transaction(args, n, edges)
        return
    rows = []
    with tempfile.TemporaryDirectory() as root:
        graph, bulk, bulk_nodes = vetch_bulk(os.path.join(root, "bulk"), n, edges, args.batch)
        lookup = vetch_lookups(graph, n, keys)
        index_timing, _ = timed(lambda: graph.create_index("Item", "key"))
        indexed_lookup = vetch_lookups(graph, n, keys)
        graph.close()
        other_bulks = []
        for batch in also:
            size = batch if batch > 0 else max(n, len(edges), 1)
            other, timing, nodes_timing = vetch_bulk(os.path.join(root, f"bulk_{batch}"), n, edges, size)
            other.close()
            other_bulks.append((batch, timing, nodes_timing))
        tx_edges = edges if args.tx_edges is None else edges[: args.tx_edges]
        one_tx, tx_commit = vetch_transaction(os.path.join(root, "tx"), n, tx_edges)
        peer = {}
        if kuzu is not None:
            db, conn, csv_seconds, copy_timing = kuzu_load(root, n, edges, args.threads)
            peer = {"copy": copy_timing, "csv": csv_seconds, "lookup": kuzu_lookups(conn, keys)}
            del conn, db
            if len(tx_edges) != len(edges):
                os.mkdir(os.path.join(root, "tx_peer"))
                db, conn, _, tx_copy = kuzu_load(os.path.join(root, "tx_peer"), n, tx_edges, args.threads)
                peer["tx_copy"] = tx_copy
                del conn, db

    items = n + len(edges)
    copy = peer.get("copy")
    rows.append((f"BulkLoader({args.batch}) vs COPY, s", bulk.wall, copy and copy.wall))
    rows.append(("  processor time, s", bulk.cpu, copy and copy.cpu))
    for k, (batch, timing, nodes_timing) in enumerate([(args.batch, bulk, bulk_nodes)] + other_bulks):
        if k > 0:
            name = f"BulkLoader({batch})" if batch > 0 else "BulkLoader(one batch)"
            rows.append((f"{name} vs COPY, s", timing.wall, copy and copy.wall))
            rows.append(("  processor time, s", timing.cpu, copy and copy.cpu))
        if also:
            rows.append(("  its add_node calls, s", nodes_timing.wall, None))
            rows.append(("  processor time, s", nodes_timing.cpu, None))
    tx_copy = peer.get("tx_copy", copy)
    rows.append((f"one Transaction ({len(tx_edges)} edges) vs COPY, s", one_tx.wall, tx_copy and tx_copy.wall))
    rows.append(("  processor time, s", one_tx.cpu, tx_copy and tx_copy.cpu))
    rows.append(("  its commit alone vs COPY, s", tx_commit.wall, tx_copy and tx_copy.wall))
    rows.append(("  processor time, s", tx_commit.cpu, tx_copy and tx_copy.cpu))
    rows.append(("(Kùzu: writing the CSV files, s)", None, peer.get("csv")))
    peer_lookup = peer["lookup"] * 1e3 if peer else None
    rows.append(("point lookup, no index, ms", lookup * 1e3, peer_lookup))
    rows.append(("(vetchdb: create_index over the graph, s)", index_timing.wall, None))
    rows.append(("point lookup, hash index ~ Kùzu PK, ms", indexed_lookup * 1e3, peer_lookup))
    print(f"{n} nodes + {len(edges)} edges; {args.lookups} lookups; {args.threads} threads a side")
    print(f"{'case':42} {'vetchdb':>10} {'kuzu':>10} {'ratio':>7}")
    for case, ours, theirs in rows:
        ours_text = f"{ours:10.3f}" if ours is not None else "         -"
        theirs_text = f"{theirs:10.3f}" if theirs is not None else "         -"
        ratio = f"{ours / theirs:7.2f}" if ours is not None and theirs else "      -"
        print(f"{case:42} {ours_text} {theirs_text} {ratio}")
    tx_items = n + len(tx_edges)
    print(f"BulkLoader: {items / bulk.wall:,.0f} items/s; one Transaction: {tx_items / one_tx.wall:,.0f} items/s")


if __name__ == "__main__":
    main()
