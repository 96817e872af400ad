"""The graph algorithms of VTQL against networkx, and their conditions and caches against their own values.

networkx is an independent oracle where its definitions and ours coincide: clustering and betweenness on
simple undirected graphs (ours normalises betweenness by (n-1)(n-2) over pairs counted from both ends,
which is networkx's normalised value), degree on the multigraph, PageRank where no node is dangling
(networkx hands a dangling node's rank to every node, ours lets it drop) and shortest path lengths on
the directed graph. Community detection has no common definition, so its partitions are checked for
what they promise: every node in one community, numbers dense from 0, no Louvain move that would raise
networkx's modularity by more than the tolerance, and every Leiden community connected (each ends as a
refined community, grown along edges). Then the two other roads to the same values: WHERE conditions on
algorithm calls keep exactly the rows the projected values select, and the graph's cached whole-graph
results follow every kind of write. Seeded; VETCH_ALGORITHM_SEEDS=n adds n seeds on larger graphs."""
import decimal
import math
import operator
import os
import random

import pytest

import vetchdb
from test_differential_models import betweenness, clustering, degree, leiden, louvain, pagerank, shortest

nx = pytest.importorskip("networkx")

EXTRA = int(os.environ.get("VETCH_ALGORITHM_SEEDS", "0"))
SEEDS = [(seed, 24) for seed in range(6)] + [(seed, 120) for seed in range(100, 100 + EXTRA)]


def per_node(graph, function, pattern="(n)"):
    rows = graph.execute_vtql(f"FIND {function}(n) AS v FROM {pattern} GROUP BY n.id")
    return {row["n.id"]: row["v"] for row in rows}


def stored_graph(rng, size, simple):
    """An in-memory graph of labels A and B; `simple`: no self-loop and no pair joined twice."""
    graph = vetchdb.Graph.in_memory()
    tx = graph.begin_transaction()
    nodes = [tx.add_node(rng.choice("AB"), {"i": i}) for i in range(rng.randint(1, size))]
    edges, pairs = [], set()
    for _ in range(rng.randint(0, 3 * len(nodes))):
        a, b = rng.choice(nodes), rng.choice(nodes)
        if simple and (a == b or frozenset((a, b)) in pairs):
            continue
        pairs.add(frozenset((a, b)))
        tx.add_edge(a, b, rng.choice("RS"))
        edges.append((a, b))
    tx.commit()
    return graph, nodes, edges


def as_networkx(kind, nodes, edges):
    graph = kind(edges)
    graph.add_nodes_from(nodes)
    return graph


def simple_case(seed, size):
    """The seed's generator, a stored simple graph, its node ids and edges, and the undirected networkx graph."""
    rng = random.Random(seed)
    graph, nodes, edges = stored_graph(rng, size, simple=True)
    return rng, graph, nodes, edges, as_networkx(nx.Graph, nodes, edges)


def assert_close(got, expected, nodes, tolerance, what):
    wrong = {v[:8]: (got[v], expected[v]) for v in nodes if not math.isclose(got[v], expected[v], abs_tol=tolerance)}
    assert not wrong, (what, wrong)


def partition(values):
    parts = {}
    for node, number in values.items():
        parts.setdefault(number, set()).add(node)
    return parts


@pytest.mark.parametrize("seed,size", SEEDS)
def test_measures_agree_with_networkx(seed, size):
    rng, graph, nodes, edges, undirected = simple_case(seed, size)
    assert_close(per_node(graph, "clustering"), nx.clustering(undirected), nodes, 1e-12, "clustering")
    assert_close(per_node(graph, "betweenness"), nx.betweenness_centrality(undirected), nodes, 1e-12, "betweenness")
    # Every node gets an out-edge, so none is dangling and both PageRanks have the same fixed point;
    # ours stops once an iteration changes the scores by less than 1e-6 in all.
    tx = graph.begin_transaction()
    for v in nodes:
        if not any(s == v for s, _ in edges):
            target = rng.choice(nodes)
            tx.add_edge(v, target, "R")
            edges.append((v, target))
    tx.commit()
    multi = as_networkx(nx.MultiDiGraph, nodes, edges)
    assert_close(per_node(graph, "degree"), dict(multi.degree()), nodes, 0.0, "degree")
    assert_close(per_node(graph, "pagerank"), nx.pagerank(multi, tol=1e-14, max_iter=100_000), nodes, 2e-5, "pagerank")
    lengths = dict(nx.all_pairs_shortest_path_length(as_networkx(nx.DiGraph, nodes, edges)))
    for source, target in ((rng.choice(nodes), rng.choice(nodes)) for _ in range(8)):
        [row] = graph.execute_vtql(f"FIND shortestPath('{source}', '{target}') AS d FROM (n)")
        assert row["d"] == float(lengths[source].get(target, -1)), (source, target)
    graph.close()


