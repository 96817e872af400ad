"""Differential tests of VTQL statements against a model written here: random FIND, UPDATE, DELETE
and ADD statements over small random graphs, with every kind of index on random label/property
pairs, across reopen; every result and, after each write, the whole graph are compared with the
model.

The value rules (equality by variant, one order across variants, literals, sorting, comparing row
lists) come from test_differential.py; this file adds operands with arithmetic and negation,
conditions with NOT, and the write statements. Nodes sometimes store properties named `label`
and `id`, which `n.label` and `n.id` never read. Everything is seeded: a failure names the
statement to run again by hand."""
import math
import random
import struct

import pytest

import vetchdb
from test_differential import MISSING, holds, literal, mismatch, sort_rows

LABELS = ["A", "B", "C"]
PROPS = ["x", "y", "s"]
# Finite floats only: computed values never reach NaN, which has an order of its own.
VALUES = [None, True, False, 0, 1, -1, 2, 3, -7, 2**63 - 1, 0.0, -0.0, 1.0, 2.5, 1e15 + 0.5,
          "", "a", "b", "é", "1"]
INDEX_TYPES = ["hash", "btree", "fulltext", "taxonomy"]


# ---- operands: literals, properties, negation and arithmetic; no value is MISSING ----

def wrap(v):
    v &= (1 << 64) - 1
    return v - (1 << 64) if v >= 1 << 63 else v


def is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def arithmetic(op, a, b):
    if not (is_number(a) and is_number(b)):
        return MISSING
    if isinstance(a, int) and isinstance(b, int):
        if op == "/":
            return MISSING if b == 0 else a / b
        if op == "%":
            if b == 0:
                return MISSING
            return 0 if b == -1 else int(math.fmod(a, b))
        return wrap({"+": a + b, "-": a - b, "*": a * b}[op])
    a, b = float(a), float(b)
    if op in "/%" and b == 0:
        return MISSING
    if op == "%":
        return math.nan if math.isinf(a) else math.fmod(a, b)
    return {"+": a + b, "-": a - b, "*": a * b, "/": a / b if op == "/" else 0}[op]


def operand_value(o, value_of):
    kind = o[0]
    if kind == "lit":
        return o[1]
    if kind == "prop":
        return value_of(o[1], o[2])
    if kind == "neg":
        v = operand_value(o[1], value_of)
        return wrap(-v) if isinstance(v, int) and is_number(v) else (-v if is_number(v) else MISSING)
    a, b = operand_value(o[2], value_of), operand_value(o[3], value_of)
    return MISSING if a is MISSING or b is MISSING else arithmetic(o[1], a, b)


def operand_text(o):
    if o[0] == "lit":
        return literal(o[1])
    if o[0] == "prop":
        return f"{o[1]}.{o[2]}"
    if o[0] == "neg":
        return f"-({operand_text(o[1])})"
    return f"({operand_text(o[2])} {o[1]} {operand_text(o[3])})"


def random_operand(rng, variables, props, depth=0):
    r = rng.random()
    if r < 0.3:
        return ("lit", rng.choice(VALUES))
    if depth < 2 and r < 0.45:
        return ("ar", rng.choice("+-*/%"), random_operand(rng, variables, props, depth + 1),
                random_operand(rng, variables, props, depth + 1))
    if depth < 2 and r < 0.5:
        return ("neg", random_operand(rng, variables, props, depth + 1))
    return ("prop", rng.choice(variables), rng.choice(props))


# ---- conditions: comparisons, AND, OR, NOT, a bare property (true when it is Bool true) ----

def random_condition(rng, variables, props, depth=0):
    r = rng.random()
    if depth < 2 and r < 0.3:
        return (rng.choice(["AND", "OR"]), random_condition(rng, variables, props, depth + 1),
                random_condition(rng, variables, props, depth + 1))
    if depth < 2 and r < 0.38:
        return ("NOT", random_condition(rng, variables, props, depth + 1))
    if r < 0.42:
        return ("bare", rng.choice(variables), rng.choice(props))
    left = ("prop", rng.choice(variables), rng.choice(props + ["label"]))
    if rng.random() < 0.25:
        left = random_operand(rng, variables, props, 1)
    right = ("lit", rng.choice(VALUES)) if rng.random() < 0.8 else random_operand(rng, variables, props, 1)
    return ("cmp", left, rng.choice(["=", "!=", "<", ">", "<=", ">="]), right)


