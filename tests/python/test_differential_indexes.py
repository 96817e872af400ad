"""Differential tests of one question asked several ways: the same random graph is stored three
times, without indexes, with hash indexes made before the load and with ordered indexes made after
it, and every FIND is run on all three before and after a close and reopen and after writes of
every kind (statements, transactions, upserts, deletions, indexes dropped and made again). The
queries take each road: the index seek, the scan with and without a bounded sort, aggregation,
the count-only groups read from the stored bytes, one-hop patterns and their counts. The answers
must agree with each other and with a model written here in Python. The ordered and full-text
indexes are also asked directly and checked against their own models.

The values include the ones where the shared order is delicate: NaN, the infinities, -0.0, the
integers around 2^53 (which a float cannot tell apart), the 64-bit extremes, empty and non-ASCII
strings, byte strings, lists and objects (with NaN and -0.0 inside), and missing properties. Everything is seeded, so a failure names a query to run again."""
import functools
import math
import os
import random
from decimal import Decimal
from fractions import Fraction

import pytest

import vetchdb
from test_differential import MISSING, equal, holds, key, literal, order, rank, row_key, sort_rows

try:
    from _vetchdb_testing import index_lookup
except ImportError:  # a build without the test module: the ordered index is read through queries only
    index_lookup = None

NAN, INF = float("nan"), float("inf")
LABELS = ["A", "B"]
PROPS = ["p", "q", "g"]
VALUES = [None, True, False, 0, 1, 7, -1, 2**53 - 1, 2**53, 2**53 + 1, 2**53 + 2, 2**63 - 1, -(2**63),
          0.0, -0.0, 1.0, 7.0, 1.5, float(2**53), float(2**53 + 2), 1e300, -2.5, NAN, INF, -INF,
          "", "a", "b", "é", "日本", "😀", "null", "7",
          b"", b"ab", [1, 2], [1.0], [], [NAN], [-0.0], {"a": 1}, {"a": 1.0}, {"b": [2]}]


def expressible(v):
    """Whether a query can write the value as a literal: no NaN or infinity, and no leading minus
    (that is an operator, and the index road takes only a literal)."""
    if v is None or isinstance(v, (bool, str)):
        return True
    return isinstance(v, (int, float)) and math.isfinite(v) and math.copysign(1, v) > 0


LITERALS = [v for v in VALUES if expressible(v)]


# ---- the shared order (test_differential's, NaN included) ----

def consistent(values):
    """Whether the shared order is a strict weak order over these values (a < b implies a < c or
    c < b for every c), so that sorting them by it has one answer up to ties."""
    distinct = list({key(v): v for v in values}.values())
    return all(order(a, c) < 0 or order(c, b) < 0
               for a in distinct for b in distinct if order(a, b) < 0 for c in distinct)


def group_text(v):
    """A value's text as a GROUP BY key."""
    if v is MISSING or v is None:
        return "null"
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, (bytes, list, dict)):
        return {bytes: "<bytes>", list: "<list>", dict: "<object>"}[type(v)]
    if isinstance(v, float):
        if math.isnan(v):
            return "NaN"
        if math.isinf(v):
            return "inf" if v > 0 else "-inf"
        text = format(Decimal(repr(v)), "f")
        return text.rstrip("0").rstrip(".") if "." in text else text
    return str(v)


# ---- the graphs ----

class Store:
    """One copy of the graph on disk, with its kind of index on every label and property."""

    def __init__(self, path, index_type):
        self.path, self.index_type = path, index_type
        self.graph = vetchdb.Graph.open(path)

    def reopen(self):
        self.graph.close()
        self.graph = vetchdb.Graph.open(self.path)

    def rows(self, text):
        return [dict(row) for row in self.graph.execute_vtql(text)]