@pytest.mark.parametrize("seed,size", SEEDS)
def test_partitions_keep_their_promises(seed, size):
    _, graph, nodes, edges, undirected = simple_case(seed, size)
    for function in ("community", "leiden"):
        values = {v: int(c) for v, c in per_node(graph, function).items()}
        assert sorted(values) == sorted(nodes), function
        assert sorted(set(values.values())) == list(range(len(set(values.values())))), function
        assert per_node(graph, function) == values, function  # the cached partition reads the same
    louvain_parts = partition({v: int(c) for v, c in per_node(graph, "community").items()})
    if undirected.number_of_edges():
        # Our Louvain gain is half the modularity gain; no single move may gain more than 1e-4
        # counted in edges (the halved gain times 2m, a self-loop weighing 1 in 2m).
        loops = nx.number_of_selfloops(undirected)
        two_m = 2 * (undirected.number_of_edges() - loops) + loops
        base = nx.community.modularity(undirected, louvain_parts.values())
        community_of = {v: c for c, members in louvain_parts.items() for v in members}
        for v in nodes:
            for c in {community_of[u] for u in undirected[v]} - {community_of[v]}:
                moved = {k: members - {v} for k, members in louvain_parts.items()}
                moved[c] = moved[c] | {v}
                gain = nx.community.modularity(undirected, [m for m in moved.values() if m]) - base
                assert gain / 2 * two_m <= 1e-4 + 1e-9, (v[:8], c, gain)
    for members in partition(per_node(graph, "leiden")).values():
        assert nx.is_connected(undirected.subgraph(members)), sorted(m[:8] for m in members)
    graph.close()


def literal(value):
    """VTQL text of a number: positional digits (the grammar has no exponent) that read back exactly."""
    return format(decimal.Decimal(repr(value)), "f") if isinstance(value, float) else str(value)


OPERATORS = {">": operator.gt, ">=": operator.ge, "<": operator.lt, "<=": operator.le, "=": operator.eq,
             "!=": operator.ne}