def condition_text(c):
    if c[0] in ("AND", "OR"):
        return f"({condition_text(c[1])} {c[0]} {condition_text(c[2])})"
    if c[0] == "NOT":
        return f"!({condition_text(c[1])})"
    if c[0] == "bare":
        return f"{c[1]}.{c[2]}"
    return f"{operand_text(c[1])} {c[2]} {operand_text(c[3])}"


def evaluate(c, value_of):
    if c[0] == "AND":
        return evaluate(c[1], value_of) and evaluate(c[2], value_of)
    if c[0] == "OR":
        return evaluate(c[1], value_of) or evaluate(c[2], value_of)
    if c[0] == "NOT":
        return not evaluate(c[1], value_of)
    if c[0] == "bare":
        return value_of(c[1], c[2]) is True
    return holds(operand_value(c[1], value_of), c[2], operand_value(c[3], value_of))


# ---- the model graph ----

class Model:
    def __init__(self):
        self.nodes = {}  # id -> {"label", "props"}
        self.edges = {}  # id -> {"src", "dst", "type", "props"}

    def member(self, record_id, prop):
        """What `v.prop` reads of a node or an edge: its id, its label or type, or the stored
        property (a node's property named label, or an edge's named type, is never read)."""
        if prop in ("", "id"):
            return record_id
        record = self.nodes.get(record_id) or self.edges[record_id]
        if prop == ("label" if record_id in self.nodes else "type"):
            return record[prop]
        return record["props"].get(prop, MISSING)

    def matches(self, source, rel_type, direction, target):
        """One-hop matches (source id, edge id, target id) of (a:source)-[r:rel_type]->(b:target)."""
        found = []
        for edge_id, e in self.edges.items():
            if rel_type and e["type"] != rel_type:
                continue
            ends = []
            if direction in ("out", "both"):
                ends.append((e["src"], e["dst"]))
            if direction in ("in", "both"):
                ends.append((e["dst"], e["src"]))
            for a, b in ends:
                if (not source or self.nodes[a]["label"] == source) and (not target or self.nodes[b]["label"] == target):
                    found.append((a, edge_id, b))
        return found


def build(rng, path):
    g = vetchdb.Graph.open(path)
    model = Model()
    tx = g.begin_transaction()
    for k in range(rng.randint(15, 35)):
        label = rng.choice(LABELS)
        props = {p: rng.choice(VALUES) for p in PROPS if rng.random() < 0.7}
        props["k"] = k  # always there: values computed from it never fail
        if rng.random() < 0.25:  # shadowed by the node's own label / id
            props[rng.choice(["label", "id"])] = rng.choice(LABELS + ["x"])
        model.nodes[tx.add_node(label, props)] = {"label": label, "props": props}
    ids = list(model.nodes)
    for _ in range(rng.randint(10, 50)):
        a = rng.choice(ids)
        b = a if rng.random() < 0.08 else rng.choice(ids)
        edge_type = rng.choice(["R", "S"])
        props = {"w": rng.choice(VALUES)} if rng.random() < 0.7 else {}
        model.edges[tx.add_edge(a, b, edge_type, props)] = {"src": a, "dst": b, "type": edge_type, "props": props}
    tx.commit()
    return g, model


def result_of(g, text):
    try:
        result = g.execute_vtql(text)
    except RuntimeError as error:
        return "error", str(error)
    if result.kind == "query":
        return "rows", [dict(row) for row in result]
    return result.kind, result.write


def stored_state(g):
    """Every node (label, properties) and edge (ends, type, properties) as the graph holds them.
    Node-binding rows show a property named label or id under the node's own."""
    def value_key(v):
        return ("float", struct.pack(">d", v)) if isinstance(v, float) else (type(v).__name__, v)
    nodes = {}
    for row in g.execute_vtql("FIND * FROM (n)"):
        row = dict(row)
        nodes[row["n.id"]] = (row["n.label"], sorted((k[2:], value_key(v)) for k, v in row.items()
                                                     if k not in ("n.id", "n.label")))
    edges = sorted((row["a.id"], row["b.id"], row["r.type"],
                    sorted((k[2:], value_key(v)) for k, v in dict(row).items() if k.startswith("r.") and k not in ("r.id", "r.type")))
                   for row in g.execute_vtql("FIND * FROM (a)-[r]->(b)"))
    return nodes, edges