def make_stores(rng, tmp_path, n_nodes):
    nodes = []
    for _ in range(n_nodes):
        props = {p: rng.choice(VALUES) for p in PROPS if rng.random() < 0.8}
        nodes.append({"label": rng.choice(LABELS), "props": props})
    edges = [(rng.randrange(n_nodes), rng.randrange(n_nodes), {"w": rng.choice(VALUES)} if rng.random() < 0.8 else {})
             for _ in range(n_nodes)]
    stores = [Store(str(tmp_path / kind), kind) for kind in ("none", "hash", "btree")]
    for store in stores:
        if store.index_type == "hash":
            for label in LABELS:
                for prop in PROPS:
                    store.graph.create_index(label, prop, "hash")
        # Node ids are the store's own; every store gets the nodes in one order, and the model
        # keeps the first store's ids.
        tx = store.graph.begin_transaction()
        ids = [tx.add_node(n["label"], dict(n["props"], k=i)) for i, n in enumerate(nodes)]
        for a, b, props in edges:
            tx.add_edge(ids[a], ids[b], "R", dict(props))
        tx.commit()
        if store.index_type == "btree":
            for label in LABELS:
                for prop in PROPS:
                    store.graph.create_index(label, prop, "btree")
    for i, node in enumerate(nodes):
        node["props"]["k"] = i
    return stores, nodes, edges


# ---- queries: (text, expected rows or None, how to compare) ----

def node_rows(nodes, label, condition, columns):
    rows = []
    for node in nodes:
        if node["label"] == label and condition(node["props"]):
            rows.append({f"n.{c}": node["props"][c] for c in columns if c in node["props"]})
    return rows


def equality_query(rng, nodes):
    label, prop = rng.choice(LABELS), rng.choice(PROPS)
    present = [n["props"][prop] for n in nodes if n["label"] == label and prop in n["props"]]
    present = [v for v in present if expressible(v)]
    value = rng.choice(present) if present and rng.random() < 0.8 else rng.choice(LITERALS)
    where = lambda props: holds(props.get(prop, MISSING), "=", value)
    other = rng.choice([p for p in PROPS if p != prop])
    columns = ["k", prop, other]
    inline = ""
    if rng.random() < 0.25:  # a property map in the pattern is one more equality
        third, wanted = rng.choice([p for p in PROPS if p not in (prop, other)]), rng.choice(LITERALS)
        inline = f" {{{third}: {literal(wanted)}}}"
        where = (lambda w: lambda props: w(props) and holds(props.get(third, MISSING), "=", wanted))(where)
    hidden = rng.random() < 0.3  # sorted by a column that is not projected
    shown = ", ".join(f"n.{c}" for c in (columns[:2] if hidden else columns))
    text = f"FIND {shown} FROM (n:{label}{inline}) WHERE n.{prop} = {literal(value)}"
    text, expected, how = ordered(rng, text, node_rows(nodes, label, where, columns), other)
    if hidden and expected is not None:
        expected = [{c: v for c, v in row.items() if c != f"n.{other}"} for row in expected]
    # a timestamp past every commit reads the current graph
    return text + (" AT TIMESTAMP 18446744073709551615" if rng.random() < 0.1 else ""), expected, how


def range_query(rng, nodes):
    label, prop = rng.choice(LABELS), rng.choice(PROPS)
    low, high = rng.choice(LITERALS), rng.choice(LITERALS)
    low_op, high_op = rng.choice([">", ">="]), rng.choice(["<", "<="])
    where = lambda props: (holds(props.get(prop, MISSING), low_op, low)
                           and holds(props.get(prop, MISSING), high_op, high))
    other = rng.choice(PROPS)
    text = (f"FIND n.k, n.{prop}, n.{other} FROM (n:{label}) WHERE n.{prop} {low_op} {literal(low)}"
            f" AND n.{prop} {high_op} {literal(high)}")
    expected = node_rows(nodes, label, where, ["k", prop, other])
    return ordered(rng, text, expected, other)


def ordered(rng, text, expected, column):
    """The query sorted by `column` and then k, sometimes with LIMIT and OFFSET; not checked where
    the shared order has no single answer for the values met."""
    if rng.random() < 0.5:
        return text, expected, "bag"
    descending = rng.random() < 0.5
    text += f" ORDER BY n.{column} {'DESC' if descending else 'ASC'}, n.k ASC"
    if rng.random() < 0.6:
        limit, offset = rng.randint(0, 6), rng.randint(0, 4)
        text += f" LIMIT {limit} OFFSET {offset}"
    else:
        limit, offset = None, 0
    if not consistent([r[f"n.{column}"] for r in expected if f"n.{column}" in r]):
        return text, None, None
    expected = sort_rows(expected, [(f"n.{column}", descending), ("n.k", False)])
    return text, expected[offset:] if limit is None else expected[offset:offset + limit], "ordered"


