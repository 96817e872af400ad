"""Graph-algorithm benchmark: this library beside igraph, networkit and leidenalg.

Generates seeded random simple graphs (no self-loops, no repeated pairs), hands each to the C++
binary `algorithms-bench` and to the Python peers, and prints seconds and ratios (ours / fastest
peer), each the best of a few runs. Betweenness is exact on graphs up to --exact-limit nodes; on larger ones every engine that
can runs from the same fixed sample of sources (networkit has no fixed-source mode: its
EstimateBetweenness draws a random sample of the same size and is listed for reference).
Every peer runs on --threads threads (default 1, since each algorithm here runs on one thread):
OMP_NUM_THREADS is set before igraph and leidenalg are imported, and networkit's pool is set to
the same count; the count used is printed with the figures.

Usage: bench.py --binary PATH [--sizes 10000:50000,100000:500000] [--sources 100]
"""

import argparse
import os
import random
import struct
import subprocess
import sys
import tempfile
import time

from graph_file import make_graph, write_graph
from peer_threads import pin_networkit, pin_threads


def write_sources(path, sources):
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(sources)))
        f.write(b"".join(struct.pack("<I", s) for s in sources))


REPEATS = 3


def timed(fn):
    """Best of REPEATS runs; a run slower than 5 s is not repeated."""
    best = None
    for _ in range(REPEATS):
        start = time.perf_counter()
        fn()
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
        if elapsed > 5.0:
            break
    return best


def run_ours(binary, graph_file, sources_file):
    import json

    args = [binary, graph_file] + ([sources_file] if sources_file else [])
    best = None
    for _ in range(REPEATS):
        run = json.loads(subprocess.run(args, check=True, capture_output=True, text=True).stdout)
        best = run if best is None else {k: min(v, run[k]) if isinstance(v, float) else v for k, v in best.items()}
    return best


def run_peers(n, edges, sources, threads):
    times = {"pagerank": {}, "louvain": {}, "louvain_tolerance_0": {}, "leiden": {}, "betweenness": {}}
    notes = []
    try:
        import igraph as ig

        directed = ig.Graph(n=n, edges=edges, directed=True)
        undirected = ig.Graph(n=n, edges=edges, directed=False)
        times["pagerank"]["igraph"] = timed(lambda: directed.pagerank(damping=0.85))
        times["louvain"]["igraph"] = timed(lambda: undirected.community_multilevel())
        times["louvain_tolerance_0"]["igraph"] = times["louvain"]["igraph"]
        times["leiden"]["igraph"] = timed(
            lambda: undirected.community_leiden(objective_function="CPM", resolution=0.1, n_iterations=10))
        if sources is None:
            times["betweenness"]["igraph"] = timed(lambda: undirected.betweenness(directed=False))
        else:
            times["betweenness"]["igraph"] = timed(
                lambda: undirected.betweenness(directed=False, sources=sources, targets=None))
    except ImportError:
        notes.append("igraph not installed")
    try:
        import igraph as ig
        import leidenalg as la

        undirected = ig.Graph(n=n, edges=edges, directed=False)
        times["leiden"]["leidenalg"] = timed(
            lambda: la.find_partition(undirected, la.CPMVertexPartition, resolution_parameter=0.1,
                                      n_iterations=10, seed=1))
    except ImportError:
        notes.append("leidenalg not installed")
    try:
        import networkit as nk

        nk_threads = pin_networkit(nk, threads)
        if nk_threads != threads:
            notes.append(f"networkit runs {nk_threads} threads, not {threads}")
        directed = nk.Graph(n, weighted=False, directed=True)
        undirected = nk.Graph(n, weighted=False, directed=False)
        for a, b in edges:
            directed.addEdge(a, b)
            undirected.addEdge(a, b)
        times["pagerank"]["networkit"] = timed(lambda: nk.centrality.PageRank(directed, damp=0.85, tol=1e-6).run())
        times["louvain"]["networkit"] = timed(lambda: nk.community.PLM(undirected, refine=False).run())
        times["louvain_tolerance_0"]["networkit"] = times["louvain"]["networkit"]
        times["leiden"]["networkit (modularity)"] = timed(lambda: nk.community.ParallelLeiden(undirected).run())
        if sources is None:
            times["betweenness"]["networkit"] = timed(lambda: nk.centrality.Betweenness(undirected).run())
        else:
            times["betweenness"]["networkit (random sample)"] = timed(
                lambda: nk.centrality.EstimateBetweenness(undirected, len(sources), False, False).run())
    except ImportError:
        notes.append("networkit not installed")
    return times, notes


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", required=True)
    parser.add_argument("--sizes", default="10000:50000,100000:500000")
    parser.add_argument("--sources", type=int, default=100, help="betweenness sample size on large graphs")
    parser.add_argument("--exact-limit", type=int, default=20000)
    parser.add_argument("--seed", type=int, default=42)
    parser.add_argument("--threads", type=int, default=1, help="threads of every peer (OpenMP and networkit)")
    parser.add_argument("--repeats", type=int, default=3, help="best of this many runs (runs over 5 s: one)")
    args = parser.parse_args()
    threads_line = pin_threads(args.threads)  # before any peer is imported
    global REPEATS
    REPEATS = max(1, args.repeats)

    with tempfile.TemporaryDirectory() as tmp:
        for size in args.sizes.split(","):
            n, m = (int(x) for x in size.split(":"))
            edges = make_graph(n, m, args.seed)
            graph_file = os.path.join(tmp, f"graph_{n}.bin")
            write_graph(graph_file, n, edges)
            sources = None
            sources_file = None
            if n > args.exact_limit:
                sources = sorted(random.Random(args.seed + 1).sample(range(n), args.sources))
                sources_file = os.path.join(tmp, f"sources_{n}.bin")
                write_sources(sources_file, sources)
            ours = run_ours(args.binary, graph_file, sources_file)
            peers, notes = run_peers(n, edges, sources, args.threads)

            mode = "exact" if sources is None else f"{len(sources)} fixed sources"
            print(f"\n== {n} nodes, {m} edges (betweenness: {mode}; {threads_line}; best of {REPEATS}) ==")
            print(f"{'algorithm':<20} {'engine':<28} {'seconds':>10} {'ours/peer':>10}")
            for algorithm in ("pagerank", "louvain", "louvain_tolerance_0", "leiden", "betweenness"):
                mine = ours[algorithm]
                print(f"{algorithm:<20} {'vetchdb':<28} {mine:>10.4f}")
                comparable = {k: v for k, v in peers[algorithm].items() if "(" not in k}
                for engine, secs in sorted(peers[algorithm].items(), key=lambda kv: kv[1]):
                    print(f"{'':<20} {engine:<28} {secs:>10.4f} {mine / secs:>10.2f}")
                if comparable:
                    best_engine, best = min(comparable.items(), key=lambda kv: kv[1])
                    verdict = "ok" if mine <= 2 * best else "SLOWER than 2x"
                    print(f"{'':<20} {'-> vs fastest: ' + best_engine:<28} {'':>10} {mine / best:>10.2f}  {verdict}")
            print(f"(vetchdb: {ours['louvain_communities']} Louvain communities "
                  f"({ours['louvain_tolerance_0_communities']} with tolerance 0), "
                  f"{ours['leiden_communities']} Leiden communities, rank sum {ours['rank_sum']:.4f})")
            for note in notes:
                print("note:", note)
            sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
