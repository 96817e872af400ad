"""SIGKILL during a seeded mix of writes, then the data and every index checked after reopen.

A child opens a database directory and runs transactions (nodes and edges, some rolled back),
bulk-loader batches, VTQL UPDATE and DELETE, upserts with and without vectors, node embeddings,
index creation and drop of each type, and Turtle imports, logging each write before it starts and
once it was acknowledged or refused. The parent kills it at a random moment (writes, index builds,
close), replays the log into a model and checks after reopen, twice: every acknowledged write is
there, nothing refused, rolled back or never issued is; the one write in flight is whole or absent;
every index answers as a scan of the stored nodes does.

The indexed variant keeps the equality indexes Doc_key and Doc_v from the start and never drops
them, so every UPDATE and DELETE by key or by v takes its candidates from an index.

The default run takes three seeds; VETCH_CRASH_SEEDS=N runs N, and VETCH_CRASH_SECONDS=S lets each
child run up to S seconds before the kill (1.5 by default)."""
import json
import os
import random
import signal
import subprocess
import sys
import textwrap
import time
from collections import Counter

import pytest

import vetchdb

try:
    from _vetchdb_testing import index_lookup
except ImportError:   # a build without the test module: the indexes are read through queries only
    index_lookup = None

WORDS = ["apple", "river", "stone", "cloud", "tiger", "piano", "mango", "ocean"]
INDEXES = {"Doc_v": ("Doc", "v", "hash"), "Doc_key": ("Doc", "key", "btree"),
           "Doc_text": ("Doc", "text", "fulltext"), "Base_iri": ("Base", "iri", "taxonomy")}
SHOWN = {"hash": "Hash", "btree": "BTree", "fulltext": "FullText", "taxonomy": "Taxonomy"}
# The indexes the indexed variant creates before the first child and never drops.
KEPT = ("Doc_key", "Doc_v")