def group_query(rng, nodes):
    """count, sum, min and max by group; min and max keep the first of equal values and the first
    value when it is not a number, so they are compared only where the match order cannot matter."""
    label, prop = rng.choice(LABELS), rng.choice(PROPS)
    group = rng.choice([p for p in PROPS if p != prop])
    present = [n["props"][prop] for n in nodes if n["label"] == label and expressible(n["props"].get(prop, MISSING))]
    value = rng.choice(present) if present and rng.random() < 0.7 else None
    where = (lambda props: holds(props.get(prop, MISSING), "=", value)) if value is not None else (lambda props: True)
    groups = {}
    for node in nodes:
        if node["label"] == label and where(node["props"]):
            groups.setdefault(group_text(node["props"].get(group, MISSING)), []).append(node["props"].get(prop, MISSING))
    # min and max fail on a group where no node has the property
    extremes = all(any(v is not MISSING for v in values) for values in groups.values())
    text = (f"FIND n.{group}, count(n) AS c, sum(n.{prop}) AS s"
            + (f", min(n.{prop}) AS lo, max(n.{prop}) AS hi" if extremes else "")
            + f" FROM (n:{label})" + (f" WHERE n.{prop} = {literal(value)}" if value is not None else "")
            + f" GROUP BY n.{group}")
    return text, (f"n.{group}", groups), "groups"


def hop_query(rng, nodes, edges):
    label, prop, other = rng.choice(LABELS), rng.choice(PROPS), rng.choice(PROPS)
    value, bound = rng.choice(LITERALS), rng.choice(LITERALS)
    op = rng.choice(["<", "<=", ">", ">=", "!="])
    far = rng.choice(LABELS + [None])
    text = (f"FIND a.k, b.k FROM (a:{label})-[r:R]->(b{':' + far if far else ''})"
            f" WHERE a.{prop} = {literal(value)} AND b.{other} {op} {literal(bound)}")
    expected = [{"a.k": a, "b.k": b} for a, b, _ in edges
                if nodes[a]["label"] == label and (far is None or nodes[b]["label"] == far)
                and holds(nodes[a]["props"].get(prop, MISSING), "=", value)
                and holds(nodes[b]["props"].get(other, MISSING), op, bound)]
    return text, expected, "bag"


def pattern_group_query(rng, nodes, edges):
    """Groups of one-hop matches keyed by variant and value, with min and max under the shared order."""
    label, group, prop = rng.choice(LABELS), rng.choice(PROPS), rng.choice(PROPS)
    text = (f"FIND a.{group}, count(*) AS c, sum(b.{prop}) AS s, min(b.{prop}) AS lo, max(b.{prop}) AS hi"
            f" FROM (a:{label})-[r:R]->(b) GROUP BY a.{group}")
    groups = {}
    for a, b, _ in edges:
        if nodes[a]["label"] == label:
            value = nodes[a]["props"].get(group, None)
            entry = groups.setdefault(value_key(value), (value, []))
            entry[1].append(nodes[b]["props"].get(prop, MISSING))
    return text, (f"a.{group}", groups), "pattern groups"


def count_query(rng, nodes):
    """Nothing but count per group: read from the stored bytes without building nodes, unless an
    equality on an indexed property fetches them."""
    label = rng.choice(LABELS + [None])
    groups = rng.sample(PROPS, rng.randint(1, 2))
    columns = ", ".join(f"n.{g}" for g in groups)
    where, text_where = (lambda props: True), ""
    if label and rng.random() < 0.4:
        prop, value = rng.choice(PROPS), rng.choice(LITERALS)
        where = lambda props: holds(props.get(prop, MISSING), "=", value)
        text_where = f" WHERE n.{prop} = {literal(value)}"
    counts = {}
    for node in nodes:
        if node["label"] and (label is None or node["label"] == label) and where(node["props"]):
            texts = tuple(group_text(node["props"].get(g, MISSING)) for g in groups)
            counts[texts] = counts.get(texts, 0) + 1
    text = f"FIND {columns}, count(n) AS c FROM (n{':' + label if label else ''}){text_where} GROUP BY {columns}"
    return text, ([f"n.{g}" for g in groups], counts), "counts"


def value_key(v):
    """Pattern groups tell values apart by variant and value, every NaN in one group."""
    return "NaN" if isinstance(v, float) and math.isnan(v) else key(v)