@pytest.mark.parametrize("seed,size", [(seed, 24) for seed in range(4)] + [(seed, 80) for seed in range(200, 200 + EXTRA)])
def test_conditions_keep_the_rows_their_values_select(seed, size):
    """WHERE on an algorithm call against the values projected for the same nodes: both come from one
    computation per query, so they agree exactly. In WHERE every measure sees the whole graph."""
    rng = random.Random(seed)
    graph, nodes, edges = stored_graph(rng, size, simple=False)
    info = {row["n.id"]: (row["n.label"], row["n.i"]) for row in graph.execute_vtql("FIND n.id, n.label, n.i FROM (n)")}
    values = {}
    for function in ("pagerank", "degree", "betweenness", "clustering", "community", "leiden", "community_fast"):
        values[function] = per_node(graph, function)
        if function in ("community", "leiden", "community_fast"):  # compared as the Int that WHERE reads
            values[function] = {v: int(c) for v, c in values[function].items()}
    for _ in range(40):
        function = rng.choice(sorted(values))
        threshold = rng.choice(sorted(values[function].values()))
        symbol = rng.choice(sorted(OPERATORS))
        label = rng.choice([None, "A"])
        rest, keep_rest = rng.choice([("", None), (" AND n.i < 10", operator.and_), (" OR n.i < 3", operator.or_)])
        query = (f"FIND n.id FROM (n{':' + label if label else ''}) "
                 f"WHERE {function}(n) {symbol} {literal(threshold)}{rest}")
        got = sorted(row["n.id"] for row in graph.execute_vtql(query))

        def kept(v):
            holds = OPERATORS[symbol](values[function][v], threshold)
            if keep_rest is not None:
                holds = keep_rest(holds, info[v][1] < (10 if keep_rest is operator.and_ else 3))
            return holds and (label is None or info[v][0] == label)

        assert got == sorted(v for v in nodes if kept(v)), query
    typed = [(row["a.id"], row["b.id"]) for row in graph.execute_vtql("FIND a.id, b.id FROM (a)-[r:R]->(b)")]
    for function in sorted(values):
        end = rng.choice("ab")
        threshold = sorted(values[function].values())[len(nodes) // 2]
        rows = graph.execute_vtql(f"FIND a.id, b.id FROM (a)-[r:R]->(b) WHERE {function}({end}) > {literal(threshold)}")
        expected = [pair for pair in typed if values[function][pair[0] if end == "a" else pair[1]] > threshold]
        assert sorted((row["a.id"], row["b.id"]) for row in rows) == sorted(expected), (function, end)
    graph.close()


def close(a, b):
    return math.isclose(float(a), float(b), rel_tol=1e-9, abs_tol=1e-12)


@pytest.mark.parametrize("seed", range(3 + EXTRA))
def test_cached_results_follow_every_kind_of_write(seed, tmp_path):
    """community, leiden, pagerank and degree keep their whole-graph result in the graph until it is
    written; after each write road (transaction, bulk loader, DELETE of nodes and of edges, delete by
    key, upsert links, a reopen) every algorithm is compared with its model over the graph written so far."""
    rng = random.Random(seed)
    path = str(tmp_path / "db")
    graph = vetchdb.Graph.open(path)
    nodes, edges, counter = {}, [], iter(range(1, 10**6))  # nodes: id -> (label, key k); edges: (s, t, w)
    models = {"pagerank": pagerank, "degree": degree, "community": louvain, "leiden": leiden,
              "betweenness": betweenness, "clustering": clustering}
    for step in range(12):
        road = rng.choice(["transaction", "transaction", "bulk", "delete node", "delete key", "delete edges",
                           "upsert link", "reopen"])
        if road == "transaction":
            tx = graph.begin_transaction()
            for _ in range(rng.randint(1, 4)):
                label, k = rng.choice("AB"), next(counter)
                nodes[tx.add_node(label, {"k": k})] = (label, k)
            for _ in range(rng.randint(0, 6)):
                s, t, w = rng.choice(list(nodes)), rng.choice(list(nodes)), rng.randint(0, 2)
                tx.add_edge(s, t, "R", {"w": w})
                edges.append((s, t, w))
            tx.commit()
        elif road == "bulk":
            loader = graph.bulk_loader(2)
            for _ in range(rng.randint(1, 3)):
                label, k = rng.choice("AB"), next(counter)
                nodes[loader.add_node(label, {"k": k})] = (label, k)
            for _ in range(rng.randint(1, 4)):
                s, t = rng.choice(list(nodes)), rng.choice(list(nodes))
                loader.add_edge(s, t, "R")
                edges.append((s, t, None))
            loader.finish()
        elif road in ("delete node", "delete key") and nodes:
            v = rng.choice(list(nodes))
            if road == "delete node":
                graph.execute_vtql(f"DELETE (n) WHERE n.id = '{v}'")
            else:
                graph.delete(nodes[v][0], "k", nodes[v][1])
            del nodes[v]
            edges = [e for e in edges if v not in e[:2]]
        elif road == "delete edges":
            w = rng.randint(0, 2)
            graph.execute_vtql(f"DELETE (a)-[r:R]->(b) WHERE r.w = {w}")
            edges = [e for e in edges if e[2] != w]
        elif road == "upsert link" and nodes:
            (label, k), (target_label, target_k) = rng.choice(list(nodes.values())), rng.choice(list(nodes.values()))
            graph.upsert(label, "k", {"k": k}, links=[{"type": "L", "target_label": target_label, "target_key": "k",
                                                      "target_key_value": target_k}])
            link = ({v for v, x in nodes.items() if x == (label, k)}.pop(),
                    {v for v, x in nodes.items() if x == (target_label, target_k)}.pop(), "L")
            if link not in edges:
                edges.append(link)
        elif road == "reopen":
            graph.close()
            graph = vetchdb.Graph.open(path)
        ids, pairs = list(nodes), [(s, t) for s, t, _ in edges]
        if not ids:
            continue
        for function, model in models.items():
            got, expected = per_node(graph, function), model(ids, pairs)
            wrong = [v[:8] for v in ids if not close(got[v], expected[v])]
            assert not wrong, (step, road, function, wrong)
        for source, target in ((rng.choice(ids), rng.choice(ids)) for _ in range(2)):
            [row] = graph.execute_vtql(f"FIND shortestPath('{source}', '{target}') AS d FROM (n)")
            assert row["d"] == shortest(pairs, source, target), (step, road)
    graph.close()