CHILD = textwrap.dedent("""
    import json, random, sys, vetchdb
    path, seed, log_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    rng = random.Random(seed)
    WORDS = %(words)r
    INDEXES = %(indexes)r
    KEPT = %(kept)r if sys.argv[5] == "indexed" else ()
    CHANGED = sorted(name for name in INDEXES if name not in KEPT)
    log = open(log_path, "a", buffering=1)
    def note(**entry):
        log.write(json.dumps(entry) + "\\n")
        log.flush()
    def text():
        return " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 3)))
    def vector():
        return [round(rng.uniform(-1, 1), 3) for _ in range(4)]
    g = vetchdb.Graph.open(path)
    note(op="opened")
    next_key = int(sys.argv[4])
    known = {}   # key -> node id, as this run wrote them
    step = 0
    while True:
        step += 1
        r = rng.random()
        try:
            if r < 0.25:
                tx = g.begin_transaction()
                nodes = []
                for _ in range(rng.randint(1, 4)):
                    props = {"key": next_key, "v": rng.randint(0, 5), "text": text()}
                    next_key += 1
                    nodes.append((tx.add_node("Doc", props), props))
                ids = [n for n, _ in nodes] + [i for i in known.values()]
                edges = []
                for _ in range(rng.randint(0, 3)):
                    a, b = nodes[rng.randrange(len(nodes))][0], rng.choice(ids)
                    tx.add_edge(a, b, "LINK")
                    edges.append((a, b))
                if rng.random() < 0.15:
                    tx.rollback()
                    note(op="rollback", nodes=nodes, edges=edges)
                    continue
                note(op="tx", phase="start", nodes=nodes, edges=edges)
                tx.commit()
                known.update({p["key"]: n for n, p in nodes})
                note(op="tx", phase="ack")
            elif r < 0.35:
                loader = g.bulk_loader(rng.choice([1, 3, 8, 64]))
                nodes = []
                note(op="bulk", phase="start", nodes=nodes)
                for _ in range(rng.randint(1, 12) if rng.random() < 0.8 else rng.randint(100, 400)):
                    props = {"key": next_key, "v": rng.randint(0, 5), "text": text()}
                    next_key += 1
                    # logged before the add: a flushed batch may hold it
                    note(op="bulk_node", key=props["key"], props=props)
                    node = loader.add_node("Doc", props)
                    nodes.append((node, props))
                    note(op="bulk_id", key=props["key"], id=node)
                loader.finish()
                known.update({p["key"]: n for n, p in nodes})
                note(op="bulk", phase="ack")
            elif r < 0.47:
                key, v = rng.randrange(max(next_key, 1)), rng.randint(0, 5)
                if rng.random() < 0.5:
                    stmt = f"UPDATE (n:Doc) SET n.v = {v} WHERE n.key = {key}"
                else:
                    stmt = f"UPDATE (n:Doc) SET n.text = '{text()}' WHERE n.v = {v}"
                note(op="vtql", phase="start", stmt=stmt)
                g.execute_vtql(stmt)
                note(op="vtql", phase="ack")
            elif r < 0.54:
                key = rng.randrange(max(next_key, 1))
                stmt = f"DELETE (n:Doc) WHERE n.key = {key}"
                note(op="vtql", phase="start", stmt=stmt)
                g.execute_vtql(stmt)
                known.pop(key, None)
                note(op="vtql", phase="ack")
            elif r < 0.70:
                if rng.random() < 0.5 or next_key == 0:
                    key = next_key
                    next_key += 1
                else:
                    key = rng.randrange(next_key)
                props = {"key": key, "v": rng.randint(0, 5), "text": text()}
                vec = vector() if rng.random() < 0.5 else None
                note(op="upsert", phase="start", props=props, vector=vec)
                outcome, node = g.upsert("Doc", "key", props, vec, "m" if vec else None)
                known[key] = node
                note(op="upsert", phase="ack", id=node, outcome=outcome)
            elif r < 0.78:
                if not known:
                    continue
                key = rng.choice(sorted(known))
                vec = vector()
                note(op="embed", phase="start", key=key, id=known[key], vector=vec)
                g.add_node_embedding(known[key], vec, "m")
                note(op="embed", phase="ack")
            elif r < 0.82:
                key = rng.randrange(max(next_key, 1))
                note(op="delete", phase="start", key=key)
                g.delete("Doc", "key", key)
                known.pop(key, None)
                note(op="delete", phase="ack")
            elif r < 0.94:
                name = rng.choice(CHANGED)
                label, prop, kind = INDEXES[name]
                if rng.random() < 0.6:
                    note(op="create_index", phase="start", name=name)
                    g.create_index(label, prop, kind)
                    note(op="create_index", phase="ack")
                else:
                    note(op="drop_index", phase="start", name=name)
                    g.drop_index(name)
                    note(op="drop_index", phase="ack")
            else:
                n = rng.randrange(10**9)
                ttl = (f"@prefix ex: <http://e/> . ex:C{n} <http://www.w3.org/2000/01/rdf-schema#subClassOf> "
                       f"ex:Base . ex:i{n} a ex:C{n} .")
                note(op="turtle", phase="start", n=n)
                g.import_turtle(ttl)
                note(op="turtle", phase="ack")
        except Exception as e:
            note(op="failed", error=str(e))
        if step %% 40 == 0:
            note(op="close", phase="start")
            g.close()
            note(op="close", phase="ack")
            g = vetchdb.Graph.open(path)
            note(op="opened")
""") % {"words": WORDS, "indexes": INDEXES, "kept": KEPT}


