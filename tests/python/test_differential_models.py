"""Differential tests of the graph algorithms, time travel, SHACL validation, the Turtle import, the
class filters and the value indexes, each against a model written here in Python from the rules the
system follows.

The algorithm models follow each computation step by step (PageRank's synchronous power iteration with
its L1 stop, degree, clustering over neighbour sets, Brandes' betweenness over edge lists, the
Louvain local moving with its half gain, Leiden's local moving and refinement, label propagation), so
ties, self-loops, parallel edges, isolated nodes, label-restricted views and edges to nodes that are
not stored are all compared exactly. The other models keep every committed state (AT TIMESTAMP), walk
the import's passes (counters, notes, nodes, edges), evaluate SHACL constraints over property values
and edge targets, build the class hierarchy as the import and the open do, and keep each index key's
node ids in insertion order. Everything is seeded, so a failure names a case that can be run again."""
import json
import math
import random
import re
import uuid
from collections import Counter, defaultdict, deque

import pytest

import vetchdb


def key(node):
    return uuid.UUID(node).bytes


def close(a, b):
    return math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-12)


# ---- the algorithms ----

class JoinFailure(Exception):
    """The computation ends abnormally: the query reports the algorithm's join error."""


def pagerank(nodes, edges, damping=0.85, max_iterations=100, tolerance=1e-6):
    rank = {v: 1.0 / len(nodes) for v in nodes}
    out_degree = Counter(s for s, _ in edges)
    incoming = defaultdict(list)
    for s, t in edges:
        incoming[t].append(s)
    base = (1.0 - damping) / len(nodes)
    for _ in range(max_iterations):
        change, new = 0.0, {}
        for v in nodes:
            total = 0.0
            for u in incoming[v]:
                if u not in rank:
                    raise JoinFailure("pagerank")
                total += rank[u] / out_degree[u]
            new[v] = total * damping + base
            change += abs(new[v] - rank[v])
        rank = new
        if change < tolerance:
            break
    return rank


def degree(nodes, edges):
    result = dict.fromkeys(nodes, 0.0)
    for s, t in edges:
        result[s] = result.get(s, 0.0) + 1.0
        result[t] = result.get(t, 0.0) + 1.0
    return result


