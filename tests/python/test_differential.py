"""Differential tests: random FIND queries over small random graphs, and the vector branch of hybrid
search, each compared with a brute-force evaluation written here in Python.

The graphs mix every property type (null, booleans, negative and huge integers, floats with -0.0 and
1e300, empty and non-ASCII strings) and leave properties out at random. The queries cover the node
scan (WHERE with AND/OR across types, DISTINCT, ORDER BY on several keys with missing values, LIMIT
and OFFSET), equality lookups through hash and ordered indexes before and after writes, and linear
patterns of one to three hops in every direction with bounded quantifiers. Everything is seeded, so
a failure names a query that can be run again by hand."""
import functools
import math
import random
import struct
import uuid

import pytest

import vetchdb

MISSING = object()  # an absent property, which is not the same as a stored null

LABELS = ["A", "B", "C"]
PROPS = ["x", "y", "s", "f"]
VALUES = [None, True, False, 0, 1, -1, 2, 3, -7, 2**63 - 1, -(2**63), 2**53 + 1,
          0.0, -0.0, 1.0, 2.0, 1.5, -2.5, 1e300, 3.0,
          "", "a", "A", "b", "ab", "é", "日本", "z", "1", "true"]
COMPARISONS = ["=", "!=", "<", ">", "<=", ">="]


# ---- the value rules: equality by variant, one order across variants ----

def rank(v):
    if v is None:
        return 0
    if isinstance(v, bool):
        return 1
    if isinstance(v, (int, float)):
        return 2
    if isinstance(v, str):
        return 3
    if isinstance(v, bytes):
        return 4
    return 5 if isinstance(v, list) else 6  # a dict is an object