def edge_count_query(rng, nodes, edges):
    """count(r) per source group, with a condition on the source, the target or the edge (in the
    WHERE or in the relationship's property map)."""
    label, group, far = rng.choice(LABELS), rng.choice(PROPS), rng.choice(LABELS + [None])
    prop, value, op = rng.choice(PROPS), rng.choice(LITERALS), rng.choice(["=", "!=", "<", ">="])
    where, inline, test = "", "", lambda a, b, w: True
    side = rng.choice(["a", "b", "r", "map", None])
    if side in ("a", "b"):
        where = f" WHERE {side}.{prop} {op} {literal(value)}"
        test = lambda a, b, w: holds(nodes[a if side == "a" else b]["props"].get(prop, MISSING), op, value)
    elif side == "r":
        where = f" WHERE r.w {op} {literal(value)}"
        test = lambda a, b, w: holds(w.get("w", MISSING), op, value)
    elif side == "map":
        inline = f" {{w: {literal(value)}}}"
        test = lambda a, b, w: holds(w.get("w", MISSING), "=", value)
    text = (f"FIND a.{group}, count(r) AS c FROM (a:{label})-[r:R{inline}]->(b{':' + far if far else ''}){where}"
            f" GROUP BY a.{group}")
    counts = {}
    for a, b, w in edges:
        if nodes[a]["label"] == label and (far is None or nodes[b]["label"] == far) and test(a, b, w):
            group_key = value_key(nodes[a]["props"].get(group))
            counts[group_key] = counts.get(group_key, 0) + 1
    return text, (f"a.{group}", counts), "edge counts"


def distinct_query(rng, nodes):
    """DISTINCT keeps one row per key under value equality; which of 0.0 and -0.0 stays is the
    first one met, so both count as one here, as do an absent value and null."""
    label, prop = rng.choice(LABELS), rng.choice(PROPS)
    text = f"FIND DISTINCT n.{prop} FROM (n:{label})"
    selected = [n for n in nodes if n["label"] == label]
    if rng.random() < 0.5:
        other, value = rng.choice(PROPS), rng.choice(LITERALS)
        text += f" WHERE n.{other} = {literal(value)}"
        selected = [n for n in selected if holds(n["props"].get(other, MISSING), "=", value)]
    kept = []
    for node in selected:
        v = node["props"].get(prop, None)
        if not any(equal(v, k) for k in kept):
            kept.append(v)
    return text, [{f"n.{prop}": v} for v in kept], "distinct"