def clustering(nodes, edges):
    neighbours = defaultdict(set)
    for s, t in edges:
        neighbours[s].add(t)
        neighbours[t].add(s)
    result = {}
    for v in nodes:
        members = list(neighbours[v])
        k = len(members)
        links = sum(1 for i in range(k) for j in range(i + 1, k) if members[j] in neighbours[members[i]])
        result[v] = links / (k * (k - 1) // 2) if k > 1 else 0.0
    return result


def betweenness(nodes, edges):
    centrality = dict.fromkeys(nodes, 0.0)
    adjacency = defaultdict(list)
    for s, t in edges:
        adjacency[s].append(t)
        adjacency[t].append(s)
    for s in nodes:
        dist, sigma = dict.fromkeys(nodes, -1), dict.fromkeys(nodes, 0.0)
        pred, delta = {v: [] for v in nodes}, dict.fromkeys(nodes, 0.0)
        dist[s], sigma[s] = 0, 1.0
        queue, stack = deque([s]), []
        while queue:
            v = queue.popleft()
            stack.append(v)
            for w in adjacency[v]:
                if w not in dist:
                    raise JoinFailure("betweenness")
                if dist[w] < 0:
                    queue.append(w)
                    dist[w] = dist[v] + 1
                if dist[w] == dist[v] + 1:
                    sigma[w] += sigma[v]
                    pred[w].append(v)
        while stack:
            w = stack.pop()
            for v in pred[w]:
                delta[v] += sigma[v] / sigma[w] * (1.0 + delta[w])
            if w != s:
                centrality[w] += delta[w]
    n = len(nodes)
    return {v: c / ((n - 1) * (n - 2)) for v, c in centrality.items()} if n > 2 else centrality


def undirected_weights(edges):
    adj = defaultdict(dict)
    for s, t in edges:
        adj[s][t] = 1.0
        adj[t][s] = 1.0
    return adj


def numbered(labels):
    number = {label: i for i, label in enumerate(sorted(set(labels.values())))}
    return {v: number[label] for v, label in labels.items()}


def louvain(nodes, edges, resolution=1.0, max_passes=100, tolerance=1e-4):
    order = sorted(nodes, key=key)
    comm = {v: i for i, v in enumerate(order)}
    adj = undirected_weights(edges)
    k = {u: sum(w.values()) for u, w in adj.items()}
    two_m = (sum(k.values()) * 0.5) * 2.0
    for passes in range(1, max_passes + 1):
        moved = False
        for v in order:
            old = comm[v]
            best, best_c = 0.0, old
            for c in sorted({comm[u] for u in adj[v] if u in comm}):
                if c == old:
                    continue
                in_c = sum(w for u, w in adj[v].items() if comm.get(u) == c)
                in_old = sum(w for u, w in adj[v].items() if comm.get(u) == old)
                tot_c = sum(k.get(u, 0.0) for u, x in comm.items() if x == c)
                tot_old = sum(k.get(u, 0.0) for u, x in comm.items() if x == old)
                k_v = k.get(v, 0.0)
                gain = (in_c - in_old) / two_m - resolution * k_v * (tot_c - tot_old + k_v) / (two_m * two_m)
                if gain > best:
                    best, best_c = gain, c
            if best * two_m > tolerance and best_c != old:  # the gain counted in edges
                comm[v], moved = best_c, True
        if not moved:
            break
    return numbered(comm)


def leiden(nodes, edges, gamma=0.1, max_iterations=10, tolerance=1e-9):
    adj = undirected_weights(edges)
    order = sorted(nodes, key=key)
    comm = {v: i for i, v in enumerate(order)}
    size = dict.fromkeys(range(len(order)), 1)

    def weight_to(v, label):
        return sum(w for u, w in adj.get(v, {}).items() if u != v and comm.get(u) == label)

    for _ in range(max_iterations):
        moved, pass_moved = False, True
        while pass_moved:
            pass_moved = False
            for v in order:
                c = comm[v]
                if v not in adj:
                    continue
                if any(u not in comm for u in adj[v]):
                    raise JoinFailure("leiden")
                best, target = tolerance, c
                for d in sorted({comm[u] for u in adj[v]} - {c}):
                    gain = weight_to(v, d) - weight_to(v, c) + gamma * ((size[c] - 1.0) - size.get(d, 0))
                    if gain > best:
                        best, target = gain, d
                if target != c:
                    size[c] -= 1
                    comm[v] = target
                    size[target] = size.get(target, 0) + 1
                    pass_moved = moved = True
        if not refine(order, adj, comm, size, gamma) and not moved:
            break
    return numbered(comm)


def refine(order, adj, comm, size, gamma):
    next_label = max(max(comm.values()) + 1, len(order))
    groups = defaultdict(list)
    for v in order:
        groups[comm[v]].append(v)
    changed = False
    for c in sorted(groups):
        members = groups[c]
        s = len(members)
        if s < 2:
            continue
        inside = set(members)
        internal = {v: sum(w for u, w in adj.get(v, {}).items() if u != v and u in inside) for v in members}
        ref = {v: next_label + i for i, v in enumerate(members)}
        ref_size = dict.fromkeys(ref.values(), 1)
        ref_internal = dict.fromkeys(ref.values(), 0.0)
        for v in members:
            if ref_size[ref[v]] != 1 or internal[v] < (s - 1) * gamma:
                continue
            best, target, k_target = 0.0, None, 0.0
            for r in sorted({ref[u] for u in adj.get(v, {}) if u in inside and ref[u] != ref[v]}):
                n_r = float(ref_size[r])
                if (s - n_r) * (gamma * n_r) > sum(internal[u] for u in members if ref[u] == r) - 2.0 * ref_internal[r]:
                    continue
                k_r = sum(w for u, w in adj[v].items() if u != v and u in inside and ref[u] == r)
                if k_r - gamma * n_r > best:
                    best, target, k_target = k_r - gamma * n_r, r, k_r
            if target is not None:
                ref_internal[target] += k_target
                ref_size[ref[v]] -= 1
                ref[v] = target
                ref_size[target] += 1
        held = sorted(set(ref.values()))
        if len(held) == s:
            for i, v in enumerate(members):
                comm[v] = next_label + i
                size[next_label + i] = 1
            size[c] = 0
            changed = True
        elif len(held) > 1:
            new = {r: next_label + s + j for j, r in enumerate(held[1:])}
            new[held[0]] = c
            for v in members:
                comm[v] = new[ref[v]]
            counts = Counter(comm[v] for v in members)
            for label in new.values():
                size[label] = counts[label]
            changed = True
        next_label += s + (len(held) - 1 if 1 < len(held) < s else 0)
    return changed


def community_fast(given, edges):
    inside = set(given)
    neighbours = defaultdict(set)
    for s, t in edges:
        neighbours[s].add(t)
        neighbours[t].add(s)
    near = {v: sorted(neighbours[v] & inside, key=key) for v in given}
    label = {v: i for i, v in enumerate(given)}
    for _ in range(3):
        new = dict(label)
        for v in given:
            if near[v]:
                counts = Counter(label[u] for u in near[v])
                top = max(counts.values())
                new[v] = min(x for x, n in counts.items() if n == top)
        changed, label = new != label, new
        if not changed:
            break
    first = {}
    for v in given:
        first.setdefault(label[v], len(first))
    return {v: first[label[v]] for v in given}


def shortest(edges, source, target):
    if source == target:
        return 0.0
    targets = defaultdict(list)
    for s, t in edges:
        targets[s].append(t)
    depth, queue = {source: 0}, deque([source])
    while queue:
        v = queue.popleft()
        if v == target:
            return float(depth[v])
        for w in targets[v]:
            if w not in depth:
                depth[w] = depth[v] + 1
                queue.append(w)
    return -1.0


def random_graph(rng, loader):
    """Nodes of labels A and B with edges among them: self-loops, parallel edges and isolated nodes; with
    the bulk loader, also edges to and from ids that are not stored."""
    nodes = [loader.add_node(rng.choice("AB"), {"i": i}) for i in range(rng.randint(1, 13))]
    ghosts = [str(uuid.uuid4()) for _ in range(2)]
    edges = []
    for _ in range(rng.randint(0, 3 * len(nodes))):
        a = rng.choice(nodes)
        b = a if rng.random() < 0.1 else rng.choice(nodes)
        if isinstance(loader, vetchdb.BulkLoader) and rng.random() < 0.15:
            a, b = (rng.choice(ghosts), b) if rng.random() < 0.5 else (a, rng.choice(ghosts))
        for _ in range(2 if rng.random() < 0.1 else 1):
            loader.add_edge(a, b, "R")
            edges.append((a, b))
    return nodes, edges


STRUCTURES = {
    "ring of twelve": (12, [(i, (i + 1) % 12) for i in range(12)]),
    "two triangles and a bridge": (6, [(0, 1), (1, 2), (2, 0), (3, 4), (4, 5), (5, 3), (2, 3)]),
    "star": (7, [(0, i) for i in range(1, 7)]),
    "refined square": (4, [(0, 1), (0, 2), (0, 3), (2, 3)]),
    "chain of cliques": (9, [(a, b) for g in (0, 3, 6) for a in range(g, g + 3) for b in range(a + 1, g + 3)]
                         + [(2, 3), (5, 6)]),
    "complete bipartite": (7, [(a, b) for a in range(2) for b in range(2, 7)]),
}


def per_node(graph, function, pattern="(n)", where=""):
    rows = graph.execute_vtql(f"FIND {function}(n) AS v FROM {pattern} {where} GROUP BY n.id")
    return {row["n.id"]: row["v"] for row in rows}


def assert_agrees(graph, function, nodes, expected, pattern="(n)", where=""):
    """The per-node values, or the join failure, of one algorithm call."""
    if isinstance(expected, JoinFailure):
        with pytest.raises(RuntimeError, match="join error"):
            per_node(graph, function, pattern, where)
        return
    got = per_node(graph, function, pattern, where)
    assert sorted(got) == sorted(nodes), (function, pattern, where)
    wrong = {v[:8]: (got[v], expected[v]) for v in nodes if not close(float(got[v]), float(expected[v]))}
    assert not wrong, (function, pattern, where, wrong)


def modelled(model, *args):
    try:
        return model(*args)
    except JoinFailure as failure:
        return failure


@pytest.mark.parametrize("seed", range(8))
def test_graph_algorithms_match_their_models(seed):
    rng = random.Random(seed)
    graph = vetchdb.Graph.in_memory()
    loader = graph.bulk_loader(1000) if seed % 3 == 2 else graph.begin_transaction()
    nodes, edges = random_graph(rng, loader)
    if isinstance(loader, vetchdb.BulkLoader):
        loader.finish()
    else:
        loader.commit()
    stored = [row["n.id"] for row in graph.execute_vtql("FIND n.id FROM (n)")]
    labelled = [row["n.id"] for row in graph.execute_vtql("FIND n.id FROM (n:A)")]
    cut = rng.randint(0, len(nodes))
    narrowed = [v for v in stored if nodes.index(v) < cut]

    def inside(ids):
        return [(s, t) for s, t in edges if s in ids and t in ids]

    # The whole graph: every stored node and edge, whatever the pattern matched.
    for function, model in (("pagerank", pagerank), ("degree", degree), ("community", louvain), ("leiden", leiden)):
        for pattern in ("(n)", "(n:A)"):
            matched = stored if pattern == "(n)" else labelled
            expected = modelled(model, stored, edges)
            if not isinstance(expected, JoinFailure):
                expected = {v: expected[v] for v in matched}
            assert_agrees(graph, function, matched, expected, pattern)
    # The view: the matched nodes and the edges among them.
    for function, model in (("clustering", clustering), ("betweenness", betweenness), ("community_fast", None)):
        for pattern, where, given in (("(n)", "", stored), ("(n:A)", "", labelled), ("(n)", f"WHERE n.i < {cut}", narrowed)):
            if model is None:
                expected = community_fast(given, edges)
            else:
                expected = modelled(model, given, inside(set(given)))
            assert_agrees(graph, function, given, expected, pattern, where)
    for source, target in ((rng.choice(nodes), rng.choice(nodes)) for _ in range(4)):
        [row] = graph.execute_vtql(f"FIND shortestPath('{source}', '{target}') AS d FROM (n)")
        assert row["d"] == shortest(edges, source, target), (source, target)
    graph.close()


@pytest.mark.parametrize("name", sorted(STRUCTURES))
def test_community_detection_breaks_ties_towards_the_smaller_label(name):
    n, pairs = STRUCTURES[name]
    graph = vetchdb.Graph.in_memory()
    tx = graph.begin_transaction()
    ids = [tx.add_node("N", {"i": i}) for i in range(n)]
    edges = [(ids[a], ids[b]) if (a + b) % 2 else (ids[b], ids[a]) for a, b in pairs]
    for s, t in edges:
        tx.add_edge(s, t, "R")
    tx.commit()
    for function, model in (("community", louvain), ("leiden", leiden), ("betweenness", betweenness)):
        assert_agrees(graph, function, ids, model(ids, edges))
    graph.close()


# ---- time travel ----

def snapshot(graph, at=None):
    rows = graph.execute_vtql("FIND * FROM (n)" + (f" AT TIMESTAMP {at}" if at is not None else ""))
    state = {}
    for row in rows:
        node, label = row.pop("n.id"), row.pop("n.label")
        state[node] = [label, {name[2:]: value for name, value in row.items()}]
    return json.dumps(state, sort_keys=True, default=repr)  # typed: -0.0 and False stay apart from 0


@pytest.mark.parametrize("seed,on_disk", [(1, False), (2, False), (3, True), (4, True)])
def test_at_timestamp_reads_every_committed_state(seed, on_disk, tmp_path):
    """Each write is one committed state; reading every timestamp from 0 upwards must meet exactly
    those states in order, whatever road wrote them, also after reopen."""
    rng = random.Random(seed)
    path = str(tmp_path / "db")
    graph = vetchdb.Graph.open(path) if on_disk else vetchdb.Graph.in_memory()
    states, counter = [snapshot(graph)], iter(range(1, 10**6))
    values = [0, -0.0, False, 2.5, "s", "", None, [1, "a"], 2**62]
    for _ in range(36):
        current = json.loads(states[-1])
        nodes = sorted(current)
        p_keys = sorted(p["k"] for label, p in current.values() if label == "P")
        op = rng.choice(["tx", "tx", "add", "update", "update many", "delete", "delete many", "upsert", "key delete",
                         "rollback", "reopen"])
        if op == "tx":
            tx = graph.begin_transaction()
            for _ in range(rng.randint(1, 3)):
                tx.add_node(rng.choice("PQ"), {"k": next(counter), rng.choice("ab"): rng.choice(values)})
            tx.commit()
        elif op == "add":
            graph.execute_vtql(f"ADD (a:P {{k: {next(counter)}}})-[:E]->(b:Q {{k: {next(counter)}}})")
        elif op == "update" and p_keys:
            value = rng.choice(["7", "'u'", "1.5", "false"])
            graph.execute_vtql(f"UPDATE (n:P) SET n.a = {value} WHERE n.k = {rng.choice(p_keys)}")
        elif op == "update many" and p_keys:
            graph.execute_vtql(f"UPDATE (n:P) SET n.b = {rng.randint(0, 9)} WHERE n.k >= {rng.choice(p_keys)}")
        elif op == "delete" and nodes:
            graph.execute_vtql(f"DELETE (n) WHERE n.id = '{rng.choice(nodes)}'")
        elif op == "delete many" and nodes:
            graph.execute_vtql(f"DELETE (n:Q) WHERE n.k >= {rng.randint(0, 40)}")
        elif op == "upsert":
            graph.upsert("U", "key", {"key": rng.randint(0, 3), "v": rng.choice(values)})
        elif op == "key delete":
            graph.delete("U", "key", rng.randint(0, 3))
        elif op == "rollback":
            tx = graph.begin_transaction()
            tx.add_node("P", {"k": -1})
            tx.rollback()
        elif op == "reopen" and on_disk:
            graph.close()
            graph = vetchdb.Graph.open(path)
        now = snapshot(graph)
        if now != states[-1]:
            states.append(now)
    seen = []
    for at in range(0, 4 * 36 + 20):
        state = snapshot(graph, at)
        if not seen or seen[-1] != state:
            seen.append(state)
    assert seen == states
    assert snapshot(graph, 10**15) == states[-1]
    graph.close()


# ---- SHACL ----

EX = "http://example.org/"
SHAPES_HEAD = ("@prefix ex: <http://example.org/> .\n@prefix sh: <http://www.w3.org/ns/shacl#> .\n"
               "@prefix xsd: <http://www.w3.org/2001/XMLSchema#> .\n")
DATATYPES = {"integer": int, "decimal": float, "double": float, "string": str, "boolean": bool, "base64Binary": bytes}
KIND_NAMES = {int: "Int", float: "Float", str: "Str", bool: "Bool", bytes: "Bytes"}


class Ref:
    """A value node that is an edge target."""

    def __init__(self, node):
        self.node = node


def same_value(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, list):
        return len(a) == len(b) and all(same_value(x, y) for x, y in zip(a, b))
    return a == b


def bound_text(b):
    return str(int(b)) if b == int(b) else repr(b)


def random_constraint(rng):
    """(compiled constraint, Turtle text)."""
    kind = rng.choice(["minCount", "maxCount", "datatype", "minInclusive", "maxInclusive", "minExclusive",
                       "maxExclusive", "minLength", "maxLength", "pattern", "in", "hasValue", "nodeKind", "class"])
    if kind in ("minCount", "maxCount", "minLength", "maxLength"):
        n = rng.randint(0, 4)
        return (kind, n), f'sh:{kind} {rng.choice([str(n), chr(34) + "+" + str(n) + chr(34)])}'
    if kind == "datatype":
        name = rng.choice(sorted(DATATYPES))
        return (kind, DATATYPES[name]), f"sh:datatype xsd:{name}"
    if kind.endswith("clusive"):
        b = rng.choice([0.0, 2.5, 3.0, 18.0, -1.5, 1e16])
        return (kind, b), f'sh:{kind} "{b!r}"'
    if kind == "pattern":
        p = rng.choice(["^a", "a", "b$", "[0-9]+", "ñ", "^.{2}$", "^$", "日"])
        return (kind, p), f'sh:pattern "{p}"'
    if kind == "in":
        members = rng.sample([1, 3, 3.0, "a", "b", "añ", True, 18], rng.randint(0, 3))
        text = " ".join("true" if m is True else f'"{m!r}"^^xsd:double' if isinstance(m, float)
                        else f'"{m}"' if isinstance(m, str) else str(m) for m in members)
        return (kind, members), f"sh:in ( {text} )"
    if kind == "hasValue":
        v = rng.choice([1, "a", "ba", True, EX + "x1"])
        text = "ex:x1" if v == EX + "x1" else "true" if v is True else f'"{v}"' if isinstance(v, str) else str(v)
        return (kind, v), f"sh:hasValue {text}"
    if kind == "nodeKind":
        nk = rng.choice(["IRI", "BlankNode", "Literal", "BlankNodeOrIRI", "IRIOrLiteral", "BlankNodeOrLiteral"])
        return (kind, nk), f"sh:nodeKind sh:{nk}"
    c = rng.choice(["P", "Q"])
    return (kind, EX + c), f"sh:class ex:{c}"


def shacl_results(constraints, values, nodes):
    """The results of one constraint list over one focus node's value nodes: (component, value, message)."""
    def shown(v):
        if isinstance(v, Ref):
            props = nodes[v.node][1] if v.node in nodes else {}
            return props.get("iri", v.node)
        return v

    def blank(v):
        iri = nodes[v.node][1].get("iri") if v.node in nodes else None
        return isinstance(iri, str) and len(iri.encode()) >= 2 and iri.startswith("_:")

    out = []
    for kind, arg in constraints:
        component = "sh:" + kind[0].upper() + kind[1:] + "ConstraintComponent"
        if kind in ("minCount", "maxCount"):
            if (len(values) < arg) if kind == "minCount" else (len(values) > arg):
                tail = f"se requieren al menos {arg}" if kind == "minCount" else f"maximo permitido {arg}"
                out.append((component, None, f"sh:{kind} {arg}: se encontraron {len(values)} valor(es), {tail}"))
            continue
        if kind == "hasValue":
            if not any(same_value(shown(v), arg) for v in values):
                out.append((component, arg, "sh:hasValue: valor requerido no encontrado"))
            continue
        for v in values:
            ref = isinstance(v, Ref)
            if kind == "datatype":
                ok, message = not ref and type(v) is arg, f"sh:datatype {KIND_NAMES[arg]}: el valor no cumple el tipo requerido"
            elif kind.endswith("clusive"):
                x = None if ref or isinstance(v, bool) or not isinstance(v, (int, float)) else float(v)
                ok = x is not None and {"minInclusive": x >= arg, "maxInclusive": x <= arg,
                                        "minExclusive": x > arg, "maxExclusive": x < arg}[kind]
                message = f"sh:{kind} {bound_text(arg)}: valor fuera de rango"
            elif kind in ("minLength", "maxLength"):
                ok = ref or not isinstance(v, str) or (len(v) >= arg if kind == "minLength" else len(v) <= arg)
                message = f"sh:{kind} {arg}: cadena demasiado " + ("corta" if kind == "minLength" else "larga")
            elif kind == "pattern":
                ok, message = not ref and isinstance(v, str) and re.search(arg, v), f"sh:pattern '{arg}': valor no coincide con el patron"
            elif kind == "in":
                ok = not ref and any(same_value(v, m) for m in arg)
                message = "sh:in: el valor no esta en la lista de valores permitidos"
            elif kind == "nodeKind":
                b = ref and blank(v)
                ok = {"IRI": ref and not b, "BlankNode": b, "Literal": not ref, "BlankNodeOrIRI": ref,
                      "IRIOrLiteral": not b, "BlankNodeOrLiteral": not ref or b}[arg]
                message = f"sh:nodeKind sh:{arg}: el valor no es de ese kind"
            else:
                ok = ref and v.node in nodes and nodes[v.node][0] == arg.rsplit("/", 1)[1]
                message = f"sh:class {arg}: el valor no es instancia de la clase"
            if not ok:
                out.append((component, shown(v), message))
                break
    return out


def typed(value):
    if isinstance(value, float) and math.isnan(value):
        return "NaN"
    if isinstance(value, list):
        return [typed(x) for x in value]
    return [type(value).__name__, value]


@pytest.mark.parametrize("seed", range(12))
def test_shacl_report_matches_the_evaluation_model(seed):
    rng = random.Random(seed)
    values = [0, 3, 18, 20, -7, 2**53 + 1, 0.0, -0.0, 2.5, 3.0, float("nan"), float("inf"), "", "a", "ba", "añ",
              "日本", "x😀y", "€", "ñandú", "3", True, False, b"ab", None]
    graph = vetchdb.Graph.in_memory()
    tx = graph.begin_transaction()
    nodes = {}
    for _ in range(rng.randint(1, 7)):
        label = rng.choice("PPQD")
        props = {name: rng.choice(values + [[rng.choice(values) for _ in range(rng.randint(0, 3))]])
                 for name in rng.sample(["age", "name", "tags"], rng.randint(0, 3))}
        if rng.random() < 0.4:
            props["iri"] = rng.choice([EX + "x1", EX + "x2", "_:b1", "_:", 7])
        nodes[tx.add_node(label, props)] = (label, props)
    targets = defaultdict(list)
    for _ in range(rng.randint(0, 10)):
        source, target, edge_type = rng.choice(list(nodes)), rng.choice(list(nodes)), rng.choice(["age", "name", "knows"])
        tx.add_edge(source, target, edge_type)
        targets[source].append((edge_type, target))
    tx.commit()
    text, shapes = [SHAPES_HEAD], []
    for s in range(rng.randint(1, 3)):
        lines, chosen = [f"ex:S{s} a sh:NodeShape"], []
        for _ in range(rng.choice([0, 1, 1, 2])):
            if rng.random() < 0.7:
                chosen.append(("class", rng.choice("PQD")))
                lines.append(f"sh:targetClass ex:{chosen[-1][1]}")
            else:
                chosen.append(("node", EX + rng.choice(["x1", "x2", "x3"])))
                lines.append(f"sh:targetNode <{chosen[-1][1]}>")
        own = [random_constraint(rng)] if rng.random() < 0.3 else []
        lines += [t for _, t in own]
        properties = []
        for _ in range(rng.randint(1, 3)):
            path, compiled = rng.choice(["age", "name", "tags", "knows"]), [random_constraint(rng) for _ in range(rng.randint(1, 4))]
            properties.append((path, [c for c, _ in compiled]))
            lines.append("sh:property [ " + " ; ".join([f"sh:path ex:{path}"] + [t for _, t in compiled]) + " ]")
        shapes.append((f"S{s}", chosen, [c for c, _ in own], properties))
        text.append(" ;\n  ".join(lines) + " .\n")
    report = graph.validate_shapes("".join(text))

    expected, notes = [], []
    for name, chosen, own, properties in shapes:
        focus = set(nodes) if not chosen else set()
        for kind, target in chosen:
            found = {n for n, (label, props) in nodes.items()
                     if (label == target if kind == "class" else same_value(props.get("iri", None), target) and "iri" in props)}
            if kind == "node" and not found:
                notes.append(f"{name}: sh:targetNode <{target}> no existe en el grafo; nada que validar")
            focus |= found
        for node in sorted(focus, key=key):
            results = [(None,) + r for r in shacl_results(own, [Ref(node)], nodes)] if own else []
            for path, constraints in properties:
                found = []
                if path in nodes[node][1]:
                    value = nodes[node][1][path]
                    found = list(value) if isinstance(value, list) else [value]
                found += [Ref(t) for edge_type, t in targets[node] if edge_type == path]
                results += [(path,) + r for r in shacl_results(constraints, found, nodes)]
            expected += [(node, name, component, path, typed(value), message)
                         for path, component, value, message in results]
    got = [(v["focus_node"], v["shape"], v["constraint"], v["path"], typed(v["value"]), v["message"])
           for v in report["violations"]]
    assert got == expected
    assert report["notes"] == notes and report["ignored"] == [] and report["conforms"] == (not expected)


CONSTRAINT_TABLE = [
    ("minCount", 0, "0"), ("minCount", 1, "1"), ("minCount", 2, '"+2"'), ("maxCount", 0, "0"), ("maxCount", 1, "1"),
    ("datatype", int, "xsd:integer"), ("datatype", float, "xsd:decimal"), ("datatype", str, "xsd:string"),
    ("datatype", bool, "xsd:boolean"), ("datatype", bytes, "xsd:hexBinary"),
    ("minInclusive", 3.0, "3"), ("maxInclusive", 2.5, "2.5"), ("minExclusive", 3.0, '"3.0"'), ("maxExclusive", 18.0, '"1.8e1"'),
    ("minLength", 1, "1"), ("minLength", 3, "3"), ("minLength", 4, "4"), ("maxLength", 1, "1"), ("maxLength", 2, "2"),
    ("pattern", "^a", '"^a"'), ("pattern", "^.{2}$", '"^.{2}$"'), ("pattern", "ñ", '"ñ"'), ("pattern", "^$", '"^$"'),
    ("in", [1, 3.0, "a", True], '( 1 "3.0"^^xsd:double "a" true )'), ("in", [], "()"),
    ("hasValue", 1, "1"), ("hasValue", "añ", '"añ"'), ("hasValue", EX + "x1", "ex:x1"),
] + [("nodeKind", kind, "sh:" + kind) for kind in ("IRI", "BlankNode", "Literal", "BlankNodeOrIRI", "IRIOrLiteral",
                                                    "BlankNodeOrLiteral")] + [("class", EX + "P", "ex:P"), ("class", EX + "Q", "ex:Q")]


def test_each_shacl_constraint_over_every_kind_of_value():
    """One shape per constraint of the table over nodes that hold every kind of value, lists and edge
    targets included: each result against the model."""
    values = [None, True, 0, 1, 3, 20, -0.0, 2.5, 3.0, float("nan"), "", "a", "añ", "日本", "x😀y", "ñandú", b"ab",
              [1, "a"], ["añ", "ab", 3.0], []]
    graph = vetchdb.Graph.in_memory()
    tx = graph.begin_transaction()
    nodes, targets = {}, defaultdict(list)
    for i, value in enumerate(values):
        props = {"v": value, **({"iri": [EX + "x1", "_:b", 7][i % 3]} if i % 4 == 0 else {})}
        nodes[tx.add_node("PQ"[i % 2], props)] = ("PQ"[i % 2], props)
    ids = list(nodes)
    for i, source in enumerate(ids[::3]):
        for target in ids[i:i + 1 + i % 3]:
            tx.add_edge(source, target, "v")
            targets[source].append(target)
    tx.commit()
    shapes = "".join(f"ex:S{i} sh:targetClass ex:P , ex:Q ; sh:property [ sh:path ex:v ; sh:{kind} {text} ] .\n"
                     for i, (kind, _, text) in enumerate(CONSTRAINT_TABLE))
    report = graph.validate_shapes(SHAPES_HEAD + shapes)
    expected = []
    for i, (kind, arg, _) in enumerate(CONSTRAINT_TABLE):
        for node in sorted(nodes, key=key):
            value = nodes[node][1]["v"]
            found = (list(value) if isinstance(value, list) else [value]) + [Ref(t) for t in targets[node]]
            expected += [(node, f"S{i}", component, "v", typed(shown), message)
                         for component, shown, message in shacl_results([(kind, arg)], found, nodes)]
    got = [(v["focus_node"], v["shape"], v["constraint"], v["path"], typed(v["value"]), v["message"])
           for v in report["violations"]]
    assert got == expected
    graph.close()


# ---- the Turtle import ----

RDF = "http://www.w3.org/1999/02/22-rdf-syntax-ns#"
RDFS = "http://www.w3.org/2000/01/rdf-schema#"
OWL = "http://www.w3.org/2002/07/owl#"
XSD = "http://www.w3.org/2001/XMLSchema#"
NS, NS2 = "http://ex.org/o#", "http://ex2.org/o/"
PREFIXES = {"": NS, "ex": NS, "ex2": NS2, "rdf": RDF, "rdfs": RDFS, "owl": OWL, "xsd": XSD}
INTEGER_TYPES = ["integer", "int", "long", "short", "byte", "unsignedInt", "nonNegativeInteger", "negativeInteger"]


def local_name(iri):
    return re.split(r"[#/]", iri)[-1]


def compact(iri):
    fits = [(len(ns), p) for p, ns in PREFIXES.items() if iri.startswith(ns)]
    if not fits:
        return iri
    _, prefix = max(fits)
    return prefix + ":" + iri[len(PREFIXES[prefix]):]


def vocabulary(iri):
    return iri.startswith((RDF, RDFS, OWL, XSD))


def literal_value(lexical, datatype, notes):
    short = datatype[len(XSD):] if datatype and datatype.startswith(XSD) else None
    if short in INTEGER_TYPES:
        if re.fullmatch(r"[+-]?[0-9]+", lexical) and -2**63 <= int(lexical) < 2**63:
            return int(lexical)
        notes.append(f"literal `{lexical}` tipado {datatype} no es un entero de 64 bits — se guardó como texto")
    elif short in ("decimal", "float", "double"):
        if re.fullmatch(r"[+-]?([0-9]+(\.[0-9]*)?|\.[0-9]+)([eE][+-]?[0-9]+)?|[+-]?(?i:inf|infinity|nan)", lexical):
            return float(lexical)
        notes.append(f"literal `{lexical}` tipado {datatype} no es un número — se guardó como texto")
    elif short == "boolean":
        if lexical in ("true", "1", "false", "0"):
            return lexical in ("true", "1")
        notes.append(f"literal `{lexical}` tipado xsd:boolean no es true/false — se guardó como texto")
    return lexical


def import_model(store, triples):
    """One import into `store` (iri -> [kind, label, props]; store["edges"] a list): the report."""
    nodes, edges = store["nodes"], store["edges"]
    report = dict.fromkeys(["classes_added", "subclass_edges_added", "instances_added", "triples_skipped",
                            "edges_created", "placeholders_created"], 0)
    notes, label_iris = [], {}
    declared, vocabulary_typed, first_type = set(), set(), {}
    for s, p, o in triples:
        if p == RDF + "type" and o[0] == "iri":
            if o[1] == OWL + "Class":
                declared.add(s)
            elif o[1] == OWL + "NamedIndividual":
                pass
            elif vocabulary(o[1]):
                vocabulary_typed.add(s)
            else:
                first_type.setdefault(s, o[1])
    vocabulary_only = vocabulary_typed - declared - set(first_type)

    def ensure_class(iri, is_declared):
        if iri in nodes:
            return iri
        local = local_name(iri)
        other = label_iris.get(local) or next((n[2]["iri"] for n in nodes.values() if n[0] == "Class" and n[1] == local), None)
        label = local
        if other is not None and other != iri:
            label = compact(iri)
            notes.append(f"dos clases con local name `{local}` (`{other}` y `{iri}`): la segunda se etiquetó `{label}`")
        nodes[iri] = ["Class", label, {"iri": iri}]
        report["classes_added"] += 1
        if not is_declared:
            notes.append(f"la clase `{compact(iri)}` se usa sin declararla (`a owl:Class`): se creó")
        label_iris[label] = iri
        return iri

    def ensure_individual(iri, label):
        if iri in nodes:
            if label is not None and "rdf_placeholder" in nodes[iri][2]:
                del nodes[iri][2]["rdf_placeholder"]
                nodes[iri][1] = label
                report["instances_added"] += 1
        elif label is not None:
            nodes[iri] = ["Individual", label, {"iri": iri}]
            report["instances_added"] += 1
        else:
            nodes[iri] = ["Individual", local_name(iri), {"iri": iri, "rdf_placeholder": True}]
            report["placeholders_created"] += 1
        return iri

    def ensure_resource(iri):
        return ensure_individual(iri, local_name(first_type[iri]) if iri in first_type else None)

    def ensure_edge(source, target, edge_type, iri):
        if any(e[:3] == (source, target, edge_type) for e in edges):
            return False
        edges.append((source, target, edge_type, iri))
        return True

    for s, p, o in triples:
        if p == RDF + "type" and o == ("iri", OWL + "Class"):
            ensure_class(s, True)
    for s, p, o in triples:
        if p == RDFS + "subClassOf" and o[0] == "iri":
            child, parent = ensure_class(s, s in declared), ensure_class(o[1], o[1] in declared)
            report["subclass_edges_added"] += ensure_edge(child, parent, "subClassOf", RDFS + "subClassOf")
    for s in dict.fromkeys(s for s, p, o in triples if p == RDF + "type" and s in first_type):
        if s not in declared:
            ensure_individual(s, nodes[ensure_class(first_type[s], first_type[s] in declared)][1])
    for s, p, o in triples:
        if p == RDF + "type" and o[0] == "iri" and not vocabulary(o[1]) and s not in declared:
            cls = ensure_class(o[1], o[1] in declared)
            if s in nodes:
                report["edges_created"] += ensure_edge(s, cls, "instanceOf", RDF + "type")
    pending = defaultdict(lambda: defaultdict(list))
    for s, p, o in triples:
        if p in (RDF + "type", RDFS + "subClassOf") or s in vocabulary_only:
            continue
        name = {RDFS + "comment": "rdfs_comment", RDFS + "label": "rdfs_label"}.get(p)
        if name is None:
            if vocabulary(p):
                continue
            name = local_name(p)
        if o[0] == "lit":
            pending[s][name].append(literal_value(o[1], o[2], notes))
            continue
        source, target, edge_type = ensure_resource(s), ensure_resource(o[1]), name
        if name in ("instanceOf", "subClassOf"):
            edge_type = compact(p)
            notes.append(f"el predicado `{edge_type}` colisiona con la arista reservada `{name}`: se escribió como `{edge_type}`")
        report["edges_created"] += ensure_edge(source, target, edge_type, p)
    for s, values in pending.items():
        props = nodes[ensure_resource(s)][2]
        for name, found in values.items():
            props[name] = found[0] if len(found) == 1 else found
    for s, p, o in triples:
        if s in vocabulary_only:
            skipped = True
        elif p in (RDFS + "label", RDFS + "comment"):
            skipped = False
        elif p == RDF + "type":
            skipped = o[0] == "lit" or (vocabulary(o[1]) and o[1] not in (OWL + "Class", OWL + "NamedIndividual"))
        elif p == RDFS + "subClassOf":
            skipped = o[0] == "lit"
        else:
            skipped = vocabulary(p)
        report["triples_skipped"] += skipped
    report["warnings"] = notes
    return report


def random_triples(rng):
    classes = [NS + "C0", NS + "C1", NS + "C2", NS2 + "C0", NS2 + "C9", OWL + "Thing"]
    individuals = [NS + "a", NS + "b", NS + "c", NS2 + "d"]
    literals = [("x", None), ("é \"q\"", None), ("42", XSD + "int"), ("+7", XSD + "long"), (" 3", XSD + "byte"),
                ("4.0", XSD + "integer"), ("99999999999999999999", XSD + "integer"), ("1e3", XSD + "decimal"),
                ("NaN", XSD + "double"), ("abc", XSD + "float"), ("1", XSD + "boolean"), ("TRUE", XSD + "boolean"),
                ("2020-01-01", XSD + "date"), ("v", XSD + "string")]
    triples = []
    for _ in range(rng.randint(3, 16)):
        k = rng.randrange(9)
        if k == 0:
            triples.append((rng.choice(classes[:5]), RDF + "type", ("iri", OWL + "Class")))
        elif k == 1:
            child, parent = rng.sample(classes[:5], 2)
            triples.append((child, RDFS + "subClassOf", ("iri", rng.choice([parent, OWL + "Thing"]))))
        elif k == 2:
            triples.append((rng.choice(individuals), RDF + "type", ("iri", rng.choice(classes[:5]))))
        elif k == 3:
            triples.append((rng.choice(individuals), RDF + "type",
                            ("iri", rng.choice([OWL + "NamedIndividual", OWL + "ObjectProperty", RDFS + "Class"]))))
        elif k == 4:
            triples.append((rng.choice(individuals), rng.choice([NS + "knows", NS + "instanceOf", NS2 + "subClassOf"]),
                            ("iri", rng.choice(individuals + classes[:2]))))
        elif k in (5, 6):
            triples.append((rng.choice(individuals + classes[:2]),
                            rng.choice([NS + "name", NS2 + "name", RDFS + "label", RDFS + "comment", OWL + "versionInfo"]),
                            ("lit",) + rng.choice(literals)))
        elif k == 7:
            triples += [(NS + "p", RDF + "type", ("iri", OWL + "ObjectProperty")), (NS + "p", RDFS + "label", ("lit", "P", None))]
        else:
            triples.append((rng.choice(individuals), RDFS + "seeAlso", ("iri", rng.choice(individuals))))
    return list(dict.fromkeys(triples))


def turtle(triples):
    def literal(lexical, datatype):
        quoted = '"' + lexical.replace("\\", "\\\\").replace('"', '\\"') + '"'
        return quoted + (f"^^<{datatype}>" if datatype else "")
    body = [f"<{s}> <{p}> {'<' + o[1] + '>' if o[0] == 'iri' else literal(o[1], o[2])} ." for s, p, o in triples]
    return "".join(f"@prefix {p}: <{ns}> .\n" for p, ns in PREFIXES.items()) + "\n".join(body) + "\n"


@pytest.mark.parametrize("seed", range(12))
def test_turtle_import_matches_its_passes(seed):
    pyarrow_ipc = pytest.importorskip("pyarrow.ipc")
    rng = random.Random(seed)
    graph = vetchdb.Graph.in_memory()
    store = {"nodes": {}, "edges": []}
    for _ in range(2):
        triples = random_triples(rng)
        assert graph.import_turtle(turtle(triples)) == import_model(store, triples)
        got = {}
        for row in graph.execute_vtql("FIND * FROM (n)"):
            got[row["n.iri"]] = [row.pop("n.label"), {name[2:]: typed(v) for name, v in row.items() if name != "n.id"}]
        assert got == {iri: [label, {name: typed(v) for name, v in props.items()}]
                       for iri, (_, label, props) in store["nodes"].items()}
        iri_of = {row["n.id"]: row["n.iri"] for row in graph.execute_vtql("FIND n.id, n.iri FROM (n)")}
        table = pyarrow_ipc.open_stream(graph.edges_to_arrow()).read_all().to_pylist() if store["edges"] else []
        assert sorted((iri_of[e["source"]], iri_of[e["target"]], e["edge_type"], e["iri"]) for e in table) == sorted(store["edges"])
    graph.close()


# ---- class filters ----

class Hierarchy:
    """The class hierarchy: registrations, links, instance records and prefixes."""

    def __init__(self, prefixes):
        self.children, self.labels, self.by_label, self.by_iri, self.instances = defaultdict(list), {}, {}, {}, defaultdict(list)
        self.prefixes = prefixes

    def register(self, node, label, iri):
        self.labels[node], self.by_label[label] = label, node
        if isinstance(iri, str):
            self.by_iri[iri] = node

    def below(self, node):
        seen, queue = set(), deque(self.children[node])
        while queue:
            x = queue.popleft()
            if x not in seen:
                seen.add(x)
                queue.extend(self.children[x])
        return seen

    def resolve(self, text):
        if "://" in text:
            return self.by_iri.get(text)
        prefix, _, rest = text.partition(":")
        if rest and self.prefixes.get(prefix, "\0") + rest in self.by_iri:
            return self.by_iri[self.prefixes[prefix] + rest]
        return self.by_label.get(text)

    def members(self, nodes, relation, cls):
        below = self.below(cls)
        if relation == "instanceOf":
            return sorted(n for n, (kind, label) in nodes.items() if kind == "Individual" and (
                any(c == cls or c in below for c in self.instances[n]) if self.instances[n]
                else self.by_label.get(label) in below | {cls}))
        return sorted(n for n, (kind, _) in nodes.items() if kind == "Class" and n != cls and n in below)


def test_class_filters_follow_the_hierarchy_across_imports_deletes_and_reopen(tmp_path):
    rng = random.Random(5)
    path = str(tmp_path / "db")
    graph = vetchdb.Graph.open(path)
    classes = [NS + f"C{i}" for i in range(5)] + [NS2 + "C0"]
    individuals = [NS + f"i{i}" for i in range(6)]
    hierarchy, kinds = None, {}
    references = [c for c in classes] + [local_name(c) for c in classes] + ["ex:C1", "ex2:C0", "ex:C0", "zz:C1", "nope"]
    for step in range(14):
        op = rng.choice(["import", "import", "delete class", "delete link", "reopen"])
        if op == "import":
            triples = [(c, RDFS + "subClassOf", ("iri", p)) for c, p in (rng.sample(classes, 2) for _ in range(rng.randint(1, 5)))]
            triples += [(rng.choice(individuals), RDF + "type", ("iri", rng.choice(classes))) for _ in range(rng.randint(0, 5))]
            triples += [(rng.choice(individuals), NS + "knows", ("iri", rng.choice(individuals)))]
            triples = list(dict.fromkeys(triples))
            graph.import_turtle(turtle(triples))
            rows = graph.execute_vtql("FIND n.id, n.iri, n.label FROM (n)")
            by_iri = {row["n.iri"]: row["n.id"] for row in rows}
            for row in rows:
                kinds[row["n.id"]] = ("Class" if row["n.iri"] in classes else "Individual", row["n.label"])
            hierarchy = hierarchy or Hierarchy(graph.rdf_prefixes())
            for s, p, (_, o) in triples:
                for cls in ([s, o] if p == RDFS + "subClassOf" else [o] if p == RDF + "type" else []):
                    if by_iri[cls] not in hierarchy.labels:
                        hierarchy.register(by_iri[cls], kinds[by_iri[cls]][1], cls)
                if p == RDFS + "subClassOf" and by_iri[s] not in hierarchy.children[by_iri[o]]:
                    hierarchy.children[by_iri[o]].append(by_iri[s])
                if p == RDF + "type" and by_iri[o] not in hierarchy.instances[by_iri[s]]:
                    hierarchy.instances[by_iri[s]].append(by_iri[o])
            hierarchy.prefixes = graph.rdf_prefixes()
        elif op == "delete class":
            victim = rng.choice(sorted(n for n, (kind, _) in kinds.items() if kind == "Class") or [None])
            if victim:
                graph.execute_vtql(f"DELETE (n) WHERE n.id = '{victim}'")
                del kinds[victim]
        elif op == "delete link":
            graph.execute_vtql(f"DELETE (a)-[r:subClassOf]->(b) WHERE a.iri = '{rng.choice(classes)}'")
        else:
            # The open builds the hierarchy again from the stored class nodes and edges.
            graph.close()
            graph = vetchdb.Graph.open(path)
            hierarchy = Hierarchy(graph.rdf_prefixes())
            for row in graph.execute_vtql("FIND n.id, n.iri, n.label FROM (n)"):
                if kinds[row["n.id"]][0] == "Class":
                    hierarchy.register(row["n.id"], row["n.label"], row["n.iri"])
            for relation in ("subClassOf", "instanceOf"):
                for row in graph.execute_vtql(f"FIND a.id, b.id FROM (a)-[r:{relation}]->(b)"):
                    a, b = row["a.id"], row["b.id"]
                    if relation == "subClassOf" and a in hierarchy.labels and b in hierarchy.labels:
                        hierarchy.children[b].append(a)
                    elif relation == "instanceOf" and b in hierarchy.labels:
                        hierarchy.instances[a].append(b)
        for reference in references:
            cls = hierarchy.resolve(reference) if hierarchy else None
            for relation in ("instanceOf", "subClassOf"):
                got = sorted(row["n.id"] for row in graph.execute_vtql(f"FIND n.id FROM (n) WHERE {relation}(n, '{reference}')"))
                assert got == (hierarchy.members(kinds, relation, cls) if cls else []), (step, op, reference, relation)
    graph.close()


# ---- value indexes ----

@pytest.mark.parametrize("index_type", ["hash", "btree"])
def test_index_lookups_keep_each_keys_insertion_order(index_type, tmp_path):
    """A key's node ids come back in the order they were inserted, without repeats, through the index
    road; a value change moves the node to the end of its new key's list, and the open rebuilds the
    lists in storage order. Keys hold far more ids than a short list keeps inline."""
    rng = random.Random(3)
    path = str(tmp_path / "db")
    graph = vetchdb.Graph.open(path)
    graph.create_index("P", "c", index_type)
    lists, value_of = defaultdict(list), {}

    def lookup(value):
        literal = f"'{value}'" if isinstance(value, str) else value
        return [row["n.id"] for row in graph.execute_vtql(f"FIND n.id FROM (n:P) WHERE n.c = {literal}")]

    for step in range(40):
        op = "commit" if step < 3 else rng.choice(["commit", "commit", "update", "update", "delete", "delete", "reopen"])
        nodes = sorted(value_of)
        if op == "commit":
            tx = graph.begin_transaction()
            fresh = {tx.add_node("P", {"c": rng.choice([1, 2, "a"])}): None for _ in range(rng.randint(1, 60))}
            tx.commit()
            for value in (1, 2, "a"):
                got = lookup(value)
                # The order within one commit is the applier's; what was there before keeps its place.
                assert got[:len(lists[value])] == lists[value] and len(got) == len(set(got)), (step, value)
                for node in got[len(lists[value]):]:
                    assert node in fresh
                    value_of[node] = value
                lists[value] = got
            continue
        if op == "update" and nodes:
            for node in rng.sample(nodes, rng.randint(1, min(len(nodes), 12))):
                value = rng.choice([1, 2, "a"])
                literal = f"'{value}'" if isinstance(value, str) else value
                graph.execute_vtql(f"UPDATE (n:P) SET n.c = {literal} WHERE n.id = '{node}'")
                if not same_value(value, value_of[node]):
                    lists[value_of[node]].remove(node)
                    lists[value].append(node)
                    value_of[node] = value
        elif op == "delete" and nodes:
            for node in rng.sample(nodes, rng.randint(1, max(1, len(nodes) // 3))):
                graph.execute_vtql(f"DELETE (n:P) WHERE n.id = '{node}'")
                lists[value_of.pop(node)].remove(node)
        elif op == "reopen":
            graph.close()
            graph = vetchdb.Graph.open(path)
            for value in lists:
                lists[value].sort(key=key)
        for value in (1, 2, "a"):
            assert lookup(value) == lists[value], (step, op, value)
    graph.close()