def equal(a, b):
    if rank(a) != rank(b) or isinstance(a, float) != isinstance(b, float):
        return False
    if isinstance(a, list):
        return len(a) == len(b) and all(equal(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):  # pair by pair, in order
        return list(a) == list(b) and all(equal(a[k], b[k]) for k in a)
    return a == b  # floats by value, so 0.0 equals -0.0


def order(a, b):
    ra, rb = rank(a), rank(b)
    if ra != rb:
        return (ra > rb) - (ra < rb)
    if ra == 0:
        return 0
    if ra >= 5:  # element by element (an object's pairs by name, then value), then the length
        pairs = zip(a, b) if ra == 5 else ((x.encode(), y.encode(), a[x], b[y]) for x, y in zip(a, b))
        for pair in pairs:
            c = order(*pair) if ra == 5 else (pair[0] > pair[1]) - (pair[0] < pair[1]) or order(pair[2], pair[3])
            if c:
                return c
        return (len(a) > len(b)) - (len(a) < len(b))
    if ra == 3:
        a, b = a.encode(), b.encode()
    elif ra == 2 and not (isinstance(a, int) and isinstance(b, int)):
        both_floats = isinstance(a, float) and isinstance(b, float)
        a, b = float(a), float(b)  # an integer meets a float as a 64-bit float
        if math.isnan(a) or math.isnan(b):  # NaN is above every other float and equal to every integer
            return math.isnan(a) - math.isnan(b) if both_floats else 0
    return (a > b) - (a < b)


def holds(left, op, right):
    if left is MISSING or right is MISSING:
        return False
    if op == "=":
        return equal(left, right)
    if op == "!=":
        return not equal(left, right)
    c = order(left, right)
    return {"<": c < 0, ">": c > 0, "<=": c <= 0, ">=": c >= 0}[op]


def literal(v):
    if v is None:
        return "null"
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        text = repr(v) if "e" not in repr(v) else f"{int(v)}.0"  # the language has no exponent
        assert float(text) == v
        return text
    return f"'{v}'"


def key(v):
    """A hashable form that tells 1 from 1.0 and True, and 0.0 from -0.0."""
    if isinstance(v, float):
        return ("float", struct.pack(">d", v))
    if isinstance(v, list):
        return ("list", tuple(key(x) for x in v))
    if isinstance(v, dict):
        return ("dict", tuple((k, key(x)) for k, x in v.items()))
    return (type(v).__name__, v)


def row_key(row):
    return tuple(sorted((k, key(v)) for k, v in row.items()))


# ---- random graphs and conditions ----

def make_graph(rng, n_nodes, n_edges):
    g = vetchdb.Graph.in_memory()
    tx = g.begin_transaction()
    nodes, edges = [], []
    for _ in range(n_nodes):
        label = rng.choice(LABELS)
        props = {p: rng.choice(VALUES) for p in PROPS if rng.random() < 0.7}
        nodes.append({"id": tx.add_node(label, props), "label": label, "props": props})
    for _ in range(n_edges):
        a, b = rng.choice(nodes), rng.choice(nodes)
        edge_type = rng.choice(["R", "S"])
        props = {"w": rng.choice(VALUES)} if rng.random() < 0.7 else {}
        edges.append({"id": tx.add_edge(a["id"], b["id"], edge_type, props), "src": a["id"], "dst": b["id"],
                      "type": edge_type, "props": props})
    tx.commit()
    return g, nodes, edges


def node_value(node, prop):
    if prop == "id":
        return node["id"]
    if prop == "label":
        return node["label"]
    return node["props"].get(prop, MISSING)


def edge_value(edge, prop):
    if prop == "type":
        return edge["type"]
    return edge["props"].get(prop, MISSING)


def query_literal(rng):
    # A leading minus in a WHERE operand is not part of the literal, so comparisons use values
    # without one.
    while True:
        v = rng.choice(VALUES)
        if not (rank(v) == 2 and not isinstance(v, bool) and math.copysign(1, v) < 0):
            return v


def random_condition(rng, node_vars, edge_vars=(), depth=0):
    """('and'|'or', left, right) or ('cmp', operand, op, operand); an operand is ('lit', v) or (var, prop)."""
    if depth < 2 and rng.random() < 0.3:
        return (rng.choice(["and", "or"]), random_condition(rng, node_vars, edge_vars, depth + 1),
                random_condition(rng, node_vars, edge_vars, depth + 1))
    if edge_vars and rng.random() < 0.3:
        left = (rng.choice(edge_vars), rng.choice(["w", "type"]))
    else:
        left = (rng.choice(node_vars), rng.choice(PROPS + ["label", "missing"]))
    right = ("lit", query_literal(rng)) if rng.random() < 0.85 else (rng.choice(node_vars), rng.choice(PROPS))
    if rng.random() < 0.1:
        left, right = right, left
    return ("cmp", left, rng.choice(COMPARISONS), right)


def condition_text(c):
    def operand(o):
        return literal(o[1]) if o[0] == "lit" else f"{o[0]}.{o[1]}"
    if c[0] == "cmp":
        return f"{operand(c[1])} {c[2]} {operand(c[3])}"
    left, right = condition_text(c[1]), condition_text(c[2])
    if c[0] == "and" and c[1][0] == "or":
        left = f"({left})"
    if c[2][0] != "cmp":
        right = f"({right})"
    return f"{left} {c[0].upper()} {right}"


def evaluate(c, value_of):
    if c[0] == "and":
        return evaluate(c[1], value_of) and evaluate(c[2], value_of)
    if c[0] == "or":
        return evaluate(c[1], value_of) or evaluate(c[2], value_of)
    operand = lambda o: o[1] if o[0] == "lit" else value_of(*o)
    return holds(operand(c[1]), c[2], operand(c[3]))


# ---- comparing a result with the expected rows ----

def sort_rows(rows, keys):
    def compare(a, b):
        for column, descending in keys:
            x, y = a.get(column, MISSING), b.get(column, MISSING)
            if x is MISSING and y is MISSING:
                continue
            if x is MISSING or y is MISSING:  # missing values go last ascending, first descending
                c = 1 if x is MISSING else -1
                return -c if descending else c
            c = order(x, y)
            if c:
                return -c if descending else c
        return 0
    return sorted(rows, key=functools.cmp_to_key(compare))


def distinct_rows(rows, columns):
    """The first row of each key (absent counts as null), and whether the surviving row of some key
    depends on the scan order (absent against null, 0.0 against -0.0)."""
    kept, open_choice = [], False
    for row in rows:
        values = [row.get(c) for c in columns]
        same = [k for k in kept if all(equal(a, b) for a, b in zip(k[0], values))]
        if same:
            open_choice = open_choice or row_key(same[0][1]) != row_key(row)
            continue
        kept.append((values, row))
    return [row for _, row in kept], open_choice


def mismatch(got, expected, keys=None, limit=None, offset=0):
    """Why `got` is not `expected` (sorted by `keys` when given), or None. Without ORDER BY the
    rows may come in any order; ties of ORDER BY keep scan order, which the model does not know."""
    expected_bag = sorted(row_key(r) for r in expected)
    if keys is not None:
        window = expected[offset:] if limit is None else expected[offset:offset + limit]
        if len(got) != len(window):
            return f"{len(got)} rows, expected {len(window)}"
        for a, b in zip(got, window):
            for column, _ in keys:
                x, y = a.get(column, MISSING), b.get(column, MISSING)
                if (x is MISSING) != (y is MISSING) or (x is not MISSING and order(x, y) != 0):
                    return f"order differs: got {got[:10]}, expected {window[:10]}"
    if limit is None and offset == 0:
        got_bag = sorted(row_key(r) for r in got)
        return None if got_bag == expected_bag else f"got {got_bag[:8]}, expected {expected_bag[:8]}"
    wanted = max(0, min(len(expected) - offset, limit if limit is not None else len(expected)))
    if len(got) != wanted:
        return f"{len(got)} rows, expected {wanted}"
    pool = list(expected_bag)
    for row in got:
        if row_key(row) not in pool:
            return f"row {row} is not a result row"
        pool.remove(row_key(row))
    return None


def rows_of(g, text):
    return [dict(row) for row in g.execute_vtql(text)]


# ---- single node patterns ----

def scan_query(rng, nodes):
    label = rng.choice(LABELS + [None])
    projected = rng.sample(PROPS + ["id", "label"], rng.randint(1, 3))
    columns = [f"n.{p}" for p in projected]
    condition = random_condition(rng, ["n"]) if rng.random() < 0.8 else None
    distinct = rng.random() < 0.2
    keys = None
    if rng.random() < 0.5:
        keys = [(c, rng.random() < 0.5) for c in rng.sample(columns, rng.randint(1, len(columns)))]
    limit, offset = None, 0
    if rng.random() < 0.3 and not (distinct and keys is None):  # LIMIT streams before DISTINCT
        limit = rng.randint(0, 8)
        offset = rng.randint(0, 5) if rng.random() < 0.5 else 0
    text = (f"FIND {'DISTINCT ' if distinct else ''}{', '.join(columns)} FROM (n{':' + label if label else ''})"
            + (f" WHERE {condition_text(condition)}" if condition else "")
            + (" ORDER BY " + ", ".join(c + (" DESC" if d else " ASC") for c, d in keys) if keys else "")
            + (f" LIMIT {limit}" + (f" OFFSET {offset}" if offset else "") if limit is not None else ""))
    rows = []
    for node in nodes:
        if label and node["label"] != label:
            continue
        if condition and not evaluate(condition, lambda var, prop: node_value(node, prop) if var == "n" else MISSING):
            continue
        rows.append({c: node_value(node, p) for c, p in zip(columns, projected) if node_value(node, p) is not MISSING})
    if distinct:
        rows, open_choice = distinct_rows(rows, columns)
        if open_choice:  # only the number of rows is fixed
            wanted = max(0, min(len(rows) - offset, len(rows) if limit is None else limit))
            return text, lambda got: None if len(got) == wanted else f"{len(got)} rows, expected {wanted}"
    if keys:
        rows = sort_rows(rows, keys)
    return text, lambda got: mismatch(got, rows, keys, limit, offset)


# ---- linear patterns ----

def expand(nodes, edges, elements):
    """Every binding of a linear pattern: (node variables, edge variables)."""
    by_id = {n["id"]: n for n in nodes}

    def matches(node, pattern):
        return not pattern.get("label") or node["label"] == pattern["label"]

    def steps(node_id, rel):
        for e in edges:
            if rel.get("type") and e["type"] != rel["type"]:
                continue
            if rel["dir"] in ("out", "both") and e["src"] == node_id:
                yield e, e["dst"]
            if rel["dir"] in ("in", "both") and e["dst"] == node_id:
                yield e, e["src"] if e["src"] != node_id or rel["dir"] == "in" else e["dst"]

    bindings = [([n], {elements[0]["var"]: n}, {}) for n in nodes if matches(n, elements[0])]
    for i in range(1, len(elements), 2):
        rel, target = elements[i], elements[i + 1]
        grown = []
        for path, node_vars, edge_vars in bindings:
            if "hops" in rel:  # breadth first, no node twice within the hop
                low, high = rel["hops"]
                queue = [(path[-1]["id"], {path[-1]["id"]}, 0)]
                while queue:
                    at, seen, depth = queue.pop(0)
                    if depth >= high:
                        continue
                    for e, next_id in steps(at, rel):
                        if next_id in seen:
                            continue
                        if depth + 1 >= low and matches(by_id[next_id], target):
                            grown.append((path + [by_id[next_id]], dict(node_vars, **{target["var"]: by_id[next_id]}),
                                          edge_vars))
                        queue.append((next_id, seen | {next_id}, depth + 1))
            else:
                for e, next_id in steps(path[-1]["id"], rel):
                    if matches(by_id[next_id], target):
                        more_edges = dict(edge_vars, **{rel["var"]: e}) if rel.get("var") else edge_vars
                        grown.append((path + [by_id[next_id]], dict(node_vars, **{target["var"]: by_id[next_id]}),
                                      more_edges))
        bindings = grown
    return [(node_vars, edge_vars) for _, node_vars, edge_vars in bindings]


def pattern_text(elements):
    text = ""
    for i, e in enumerate(elements):
        if i % 2 == 0:
            text += f"({e['var']}{':' + e['label'] if e.get('label') else ''})"
        else:
            left, right = {"out": ("-", "->"), "in": ("<-", "-"), "both": ("<-", "->")}[e["dir"]]
            hops = "{%d,%d}" % e["hops"] if "hops" in e else ""
            text += f"{left}[{e.get('var', '')}{':' + e['type'] if e.get('type') else ''}]{right}{hops}"
    return text


def pattern_query(rng, nodes, edges):
    hops = rng.choice([1, 1, 2, 2, 3])
    elements, node_vars, edge_vars = [], [], []
    for i in range(hops + 1):
        if i:
            rel = {"dir": "out" if hops == 1 else rng.choice(["out", "in", "both"])}
            if rng.random() < 0.7:
                rel["type"] = rng.choice(["R", "S"])
            if hops > 1 and rel["dir"] != "both" and rng.random() < 0.15:
                low = rng.randint(1, 2)
                rel["hops"] = (low, low + rng.randint(0, 2))
            elif rng.random() < 0.6:
                rel["var"] = f"r{i}"
                edge_vars.append(rel["var"])
            elements.append(rel)
        node = {"var": f"v{i}"}
        if rng.random() < 0.5:
            node["label"] = rng.choice(LABELS)
        elements.append(node)
        node_vars.append(node["var"])
    condition = random_condition(rng, node_vars, edge_vars) if rng.random() < 0.7 else None
    projected = list(dict.fromkeys(
        (rng.choice(edge_vars), rng.choice(["w", "type"])) if edge_vars and rng.random() < 0.25
        else (rng.choice(node_vars), rng.choice(PROPS + ["id", "label"])) for _ in range(rng.randint(1, 3))))
    columns = [f"{v}.{p}" for v, p in projected]
    keys = [(c, rng.random() < 0.5) for c in rng.sample(columns, rng.randint(1, len(columns)))] \
        if rng.random() < 0.4 else None
    text = (f"FIND {', '.join(columns)} FROM {pattern_text(elements)}"
            + (f" WHERE {condition_text(condition)}" if condition else "")
            + (" ORDER BY " + ", ".join(c + (" DESC" if d else "") for c, d in keys) if keys else ""))

    def value_of(nv, ev):
        def value(var, prop):
            if var in nv:
                return node_value(nv[var], prop)
            return edge_value(ev[var], prop) if var in ev else MISSING
        return value

    rows = []
    for nv, ev in expand(nodes, edges, elements):
        value = value_of(nv, ev)
        if condition and not evaluate(condition, value):
            continue
        rows.append({c: value(v, p) for c, (v, p) in zip(columns, projected) if value(v, p) is not MISSING})
    if keys:
        rows = sort_rows(rows, keys)
    return text, lambda got: mismatch(got, rows, keys)


def check(g, queries):
    failures = []
    for text, verdict in queries:
        why = verdict(rows_of(g, text))
        if why:
            failures.append(f"{text}\n    {why}")
    assert not failures, "\n".join(failures[:5])


@pytest.mark.parametrize("seed", [1, 2, 3, 4, 6])
def test_single_node_queries_agree_with_brute_force(seed):
    rng = random.Random(seed)
    g, nodes, _ = make_graph(rng, rng.randint(20, 80), 0)
    check(g, [scan_query(rng, nodes) for _ in range(150)])


def equality_queries(rng, nodes):
    for _ in range(60):
        label, prop = rng.choice(LABELS), rng.choice(PROPS)
        present = [n["props"][prop] for n in nodes if n["label"] == label and prop in n["props"]]
        value = rng.choice(present) if present and rng.random() < 0.8 else query_literal(rng)
        if rank(value) == 2 and not isinstance(value, bool) and (value == 0 or math.copysign(1, value) < 0):
            value = query_literal(rng)  # which zero a hash lookup of 0.0 finds is the index's choice
        rows = [{"n.id": n["id"], f"n.{prop}": n["props"][prop]} for n in nodes
                if n["label"] == label and holds(n["props"].get(prop, MISSING), "=", value)]
        yield (f"FIND n.id, n.{prop} FROM (n:{label}) WHERE n.{prop} = {literal(value)}",
               lambda got, rows=rows: mismatch(got, rows))


@pytest.mark.parametrize("seed", [2, 4])
def test_equality_lookups_through_indexes_agree_with_brute_force_before_and_after_writes(seed):
    rng = random.Random(seed)
    g, nodes, _ = make_graph(rng, 60, 0)
    for i, label in enumerate(LABELS):
        for prop in PROPS:
            g.create_index(label, prop, "hash" if i % 2 else "btree")
    check(g, list(equality_queries(rng, nodes)))
    for victim in rng.sample(nodes, 10):
        g.execute_vtql(f"DELETE (n:{victim['label']}) WHERE n.id = '{victim['id']}'")
        nodes.remove(victim)
    g.execute_vtql("UPDATE (n:A) SET n.x = 'moved' WHERE n.y >= 0")
    for node in nodes:
        if node["label"] == "A" and holds(node["props"].get("y", MISSING), ">=", 0):
            node["props"]["x"] = "moved"
    check(g, list(equality_queries(rng, nodes)))


@pytest.mark.parametrize("seed", [2, 6])
def test_pattern_queries_agree_with_brute_force(seed):
    rng = random.Random(seed)
    g, nodes, edges = make_graph(rng, rng.randint(15, 40), rng.randint(20, 70))
    check(g, [pattern_query(rng, nodes, edges) for _ in range(120)])


@pytest.mark.parametrize("first", [0.0, -0.0])
def test_distinct_takes_both_zeros_for_one_key(first):
    g = vetchdb.Graph.in_memory()
    g.execute_vtql(f"ADD (a:P {{v: {literal(first)}, w: 1}})")
    g.execute_vtql(f"ADD (b:P {{v: {literal(-first)}, w: 1}})")
    rows = rows_of(g, "FIND DISTINCT n.v, n.w FROM (n:P)")
    assert len(rows) == 1 and rows[0]["n.v"] == 0.0 and rows[0]["n.w"] == 1


@pytest.mark.parametrize("value, text", [
    (1e23, "100000000000000000000000"),
    (123456789012345680000.0, "123456789012345680000"),
    (1e300, "1" + "0" * 300),
])
def test_group_by_key_text_of_a_float_is_its_shortest_digits(value, text):
    g = vetchdb.Graph.in_memory()
    tx = g.begin_transaction()
    tx.add_node("P", {"v": value})
    tx.add_node("P", {"v": 0.5})
    tx.commit()
    keys = sorted(row["n.v"] for row in g.execute_vtql("FIND n.v, count(n) AS c FROM (n:P) GROUP BY n.v"))
    assert keys == sorted(["0.5", text])


# ---- vector branch of hybrid search ----

def cosine_distance(a, b):
    """32-bit products summed in 64 bits, 1 - cos raised to 0 and narrowed to 32 bits; 0 when
    either vector is zero (a zero query; a stored zero vector is never found, having no direction)."""
    f32 = lambda v: struct.unpack("f", struct.pack("f", v))[0]
    dot = sum(f32(f32(x) * f32(y)) for x, y in zip(a, b))
    na, nb = sum(f32(f32(x) * f32(x)) for x in a), sum(f32(f32(y) * f32(y)) for y in b)
    if na == 0 or nb == 0:
        return 0.0
    return f32(max(0.0, 1 - dot / math.sqrt(na * nb)))


def test_vector_branch_of_hybrid_search_agrees_with_an_exact_scan():
    rng = random.Random(7)
    g = vetchdb.Graph.in_memory()
    tx = g.begin_transaction()
    ids = [tx.add_node(rng.choice("AB"), {"c": rng.randint(0, 2)}) for _ in range(120)]
    tx.commit()
    info = {row["n.id"]: (row["n.label"], row["n.c"]) for row in rows_of(g, "FIND n.id, n.label, n.c FROM (n)")}
    dims = {"m1": 3, "m2": 5}
    vectors = {m: {} for m in dims}
    for node in ids:
        for model, dim in dims.items():
            vectors[model][node] = [rng.choice([rng.gauss(0, 1), 0.0, 1.0]) for _ in range(dim)]
            g.add_node_embedding(node, vectors[model][node], model)
    for node in rng.sample(ids, 15):
        g.execute_vtql(f"DELETE (n) WHERE n.id = '{node}'")
        for model in dims:
            del vectors[model][node]
    for node in rng.sample(sorted(vectors["m1"]), 15):
        vectors["m1"][node] = [rng.gauss(0, 1) for _ in range(3)]
        g.add_node_embedding(node, vectors["m1"][node], "m1")
    for _ in range(40):
        model = rng.choice(sorted(dims))
        query = [rng.gauss(0, 1) for _ in range(dims[model])]
        k, label, props = rng.choice([0, 1, 5, 200]), rng.choice([None, "A"]), rng.choice([None, {"c": 1}])
        allowed = [n for n, v in vectors[model].items()
                   if any(v) and (label is None or info[n][0] == label) and (props is None or info[n][1] == 1)]
        ranked = sorted(allowed, key=lambda n: (cosine_distance(query, vectors[model][n]), uuid.UUID(n).bytes))
        got = [hit["node_id"] for hit in g.search_hybrid(vector=query, model=model, k=k, label=label, props=props)]
        assert got == ranked[:k], (model, k, label, props)