def model_state(model):
    def value_key(v):
        return ("float", struct.pack(">d", v)) if isinstance(v, float) else (type(v).__name__, v)
    nodes = {i: (n["label"], sorted((k, value_key(v)) for k, v in n["props"].items() if k not in ("label", "id")))
             for i, n in model.nodes.items()}
    edges = sorted((e["src"], e["dst"], e["type"], sorted((k, value_key(v)) for k, v in e["props"].items()))
                   for e in model.edges.values())
    return nodes, edges


# ---- statements ----

def find_statement(rng, model):
    """A FIND over one labelled node: mostly the `n.p = literal` shape the index road answers."""
    label = rng.choice(LABELS)
    prop = rng.choice(PROPS + ["label", "id"])
    if prop in ("label", "id") and rng.random() < 0.7:
        value = label if prop == "label" else rng.choice(list(model.nodes) + ["x"])
    else:
        present = [model.member(i, prop) for i, n in model.nodes.items() if n["label"] == label]
        present = [v for v in present if v is not MISSING]
        value = rng.choice(present) if present and rng.random() < 0.8 else rng.choice(VALUES)
    condition = ("cmp", ("prop", "n", prop), "=", ("lit", value))
    if rng.random() < 0.3:
        condition = random_condition(rng, ["n"], PROPS)
    columns = rng.sample(["x", "y", "s", "id"], rng.randint(1, 3))
    computed = ("ar", "+", random_operand(rng, ["n"], PROPS, 1), ("lit", 1)) if rng.random() < 0.3 else None
    keys = [(f"n.{c}", rng.random() < 0.5) for c in rng.sample(columns, rng.randint(1, len(columns)))] \
        if rng.random() < 0.4 else None
    if computed and keys and rng.random() < 0.5:  # ORDER BY the computed column by its name
        keys.insert(0, (f"expr_{len(columns)}", rng.random() < 0.5))
    limit = rng.randint(0, 6) if rng.random() < 0.3 else None
    text = (f"FIND {', '.join('n.' + c for c in columns)}{', ' + operand_text(computed) if computed else ''} "
            f"FROM (n:{label}) WHERE {condition_text(condition)}"
            + (" ORDER BY " + ", ".join(k + (" DESC" if d else "") for k, d in keys) if keys else "")
            + (f" LIMIT {limit}" if limit is not None else ""))
    rows = []
    for node_id, node in model.nodes.items():
        value_of = lambda var, p, node_id=node_id: model.member(node_id, p) if var == "n" else MISSING
        if node["label"] != label or not evaluate(condition, value_of):
            continue
        row = {f"n.{c}": model.member(node_id, c) for c in columns if model.member(node_id, c) is not MISSING}
        if computed and (v := operand_value(computed, value_of)) is not MISSING:
            row[f"expr_{len(columns)}"] = v
        rows.append(row)
    if keys:
        rows = sort_rows(rows, keys)
    return text, lambda got: mismatch(got, rows, keys, limit)


def node_write(rng, model):
    """UPDATE with computed values, or DELETE, over one node pattern: the summary it must report,
    with the model changed as the statement changes the graph (unchanged when it must fail)."""
    label = rng.choice(LABELS + [None])
    condition = random_condition(rng, ["n"], PROPS) if rng.random() < 0.85 else None
    pattern = f"(n{':' + label if label else ''})"
    chosen = [i for i, n in model.nodes.items() if (not label or n["label"] == label) and
              (not condition or evaluate(condition, lambda var, p, i=i: model.member(i, p) if var == "n" else MISSING))]
    where = f" WHERE {condition_text(condition)}" if condition else ""
    if rng.random() < 0.6:
        assignments = [(p, random_operand(rng, ["n"], PROPS, 1) if rng.random() < 0.6 else ("lit", rng.choice(VALUES)))
                       for p in rng.sample(PROPS, rng.randint(1, 2))]
        text = f"UPDATE {pattern} SET {', '.join(f'n.{p} = {operand_text(e)}' for p, e in assignments)}{where}"
        values = {i: {p: operand_value(e, lambda var, q, i=i: model.member(i, q)) for p, e in assignments} for i in chosen}
        if any(v is MISSING for vs in values.values() for v in vs.values()):
            return text, None  # a value that cannot be computed fails the statement
        for i, vs in values.items():
            model.nodes[i]["props"].update(vs)
        return text, {"nodes_updated": len(chosen), "properties_changed": len(chosen) * len(assignments)}
    gone = set(chosen)
    edges = [e for e, v in model.edges.items() if v["src"] in gone or v["dst"] in gone]
    for e in edges:
        del model.edges[e]
    for i in chosen:
        del model.nodes[i]
    return f"DELETE {pattern}{where}", {"nodes_deleted": len(chosen), "edges_deleted": len(edges)}