class Model:
    """The acknowledged state: Doc nodes by key, LINK edges by end keys, embeddings, indexes and
    imported Turtle resources; `pending` is the write in flight, which may or may not have landed."""

    def __init__(self):
        self.docs = {}      # key -> (id, props)
        self.edges = Counter()
        self.vectors = {}   # node id -> vector
        self.indexes = set()
        self.turtle = set()
        self.gone_ids = set()   # rolled back or refused
        self.next_key = 0

    def copy(self):
        m = Model()
        m.docs = {k: (i, dict(p)) for k, (i, p) in self.docs.items()}
        m.edges, m.vectors = Counter(self.edges), dict(self.vectors)
        m.indexes, m.turtle, m.gone_ids, m.next_key = set(self.indexes), set(self.turtle), set(self.gone_ids), self.next_key
        return m

    def key_of(self, node_id):
        for key, (i, _) in self.docs.items():
            if i == node_id:
                return key
        return None

    def remove(self, key):
        node_id = self.docs.pop(key)[0]
        self.vectors.pop(node_id, None)
        for (a, b), c in list(self.edges.items()):
            if key in (a, b):
                del self.edges[(a, b)]

    def apply(self, entry):
        op = entry["op"]
        if op == "tx":
            for node_id, props in entry["nodes"]:
                self.docs[props["key"]] = (node_id, props)
            for a, b in entry["edges"]:
                self.edges[(self.key_of(a), self.key_of(b))] += 1
        elif op == "vtql":
            words = entry["stmt"].split()
            if words[0] == "DELETE":
                key = int(words[-1])
                if key in self.docs:
                    self.remove(key)
            elif words[3] == "n.v":
                key = int(words[-1])
                if key in self.docs:
                    node_id, props = self.docs[key]
                    self.docs[key] = (node_id, dict(props, v=int(words[5])))
            else:
                text = entry["stmt"].split("'")[1]
                v = int(words[-1])
                for key, (node_id, props) in list(self.docs.items()):
                    if props["v"] == v:
                        self.docs[key] = (node_id, dict(props, text=text))
        elif op == "upsert":
            props = entry["props"]
            old = self.docs.get(props["key"])
            node_id = old[0] if old else entry["id"]
            self.docs[props["key"]] = (node_id, dict(props))
            if entry["vector"]:
                self.vectors[node_id] = entry["vector"]
        elif op == "embed":
            if entry["key"] in self.docs and self.docs[entry["key"]][0] == entry["id"]:
                self.vectors[entry["id"]] = entry["vector"]
        elif op == "delete":
            if entry["key"] in self.docs:
                self.remove(entry["key"])
        elif op == "create_index":
            self.indexes.add(entry["name"])
        elif op == "drop_index":
            self.indexes.discard(entry["name"])
        elif op == "turtle":
            self.turtle.add(entry["n"])
        elif op == "bulk":
            for node_id, props in entry["nodes"]:
                self.docs[props["key"]] = (node_id, props)


def used_keys(log_path):
    """The largest key any write of the log named, or -1."""
    top = -1
    with open(log_path) as f:
        for line in f:
            if not line.endswith("\n"):
                continue
            e = json.loads(line)
            props = [e.get("props") or {}] + [p for _, p in e.get("nodes", [])]
            top = max([top, e.get("key") if isinstance(e.get("key"), int) else -1] +
                      [p.get("key", -1) for p in props])
    return top


def deep(entry):
    return json.loads(json.dumps(entry))


def replay(model, lines):
    """Applies the acknowledged writes of `lines` to `model`; returns the write in flight at the
    kill, if any."""
    pending = None
    for entry in lines:
        op, phase = entry["op"], entry.get("phase")
        if op in ("opened", "close"):
            continue
        if op == "rollback":
            model.gone_ids.update(n for n, _ in entry["nodes"])
        elif op == "bulk_node":
            pending["nodes"].append([None, entry["props"]])
        elif op == "bulk_id":
            pending["nodes"][-1][0] = entry["id"]
        elif op == "failed":
            expected = (pending is not None and pending["op"] == "create_index" and pending["name"] in model.indexes
                        and "already exists" in entry["error"])
            assert expected, f"{json.dumps(pending)[:300]} failed: {entry['error']}"
            if pending is not None and pending["op"] in ("tx", "bulk"):
                model.gone_ids.update(n for n, _ in pending["nodes"] if n)
            pending = None
        elif phase == "start":
            pending = deep(entry)
        elif phase == "ack":
            done = deep(pending)
            done.update({k: v for k, v in entry.items() if k not in ("op", "phase")})
            model.apply(done)
            pending = None
    return pending