def queries(rng, nodes, edges, count):
    makers = [equality_query, equality_query, range_query, group_query, count_query, distinct_query]
    out = [rng.choice(makers)(rng, nodes) for _ in range(count)]
    out += [rng.choice([hop_query, pattern_group_query, edge_count_query])(rng, nodes, edges)
            for _ in range(count // 3)]
    return out


# ---- comparing ----

def close_sum(got, numbers):
    """Whether `got` is the sum of `numbers` in some order of adding them."""
    if any(math.isnan(x) for x in numbers) or (INF in numbers and -INF in numbers):
        return math.isnan(got)
    if INF in numbers or -INF in numbers:
        return got == (INF if INF in numbers else -INF)
    return math.isclose(got, math.fsum(numbers), rel_tol=1e-12, abs_tol=1e-12 * sum(map(abs, numbers)))


def extremes_mismatch(name, row, present):
    """Why the row's min and max ("lo", "hi") are not the least and greatest of `present`, or None."""
    lo = functools.reduce(lambda a, b: b if order(b, a) < 0 else a, present)
    hi = functools.reduce(lambda a, b: b if order(b, a) > 0 else a, present)
    if order(row["lo"], lo) != 0 or order(row["hi"], hi) != 0:
        return f"group {name!r}: min {row['lo']!r} max {row['hi']!r}, expected {lo!r} {hi!r}"
    return None


def group_mismatch(got, expected):
    column, groups = expected
    by_key = {row[column]: row for row in got}
    if sorted(by_key) != sorted(groups):
        return f"groups {sorted(by_key)[:8]}, expected {sorted(groups)[:8]}"
    for name, values in groups.items():
        row = by_key[name]
        if row["c"] != len(values):
            return f"group {name!r}: count {row['c']}, expected {len(values)}"
        numbers = [float(v) for v in values if rank(v) == 2 and v is not MISSING]
        if not close_sum(row["s"], numbers):
            return f"group {name!r}: sum {row['s']!r} of {numbers}"
        present = [v for v in values if v is not MISSING]
        if "lo" in row and all(rank(v) == 2 and not (isinstance(v, float) and math.isnan(v)) for v in present):
            why = extremes_mismatch(name, row, present)
            if why:
                return why
    return None


def pattern_group_mismatch(got, expected):
    column, groups = expected
    by_key = {value_key(row.get(column)): row for row in got}
    if sorted(by_key, key=repr) != sorted(groups, key=repr):
        return f"groups {sorted(by_key, key=repr)[:8]}, expected {sorted(groups, key=repr)[:8]}"
    for name, (_, values) in groups.items():
        row = by_key[name]
        if row["c"] != len(values):
            return f"group {name!r}: count {row['c']}, expected {len(values)}"
        numbers = [float(v) for v in values if rank(v) == 2 and v is not MISSING and not isinstance(v, bool)]
        if not close_sum(row["s"], numbers):
            return f"group {name!r}: sum {row['s']!r} of {numbers}"
        present = [v for v in values if v is not MISSING]
        if not present:
            if row["lo"] is not None or row["hi"] is not None:
                return f"group {name!r}: min {row['lo']!r} max {row['hi']!r} without values"
        elif consistent(present):
            why = extremes_mismatch(name, row, present)
            if why:
                return why
    return None


def zero_key(row, columns):
    """A row's key with an absent value read as null and -0.0 as 0.0."""
    values = [row.get(c) for c in columns]
    return tuple(key(0.0 if v == 0 and isinstance(v, float) else v) for v in values)


def count_mismatch(got, expected, key_of):
    column, counts = expected
    got_counts = {}
    for row in got:
        group_key = key_of(row, column)
        got_counts[group_key] = got_counts.get(group_key, 0) + row["c"]
    if got_counts == counts:
        return None
    return f"counts {sorted(got_counts.items(), key=repr)[:6]}, expected {sorted(counts.items(), key=repr)[:6]}"


def verdict(got, expected, how):
    if how == "counts":
        return count_mismatch(got, expected, lambda row, columns: tuple(row[c] for c in columns))
    if how == "edge counts":
        return count_mismatch(got, expected, lambda row, column: value_key(row.get(column)))
    if how == "groups":
        return group_mismatch(got, expected)
    if how == "pattern groups":
        return pattern_group_mismatch(got, expected)
    if how == "distinct":
        columns = list(expected[0]) if expected else []
        got_bag = sorted(zero_key(r, columns) for r in got)
        want_bag = sorted(zero_key(r, columns) for r in expected)
        return None if got_bag == want_bag else f"got {got_bag[:6]}, expected {want_bag[:6]}"
    if how == "ordered":
        if [row_key(r) for r in got] != [row_key(r) for r in expected]:
            return f"got {got[:6]}, expected {expected[:6]}"
        return None
    got_bag, want_bag = sorted(map(row_key, got)), sorted(map(row_key, expected))
    return None if got_bag == want_bag else f"got {got_bag[:6]}, expected {want_bag[:6]}"


def run(stores, batch, when):
    failures = []
    for text, expected, how in batch:
        for store in stores:
            try:
                got = store.rows(text)
            except (RuntimeError, ValueError) as error:
                failures.append(f"[{when}, {store.index_type}] {text}\n    raised {error}")
                continue
            if expected is None:
                continue
            why = verdict(got, expected, how)
            if why:
                failures.append(f"[{when}, {store.index_type}] {text}\n    {why}")
    assert not failures, f"{len(failures)} disagreements:\n" + "\n".join(failures[:6])


def write_everywhere(rng, stores, nodes, edges):
    """The same writes on every copy, each road of writing once or more, nodes addressed by the
    model's own key property k. Returns the edges left."""
    def everywhere(text):
        for store in stores:
            store.rows(text)

    for _ in range(3):
        prop, value = rng.choice(PROPS), rng.choice(LITERALS)
        for i in rng.sample(range(len(nodes)), 5):
            everywhere(f"UPDATE (n:{nodes[i]['label']}) SET n.{prop} = {literal(value)} WHERE n.k = {i}")
            nodes[i]["props"][prop] = value
    # a WHERE that compares across types selects the nodes to change
    label, prop, other = rng.choice(LABELS), rng.choice(PROPS), rng.choice(PROPS)
    bound, value, op = rng.choice(LITERALS), rng.choice(LITERALS), rng.choice(["<", ">="])
    chosen = [node for node in nodes if node["label"] == label and holds(node["props"].get(other, MISSING), op, bound)]
    for store in stores:
        summary = store.graph.execute_vtql(
            f"UPDATE (n:{label}) SET n.{prop} = {literal(value)} WHERE n.{other} {op} {literal(bound)}").write
        assert summary["nodes_updated"] == len(chosen), (store.index_type, label, other, op, bound)
    for node in chosen:
        node["props"][prop] = value
    # through a relationship pattern: the targets of one node's edges
    for _ in range(2):
        i, prop, value = rng.randrange(len(nodes)), rng.choice(PROPS), rng.choice(LITERALS)
        everywhere(f"UPDATE (a:{nodes[i]['label']})-[r:R]->(b) SET b.{prop} = {literal(value)} WHERE a.k = {i}")
        for a, b, _ in edges:
            if a == i:
                nodes[b]["props"][prop] = value
    # edge properties through a relationship pattern
    i, value = rng.randrange(len(nodes)), rng.choice(LITERALS)
    everywhere(f"UPDATE (a:{nodes[i]['label']})-[r:R]->(b) SET r.w = {literal(value)} WHERE a.k = {i}")
    edges = [(a, b, {"w": value} if a == i else w) for a, b, w in edges]
    # new nodes by statement and by transaction, and a transaction rolled back
    for _ in range(3):
        label, props = rng.choice(LABELS), {p: rng.choice(LITERALS) for p in PROPS if rng.random() < 0.8}
        props["k"] = len(nodes)
        everywhere(f"ADD (n:{label} {{{', '.join(f'{p}: {literal(v)}' for p, v in props.items())}}})")
        nodes.append({"label": label, "props": props})
    fresh = [{"label": rng.choice(LABELS), "props": {p: rng.choice(VALUES) for p in PROPS if rng.random() < 0.8}}
             for _ in range(6)]
    for n, node in enumerate(fresh):
        node["props"]["k"] = len(nodes) + n
    for store in stores:
        tx = store.graph.begin_transaction()
        for node in fresh:
            tx.add_node(node["label"], dict(node["props"]))
        tx.commit()
        tx = store.graph.begin_transaction()
        for node in fresh:
            tx.add_node(node["label"], dict(node["props"], k=-1))
        tx.rollback()
    nodes.extend(fresh)
    # upserts by the key property: a whole new property map for some nodes (with a link to another
    # node that the node may already have), new nodes, and deletion by key
    live = [i for i, n in enumerate(nodes) if n["label"]]
    requests = []
    for i in rng.sample(live, 4):
        props = {p: rng.choice(VALUES) for p in PROPS if rng.random() < 0.6}
        props["k"] = i
        target = rng.choice(live)
        requests.append({"label": nodes[i]["label"], "key": "k", "props": props,
                         "links": [{"type": "R", "target_label": nodes[target]["label"], "target_key": "k",
                                    "target_key_value": target}]})
        nodes[i]["props"] = dict(props)
        if not any(a == i and b == target for a, b, _ in edges):
            edges.append((i, target, {}))
    for n in range(2):
        props = {p: rng.choice(VALUES) for p in PROPS if rng.random() < 0.8}
        props["k"] = len(nodes)
        nodes.append({"label": rng.choice(LABELS), "props": props})
        requests.append({"label": nodes[-1]["label"], "key": "k", "props": dict(props)})
    gone = rng.choice(live)
    for store in stores:
        store.graph.upsert_many(requests[:3])
        for request in requests[3:]:
            store.graph.upsert(**request)
        assert store.graph.delete(nodes[gone]["label"], "k", gone) is not None
    nodes[gone]["label"] = None
    # edges removed through a pattern, then whole nodes
    for i in rng.sample(range(len(nodes)), 2):
        everywhere(f"DELETE (a:{nodes[i]['label']})-[r:R]->(b) WHERE a.k = {i}")
        edges = [e for e in edges if e[0] != i]
    for i in rng.sample(range(len(nodes)), 5):
        everywhere(f"DELETE (n:{nodes[i]['label']}) WHERE n.k = {i}")
        nodes[i]["label"] = None  # matches no label pattern
    return [e for e in edges if nodes[e[0]]["label"] and nodes[e[1]]["label"]]


def exercise(seed, tmp_path, n_nodes, n_queries):
    rng = random.Random(seed)
    stores, nodes, edges = make_stores(rng, tmp_path, n_nodes)
    try:
        batch = queries(rng, nodes, edges, n_queries)
        run(stores, batch, "fresh")
        for store in stores:
            store.reopen()
        run(stores, batch, "reopened")
        edges = write_everywhere(rng, stores, nodes, edges)
        # indexes dropped and made again over the changed graph, by statement and by method
        stores[1].graph.drop_index("A_q")
        stores[1].rows("CREATE INDEX ON A(q) TYPE btree")
        stores[2].rows("DROP INDEX B_p")
        stores[2].graph.create_index("B", "p", "hash")
        batch = queries(rng, nodes, edges, n_queries)
        run(stores, batch, "after writes")
        for store in stores:
            store.reopen()
        run(stores, batch, "after writes, reopened")
    finally:
        for store in stores:
            store.graph.close()


# VETCH_DIFFERENTIAL_SEEDS=n runs n seeds on larger graphs after the three quick ones.
LONG_SEEDS = [(seed, 150, 200) for seed in range(100, 100 + int(os.environ.get("VETCH_DIFFERENTIAL_SEEDS", "0")))]


@pytest.mark.parametrize("seed, n_nodes, n_queries", [(1, 60, 80), (2, 60, 80), (3, 60, 80)] + LONG_SEEDS)
def test_indexed_scanned_and_reopened_answers_agree(seed, n_nodes, n_queries, tmp_path):
    exercise(seed, tmp_path, n_nodes, n_queries)


# ---- the ordered index's own comparisons and ranges ----

def key_order(a, b):
    """The ordered index's key order: the shared order, except that an Int meets a Float by exact
    value and a NaN is above every other number and equal only to a NaN, inside lists and objects
    too."""
    ra, rb = rank(a), rank(b)
    if ra != rb:
        return order(a, b)
    if ra >= 5:
        pairs = zip(a, b) if ra == 5 else ((x, y, a[x], b[y]) for x, y in zip(a, b))
        for pair in pairs:
            c = key_order(*pair) if ra == 5 else order(pair[0], pair[1]) or key_order(pair[2], pair[3])
            if c:
                return c
        return (len(a) > len(b)) - (len(a) < len(b))
    if ra != 2 or (isinstance(a, int) and isinstance(b, int)):
        return order(a, b)
    nan_a, nan_b = isinstance(a, float) and math.isnan(a), isinstance(b, float) and math.isnan(b)
    if nan_a or nan_b:
        return nan_a - nan_b
    if isinstance(a, float) and math.isinf(a) or isinstance(b, float) and math.isinf(b):
        a, b = float(a), float(b)
    else:
        a, b = Fraction(a), Fraction(b)
    return (a > b) - (a < b)


BOUNDS = {"gt": lambda c, _: c > 0, "ge": lambda c, _: c >= 0, "lt": lambda c, _: c < 0, "le": lambda c, _: c <= 0,
          "eq": lambda c, _: c == 0, "range": lambda c, d: c >= 0 and d <= 0}


@pytest.mark.skipif(index_lookup is None, reason="needs the test module")
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_ordered_index_ranges_follow_its_key_order(seed, tmp_path):
    """Every comparison and range of an ordered index, before and after a reopen and after writes
    that move values between keys, returns the nodes whose value lies within the bounds under
    the index's key order, each once, in ascending key order."""
    rng = random.Random(seed)
    graph = vetchdb.Graph.open(str(tmp_path / "db"))
    graph.create_index("A", "p", "btree")
    value_of = {}

    def add(count):
        tx = graph.begin_transaction()
        for _ in range(count):
            value = rng.choice(VALUES)
            value_of[tx.add_node("A", {"p": value})] = value
        tx.commit()

    def check(when):
        for _ in range(60):
            op = rng.choice(list(BOUNDS))
            low, high = rng.choice(VALUES), rng.choice(VALUES)
            found = index_lookup(graph, "A_p", op, low, high if op == "range" else None)
            assert len(found) == len(set(found)), (when, op, low, high)
            if op == "range" and key_order(low, high) > 0:
                assert found == [], (when, op, low, high)
                continue
            want = {i for i, v in value_of.items() if BOUNDS[op](key_order(v, low), key_order(v, high))}
            assert set(found) == want, (when, op, low, high, [value_of[i] for i in set(found) ^ want])
            assert all(key_order(value_of[a], value_of[b]) <= 0 for a, b in zip(found, found[1:])), (when, op, low)

    try:
        add(40)
        check("fresh")
        add(20)
        for node in rng.sample(sorted(value_of), 15):
            value = rng.choice(LITERALS)
            graph.execute_vtql(f"UPDATE (n:A) SET n.p = {literal(value)} WHERE n.id = '{node}'")
            value_of[node] = value
        for node in rng.sample(sorted(value_of), 8):
            graph.execute_vtql(f"DELETE (n:A) WHERE n.id = '{node}'")
            del value_of[node]
        check("after writes")
        graph.close()
        graph = vetchdb.Graph.open(str(tmp_path / "db"))
        check("reopened")
    finally:
        graph.close()


# ---- the full-text index against the words of each node's text ----

WORDS = ["apple", "river", "stone", "cloud", "tiger"]


@pytest.mark.skipif(index_lookup is None, reason="needs the test module")
@pytest.mark.parametrize("seed", [1, 2])
def test_full_text_index_finds_the_words_of_the_current_texts(seed, tmp_path):
    """A word finds exactly the nodes of the label whose current text holds it, through writes by
    transaction, statement and upsert that change, remove or replace the text with a value that is
    not a string, deletions, and a reopen."""
    rng = random.Random(seed)
    path = str(tmp_path / "db")
    graph = vetchdb.Graph.open(path)
    graph.create_index("A", "t", "fulltext")
    text_of, label_of = {}, {}

    def text():
        if rng.random() < 0.15:
            return rng.choice([5, 2.5, None, True])
        return " ".join(rng.choice(WORDS) for _ in range(rng.randint(0, 3)))

    def add(count):
        tx = graph.begin_transaction()
        for _ in range(count):
            k = len(label_of)
            label_of[k] = rng.choice(["A", "A", "B"])
            props = {"k": k, "t": text()} if rng.random() < 0.8 else {"k": k}
            text_of[k] = props.get("t", MISSING)
            tx.add_node(label_of[k], props)
        tx.commit()

    def check(when):
        key_of = {row["n.id"]: row["n.k"] for row in graph.execute_vtql("FIND n.id, n.k FROM (n:A)")}
        for word in WORDS:
            found = index_lookup(graph, "A_t", "text", word)
            assert all(i in key_of for i in found), (when, word, "a node that is gone or not an A")
            want = sorted(k for k, t in text_of.items()
                          if label_of[k] == "A" and isinstance(t, str) and word in t.split())
            assert sorted(key_of[i] for i in found) == want, (when, word)

    add(25)
    check("fresh")
    try:
        for step in range(8):
            live = sorted(k for k in label_of if label_of[k])
            op = rng.choice(["add", "set", "other", "delete", "upsert", "reopen"])
            for k in rng.sample(live, min(4, len(live))) if op in ("set", "other", "delete", "upsert") else []:
                if op == "set":
                    value = text()
                    graph.execute_vtql(f"UPDATE (n:{label_of[k]}) SET n.t = {literal(value)} WHERE n.k = {k}")
                    text_of[k] = value
                elif op == "other":
                    graph.execute_vtql(f"UPDATE (n:{label_of[k]}) SET n.z = 1 WHERE n.k = {k}")
                elif op == "delete":
                    graph.execute_vtql(f"DELETE (n:{label_of[k]}) WHERE n.k = {k}")
                    label_of[k] = None
                else:
                    props = {"k": k, "t": text()} if rng.random() < 0.7 else {"k": k}
                    graph.upsert(label_of[k], "k", props)
                    text_of[k] = props.get("t", MISSING)
            if op == "add":
                add(5)
            elif op == "reopen":
                graph.close()
                graph = vetchdb.Graph.open(path)
            check(f"step {step}, {op}")
    finally:
        graph.close()