def relationship_write(rng, model):
    """UPDATE or DELETE over one hop. An UPDATE's values read the record they are assigned to, so
    each record's new values are fixed whichever row selected it."""
    source, target = rng.choice(LABELS + [None]), rng.choice(LABELS + [None])
    rel_type, direction = rng.choice(["R", "S", None]), rng.choice(["out", "in", "both"])
    condition = random_condition(rng, ["a", "b", "r"], PROPS + ["w"]) if rng.random() < 0.7 else None
    inner = "r" + (":" + rel_type if rel_type else "")
    arrow = {"out": f"-[{inner}]->", "in": f"<-[{inner}]-", "both": f"<-[{inner}]->"}[direction]
    pattern = f"(a{':' + source if source else ''}){arrow}(b{':' + target if target else ''})"
    where = f" WHERE {condition_text(condition)}" if condition else ""

    def scope(match):
        a, edge_id, b = match
        return lambda var, p: model.member(a, p) if var == "a" else (
            model.member(b, p) if var == "b" else model.member(edge_id, p))
    rows = [m for m in model.matches(source, rel_type, direction, target) if not condition or evaluate(condition, scope(m))]
    if rng.random() < 0.4:
        gone = list(dict.fromkeys(edge_id for _, edge_id, _ in rows))
        for e in gone:
            del model.edges[e]
        return f"DELETE {pattern}{where}", {"nodes_deleted": 0, "edges_deleted": len(gone)}
    assignments = []
    for var in rng.sample(["a", "b", "r"], rng.randint(2, 3)):
        props = ["w"] if var == "r" else PROPS
        prop = rng.choice(props)
        # mostly k, which every node holds: the statement then succeeds and each node's new value
        # shows which row it was computed in
        value = ("prop", var, "w" if var == "r" else rng.choice(["k", "k", "k", "x"])) if rng.random() < 0.7 \
            else ("lit", rng.choice(VALUES))
        if rng.random() < 0.3:
            value = ("ar", "+", value, ("lit", 1))
        assignments.append((var, prop, value))
    text = f"UPDATE {pattern} SET {', '.join(f'{v}.{p} = {operand_text(e)}' for v, p, e in assignments)}{where}"
    nodes, edges = {}, {}
    for a, edge_id, b in rows:
        for var, prop, value in assignments:
            record = {"a": a, "b": b, "r": edge_id}[var]
            store = edges if var == "r" else nodes
            store.setdefault(record, {})
            store[record][(var, prop)] = value
    new_nodes, new_edges, changed = {}, {}, 0
    for store, new in ((nodes, new_nodes), (edges, new_edges)):
        for record, assigned in store.items():
            values = {}
            for var, prop, value in assignments:  # statement order; the last of one name wins
                if (var, prop) in assigned:
                    v = operand_value(value, lambda var_, p, record=record: model.member(record, p))
                    if v is MISSING:
                        return text, None
                    values[prop] = v
                    changed += 1
            new[record] = values
    for i, values in new_nodes.items():
        model.nodes[i]["props"].update(values)
    for e, values in new_edges.items():
        model.edges[e]["props"].update(values)
    return text, {"nodes_updated": len(new_nodes), "edges_updated": len(new_edges), "properties_changed": changed}