def outcomes(model, pending):
    """The states the graph may hold: the acknowledged one, and those the write in flight leaves
    (a bulk load any prefix of its nodes; an upsert of a new key a node whose id is found by key)."""
    if pending is None:
        return [model]
    if pending["op"] == "bulk":
        states = []
        for cut in range(len(pending["nodes"]) + 1):
            m = model.copy()
            m.apply({"op": "bulk", "nodes": pending["nodes"][:cut]})
            states.append(m)
        return states
    if pending["op"] == "upsert" and pending["props"]["key"] not in model.docs:
        return [model, ("new-upsert", pending)]
    if pending["op"] == "turtle":
        return [model, ("turtle", pending)]
    after = model.copy()
    after.apply(pending)
    return [model, after]


def read_log(log_path, offset):
    """The whole lines of the log from `offset`; a line cut by the kill is dropped from the file."""
    with open(log_path, "rb+") as f:
        data = f.read()
        end = data.rfind(b"\n") + 1
        f.truncate(end)
    return [json.loads(line) for line in data[offset:end].decode().splitlines()], end


def stored(g):
    docs, others = {}, []
    for row in g.execute_vtql("FIND * FROM (n)"):
        row = dict(row)
        if row.get("n.label") == "Doc":
            props = {k[2:]: v for k, v in row.items() if k not in ("n.id", "n.label")}
            assert props["key"] not in docs, f"two nodes hold key {props['key']}"
            docs[props["key"]] = (row["n.id"], props)
        else:
            others.append(row)
    edges = Counter((row["a.key"], row["b.key"])
                    for row in g.execute_vtql("FIND a.key, b.key FROM (a:Doc)-[r:LINK]->(b:Doc)"))
    indexes = {name for name, *_ in g.list_indexes()}
    return docs, edges, indexes, others


def resolve(state, docs, edges, indexes, iris):
    """`state` as a model once compared with what is stored: the model, or None when it differs."""
    if isinstance(state, tuple):
        kind, pending = state
        model = pending["_model"].copy()
        if kind == "new-upsert":
            key = pending["props"]["key"]
            if key not in docs or docs[key][1] != pending["props"]:
                return None
            model.docs[key] = (docs[key][0], dict(pending["props"]))
        else:   # an import writes resource by resource and keeps what it wrote when stopped
            if not {f"http://e/C{pending['n']}", f"http://e/i{pending['n']}"} <= iris:
                return None
            model.turtle.add(pending["n"])
        state = model
    # a bulk node whose id the child had not logged yet matches any id
    for key, (i, p) in list(state.docs.items()):
        if i is None and key in docs:
            state.docs[key] = (docs[key][0], p)
    if state.docs == docs and +state.edges == +edges and state.indexes == indexes:
        return state
    return None


def words_of(text):
    return set(text.split())


