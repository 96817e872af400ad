"""FIND with graph-algorithm values beside the bare routines and igraph.

Generates a seeded random simple graph (no self-loops, no repeated pairs), hands it to the C++
binary `executor-algorithms-bench` (which loads it into an in-memory database and times the bare
routines and the queries `FIND n.name, pagerank(n) FROM (n:Person)` and
`FIND n.name, community(n) FROM (n:Person)`, cold and warm) and to igraph (PageRank, Louvain on
the same edge list), and prints seconds and ratios. Cold: the routine runs inside the query
(the graph's caches made stale first); warm: the graph is unchanged since the last query, so
the cached result is reused. igraph runs on --threads OpenMP threads (default 1, as the bare
routines do), set before it is imported; the count is printed with the figures.

Usage: bench.py --binary PATH [--sizes 100000:1000000] [--repeats 3]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "algorithms"))
from graph_file import make_graph, write_graph  # noqa: E402
from peer_threads import pin_threads  # noqa: E402


def best_of(repeats, fn):
    best = None
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best


def igraph_times(n, edges, repeats):
    try:
        import igraph as ig
    except ImportError:
        return None
    directed = ig.Graph(n=n, edges=edges, directed=True)
    undirected = ig.Graph(n=n, edges=edges, directed=False)
    return {
        "pagerank": best_of(repeats, lambda: directed.pagerank(damping=0.85)),
        "community": best_of(repeats, lambda: undirected.community_multilevel()),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", required=True)
    parser.add_argument("--sizes", default="100000:1000000")
    parser.add_argument("--seed", type=int, default=42)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--threads", type=int, default=1, help="OpenMP threads of igraph")
    args = parser.parse_args()
    threads_line = pin_threads(args.threads)  # before igraph is imported
    with tempfile.TemporaryDirectory() as tmp:
        for size in args.sizes.split(","):
            n, m = (int(x) for x in size.split(":"))
            edges = make_graph(n, m, args.seed)
            graph_file = os.path.join(tmp, f"graph_{n}.bin")
            write_graph(graph_file, n, edges)
            ours = json.loads(subprocess.run([args.binary, graph_file, str(args.repeats)], check=True,
                                             capture_output=True, text=True).stdout)
            peer = igraph_times(n, edges, args.repeats)
            print(f"\n== {n} nodes, {m} edges (load {ours['load']:.1f} s; best of {args.repeats}; "
                  f"rows {ours['pagerank_rows']}/{ours['community_rows']}, mismatches with the bare routine: "
                  f"{ours['mismatches']}; {threads_line}) ==")
            print(f"{'what':<44} {'seconds':>9} {'/bare':>7} {'/igraph':>8}")
            print(f"{'FIND n.name, count(n) (scan + grouping only)':<44} {ours['query_count_by_name']:>9.3f}")
            for name in ("pagerank", "community"):
                bare = ours[f"bare_{name}"]
                ig = peer[name] if peer else None
                rows = [(f"bare {name} routine", bare),
                        (f"FIND n.name, {name}(n) cold", ours[f"query_{name}_cold"]),
                        (f"FIND n.name, {name}(n) warm (cached)", ours[f"query_{name}_warm"]),
                        (f"  part: whole-graph read", ours["read_graph"]),
                        (f"  part: cached entry, stale (read + routine)", ours[f"entry_{name}_cold"])]
                for label, secs in rows:
                    vs_ig = f"{secs / ig:>8.2f}" if ig else f"{'-':>8}"
                    print(f"{label:<44} {secs:>9.3f} {secs / bare:>7.2f} {vs_ig}")
                if ig:
                    print(f"{'igraph ' + name:<44} {ig:>9.3f} {ig / bare:>7.2f} {1.0:>8.2f}")
                cpu_bare, cpu_cold = ours[f"cpu_bare_{name}"], ours[f"cpu_query_{name}_cold"]
                print(f"{'CPU seconds (all threads): bare / cold':<44} {cpu_bare:>9.3f} {cpu_cold:>9.3f} "
                      f"({cpu_cold / cpu_bare:.2f}x)")
            if peer is None:
                print("note: igraph not installed")
            sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