def add_statement(rng, model):
    """ADD of one node or one hop; `record` enters what it created into the model, given the ids
    the statement reports."""
    nodes = [(rng.choice(LABELS), {p: rng.choice(VALUES) for p in PROPS if rng.random() < 0.6})
             for _ in range(rng.randint(1, 2))]
    edge = (rng.choice(["R", "S"]), {"w": rng.choice(VALUES)} if rng.random() < 0.5 else {}, rng.random() < 0.5)
    texts = [f"(v{i}:{label} {{{', '.join(f'{p}: {literal(v)}' for p, v in props.items())}}})"
             for i, (label, props) in enumerate(nodes)]
    inner = f":{edge[0]}" + (f" {{w: {literal(edge[1]['w'])}}}" if edge[1] else "")
    text = "ADD " + (f"-[{inner}]->" if edge[2] else f"<-[{inner}]-").join(texts)

    def record(created_ids):
        for node_id, (label, props) in zip(created_ids, nodes):
            model.nodes[node_id] = {"label": label, "props": props}
        if len(created_ids) == 2:
            src, dst = created_ids if edge[2] else created_ids[::-1]
            model.edges[("added", text, created_ids[0])] = {"src": src, "dst": dst, "type": edge[0], "props": edge[1]}
    return text, {"nodes_created": len(nodes), "edges_created": len(nodes) - 1}, record


@pytest.mark.parametrize("seed", range(12))
def test_statements_agree_with_the_model_on_every_index_road_and_after_reopen(seed, tmp_path):
    rng = random.Random(seed)
    path = str(tmp_path / "db")
    g, model = build(rng, path)
    for label in LABELS:
        for prop in PROPS + ["label", "id"]:
            index_type = rng.choice(INDEX_TYPES)
            if rng.random() < 0.5:
                kind, got = result_of(g, f"CREATE INDEX ON {label}({prop}) TYPE {index_type}")
                # a full-text index takes string values only
                assert kind == "index" or index_type == "fulltext" and "only supports string" in got, got
    try:
        for step in range(120):
            r = rng.random()
            if r < 0.55:
                text, check = find_statement(rng, model)
                kind, got = result_of(g, text)
                assert kind == "rows", f"{text}: {got}"
                assert check(got) is None, f"{text}: {check(got)}"
                continue
            if r < 0.62:
                text, summary, record = add_statement(rng, model)
                kind, got = result_of(g, text)
                assert kind == "write" and {k: got[k] for k in summary} == summary, f"{text}: {got}"
                record(got["created_ids"])
            elif r < 0.95:
                text, summary = (node_write if r < 0.78 else relationship_write)(rng, model)
                kind, got = result_of(g, text)
                if summary is None:
                    assert kind == "error", f"{text} should fail: {got}"
                    continue
                assert kind == "write", f"{text}: {got}"
                assert {k: got[k] for k in summary} == summary, text
            else:
                g.close()
                g = vetchdb.Graph.open(path)
                text = "reopen"
            assert stored_state(g) == model_state(model), f"after {text}"
    finally:
        g.close()


@pytest.mark.parametrize("seed", range(4))
def test_a_where_selects_the_same_matches_on_the_one_hop_and_the_path_road(seed, tmp_path):
    """(a)-[:R]->{1,1}(b) goes the path road and matches what (a)-[:R]->(b) matches, self-loops
    aside (a quantified hop never returns to its start): a WHERE without path functions must keep
    the same matches on both, or fail on the path road, whose operators refuse values of the wrong
    kind where the other roads compare them as missing."""
    rng = random.Random(seed)
    g, _ = build(rng, str(tmp_path / "db"))
    compared = 0
    try:
        for _ in range(60):
            condition = condition_text(random_condition(rng, ["a", "b"], PROPS + ["k"]))
            arrow = rng.choice(["-[:R]->", "<-[:R]-", "<-[:R]->"])
            quantified = arrow.replace("]->", "]->{1,1}") if arrow.endswith("->") else arrow + "{1,1}"
            texts = [f"FIND a.k, b.k, b.x FROM (a){a}(b) WHERE {condition}" for a in (arrow, quantified)]
            one_hop, path = result_of(g, texts[0]), result_of(g, texts[1])
            assert one_hop[0] == "rows", f"{texts[0]}: {one_hop[1]}"
            if path[0] == "error":
                continue
            compared += 1
            loops_aside = [row for row in one_hop[1] if row["a.k"] != row["b.k"]]
            assert mismatch(path[1], loops_aside) is None, f"{texts[1]}: {mismatch(path[1], loops_aside)}"
        assert compared > 20
    finally:
        g.close()