def check_indexes(g, docs, vectors_wanted, indexes):
    by_v = {}
    for key, (_, props) in docs.items():
        by_v.setdefault(props["v"], set()).add(key)
    for v in range(6):
        got = {row["n.key"] for row in g.execute_vtql(f"FIND n.key FROM (n:Doc) WHERE n.v = {v}")}
        assert got == by_v.get(v, set()), f"WHERE n.v = {v}"
    keys = sorted(docs)
    for key in keys[:: max(1, len(keys) // 15)]:
        got = [row["n.key"] for row in g.execute_vtql(f"FIND n.key FROM (n:Doc) WHERE n.key = {key}")]
        assert got == [key], f"WHERE n.key = {key}"
    if keys:
        lo, hi = keys[len(keys) // 4], keys[3 * len(keys) // 4]
        got = sorted(row["n.key"] for row in g.execute_vtql(
            f"FIND n.key FROM (n:Doc) WHERE n.key >= {lo} AND n.key < {hi}"))
        assert got == [k for k in keys if lo <= k < hi], f"range [{lo}, {hi})"
    if index_lookup is not None:
        ids = {i: key for key, (i, _) in docs.items()}

        def asked(name, op, value, high=None):
            found = index_lookup(g, name, op, value, high)
            assert len(found) == len(set(found)), f"{name} {op} {value}: an id twice"
            return {ids.get(i, i) for i in found}
        if "Doc_v" in indexes:
            for v in range(7):
                assert asked("Doc_v", "eq", v) == by_v.get(v, set()), f"Doc_v = {v}"
        if "Doc_key" in indexes and keys:
            lo, hi = keys[len(keys) // 3], keys[2 * len(keys) // 3]
            for op, test in [("eq", lambda k: k == lo), ("gt", lambda k: k > lo), ("ge", lambda k: k >= lo),
                             ("lt", lambda k: k < hi), ("le", lambda k: k <= hi)]:
                assert asked("Doc_key", op, lo if op in ("eq", "gt", "ge") else hi) == {
                    k for k in keys if test(k)}, f"Doc_key {op}"
            assert asked("Doc_key", "range", lo, hi) == {k for k in keys if lo <= k <= hi}, "Doc_key range"
        if "Doc_text" in indexes:
            for word in WORDS:
                want = {key for key, (_, props) in docs.items() if word in words_of(props["text"])}
                got = asked("Doc_text", "text", word)
                # a full-text search returns at most 1000 nodes
                assert got == want or len(want) > 1000 and len(got) == 1000 and got <= want, f"Doc_text {word}"
    if "Doc_text" in indexes:
        ids = {i: key for key, (i, _) in docs.items()}
        for word in WORDS:
            hits = g.search_hybrid(text=word, k=1000, text_index="Doc_text")
            got = {ids.get(hit["node_id"], hit["node_id"]) for hit in hits}
            want = {key for key, (_, props) in docs.items() if word in words_of(props["text"])}
            assert got == want or len(want) > 1000 and len(got) == 1000 and got <= want, \
                f"full-text {word}: extra {got - want}, missing {want - got}"
    stored_ids = {i for i, _ in docs.values()}
    try:
        hits = g.knn_nodes([1.0, 0.0, 0.0, 0.0], 1000, "m")
    except RuntimeError as e:
        assert not vectors_wanted, f"knn failed with embeddings stored: {e}"
        hits = []
    got = {node for node, _ in hits}
    assert got <= stored_ids, f"knn returned nodes not stored: {got - stored_ids}"
    assert set(vectors_wanted) <= got, f"knn misses embedded nodes: {set(vectors_wanted) - got}"
    for node, vec in vectors_wanted.items():
        back = g.get_node_embedding(node, "m")
        assert back is not None and all(abs(a - b) < 1e-6 for a, b in zip(back, vec)), node


def snapshot(g):
    docs, edges, indexes, others = stored(g)
    return docs, edges, indexes, sorted(row["n.iri"] for row in others if "n.iri" in row)


def check_reopened(g, model, pending):
    """Compares the reopened graph with the states the kill may have left; returns the one found."""
    docs, edges, indexes, others = stored(g)
    if pending is not None:
        pending["_model"] = model
    states = outcomes(model, pending)
    iris = {row["n.iri"] for row in others if "n.iri" in row}
    found = [m for m in (resolve(s, docs, edges, indexes, iris) for s in states) if m is not None]
    assert found, describe(model, pending, docs, edges, indexes)
    model = found[-1]
    for gone in model.gone_ids:
        assert not any(i == gone for i, _ in docs.values()), f"refused or rolled back write {gone} is stored"
    for n in model.turtle:
        assert {f"http://e/C{n}", f"http://e/i{n}"} <= iris, f"Turtle import {n} lost"
    stored_ids = {i for i, _ in docs.values()}
    model.vectors = {i: v for i, v in model.vectors.items() if i in stored_ids}
    if pending is not None and (pending["op"] == "embed" or pending["op"] == "upsert" and pending["vector"]):
        # the embedding in flight (an upsert stores it after its commit): old or new
        key = pending["key"] if pending["op"] == "embed" else pending["props"]["key"]
        node = docs[key][0] if key in docs else None
        before = pending["_model"].vectors.get(node) if "_model" in pending else model.vectors.get(node)
        if node is not None:
            model.vectors.pop(node, None)
            if before is not None:
                model.vectors[node] = before
            try:
                back = g.get_node_embedding(node, "m")
            except RuntimeError as e:
                assert "Embedding not found" in str(e), e
                back = None
            if back is not None and all(abs(a - b) < 1e-6 for a, b in zip(back, pending["vector"])):
                model.vectors[node] = pending["vector"]
    check_indexes(g, docs, model.vectors, indexes)
    return model


def run_seed(seed, root, duration, rounds=3, mode="mixed"):
    rng = random.Random(seed)
    path = os.path.join(root, "db")
    log_path = os.path.join(root, "log")
    open(log_path, "w").close()
    model, offset, next_key = Model(), 0, 0
    if mode == "indexed":
        with vetchdb.Graph.open(path) as g:
            for name in KEPT:
                g.create_index(*INDEXES[name])
        model.indexes.update(KEPT)
    for round_ in range(rounds):
        child = subprocess.Popen([sys.executable, "-c", CHILD, path, str(seed * 100 + round_), log_path,
                                  str(next_key), mode], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        time.sleep(rng.uniform(0.05, duration))
        child.send_signal(signal.SIGKILL)
        _, err = child.communicate()
        assert child.returncode == -signal.SIGKILL, err.decode()[-2000:]
        lines, offset = read_log(log_path, offset)
        pending = replay(model, lines)
        next_key = max(next_key, used_keys(log_path) + 1)
        seen = []
        for reopen in range(2):
            g = vetchdb.Graph.open(path)
            try:
                resolved = check_reopened(g, model, pending)
                seen.append(snapshot(g))
            finally:
                g.close()
        model = resolved
        assert seen[0] == seen[1], "a second reopen differs"


def describe(model, pending, docs, edges, indexes):
    want = model.docs
    shown = {k: v for k, v in (pending or {}).items() if k != "_model"}
    lines = [f"pending: {json.dumps(shown)[:400]}"]
    for key in sorted(set(want) | set(docs)):
        if want.get(key) != docs.get(key):
            lines.append(f"key {key}: model {want.get(key)} stored {docs.get(key)}")
    if +model.edges != +edges:
        lines.append(f"edges: model-only {+(model.edges - edges)} stored-only {+(edges - model.edges)}")
    if model.indexes != indexes:
        lines.append(f"indexes: model {sorted(model.indexes)} stored {sorted(indexes)}")
    return "\n".join(lines[:30])


@pytest.mark.parametrize("seed", range(int(os.environ.get("VETCH_CRASH_SEEDS", "3"))))
def test_killed_writes_leave_data_and_indexes_in_agreement(seed, tmp_path):
    run_seed(seed, str(tmp_path), float(os.environ.get("VETCH_CRASH_SECONDS", "1.5")))


@pytest.mark.parametrize("seed", range(int(os.environ.get("VETCH_CRASH_SEEDS", "3"))))
def test_killed_writes_through_kept_indexes_stay_whole(seed, tmp_path):
    run_seed(1000 + seed, str(tmp_path), float(os.environ.get("VETCH_CRASH_SECONDS", "1.5")), mode="indexed")
