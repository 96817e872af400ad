"""A seeded workload of Python threads making different public calls on one Graph at once.

Each worker owns its labels, keys and IRIs, so what it reads back of its own writes is determined
and is checked as it goes; the calls that read the whole graph (statements over a fixed part,
algorithms, SHACL, Arrow, Turtle export) are held against answers taken before the threads
start, over a part of the graph no worker writes to. At a random moment the graph is closed under
the workers: a call made after that raises "Graph is closed", and after reopening every write
that was acknowledged is there. Used by test_concurrent_calls.py with small sizes (and under
ThreadSanitizer by scripts/sanitize.sh); run as a script for long runs:
    PYTHONPATH=build/python python3 tests/python/concurrent_calls.py SEED ROUNDS DIRECTORY
"""
import gc
import random
import sys
import threading
import time

import vetchdb

CLOSED = "Graph is closed"
EX = "http://example.org/"
PREFIXES = (f"@prefix ex: <{EX}> .\n@prefix sh: <http://www.w3.org/ns/shacl#> .\n"
            "@prefix owl: <http://www.w3.org/2002/07/owl#> .\n")
# The fixed part: people that no worker touches, a chain of F nodes and a shape over the people.
PEOPLE = PREFIXES + "ex:Person a owl:Class .\n" + "".join(
    f'ex:p{i} a ex:Person ; ex:name "P{i}" .\n' if i % 3 else f"ex:p{i} a ex:Person .\n" for i in range(9))
SHAPE = PREFIXES + ("ex:S a sh:NodeShape ; sh:targetClass ex:Person ;"
                    " sh:property [ sh:path ex:name ; sh:minCount 1 ] .\n")
FIXED = 12


class Closed(Exception):
    """The graph was closed under the worker: it stops there."""


class Run:
    def __init__(self, seed, rounds):
        self.seed, self.rounds = seed, rounds
        self.failures = []
        self.lock = threading.Lock()
        # What was acknowledged (a call refused by the close writes nothing), by label: checked after
    # reopening.
        self.acknowledged = {}
        self.upserted = {}        # key -> acknowledged value of n.v
        self.imported = set()     # IRIs of acknowledged imports
        self.increments = {}      # H key -> acknowledged increments of its counter

    def ack(self, label, count=1):
        with self.lock:
            self.acknowledged[label] = self.acknowledged.get(label, 0) + count

    def fail(self, who, message):
        with self.lock:
            self.failures.append(f"{who}: {message}")

    def check(self, who, condition, message):
        if not condition:
            self.fail(who, message)


CALLS = [0]  # calls made so far, roughly (the close waits for a share of them)


def call(fn, *args, **kwargs):
    """Runs one call; a closed graph ends the worker."""
    CALLS[0] += 1
    try:
        return fn(*args, **kwargs)
    except RuntimeError as e:
        if str(e) == CLOSED:
            raise Closed() from None
        raise


def count(g, label):
    return len(call(g.execute_vtql, f"FIND n FROM (n:{label})"))


# ---- the fixed part and the answers taken before the threads start -------------------------------

def prepare(g):
    tx = g.begin_transaction()
    ids = [tx.add_node("F", {"i": i}) for i in range(FIXED)]
    for a, b in zip(ids, ids[1:]):
        tx.add_edge(a, b, "NEXT")
    tx.add_edge(ids[0], ids[5], "NEXT")
    tx.commit()
    g.import_turtle(PEOPLE)
    g.create_index("U", "body", "fulltext")
    for j in range(4):
        g.execute_vtql(f"ADD (x:X {{p: {j}, q: {j % 2}}})")
        g.execute_vtql(f"ADD (h:H {{k: {j}, c: 0}})")
    return {
        "shortest": [row["d"] for row in g.execute_vtql(
            f"FIND shortestPath('{ids[0]}', '{ids[-1]}') AS d FROM (n)")],
        "clustering": sorted((r["n.id"], r["v"]) for r in g.execute_vtql(
            "FIND clustering(n) AS v FROM (n:F) GROUP BY n.id")),
        "shape": g.validate_shapes(SHAPE),
        "fixed": sorted(r["n.i"] for r in g.execute_vtql("FIND n.i FROM (n:F)")),
        "arrow_rows": FIXED,
    }


# ---- the workers ---------------------------------------------------------------------------------

def statements(run, g, rnd, who, base):
    mine = []
    for k in range(run.rounds):
        call(g.execute_vtql, f"ADD (n:S {{w: '{who}', i: {k}}})")
        mine.append(k)
        run.ack("S")
        if rnd.random() < 0.4:
            call(g.execute_vtql, f"UPDATE (n:S) SET n.v = {k} WHERE n.w = '{who}' AND n.i = {k}")
            got = [r["n.v"] for r in call(g.execute_vtql, f"FIND n.v FROM (n:S) WHERE n.w = '{who}' AND n.i = {k}")]
            run.check(who, got == [k], f"update of {k} reads {got}")
        got = sorted(r["n.i"] for r in call(g.execute_vtql, f"FIND n.i FROM (n:S) WHERE n.w = '{who}'"))
        run.check(who, got == mine, f"own nodes {got} != {mine}")
        fixed = sorted(r["n.i"] for r in call(g.execute_vtql, "FIND n.i FROM (n:F)"))
        run.check(who, fixed == base["fixed"], f"fixed part reads {fixed}")
        # Counters that every statement worker increments: none may be lost.
        h = rnd.randrange(4)
        updated = call(g.execute_vtql, f"UPDATE (n:H) SET n.c = n.c + 1 WHERE n.k = {h}").write["nodes_updated"]
        run.check(who, updated == 1, f"counter {h}: {updated} nodes updated")
        with run.lock:
            run.increments[h] = run.increments.get(h, 0) + 1


def transactions(run, g, rnd, who, base):
    committed = 0
    for _ in range(run.rounds):
        tx = call(g.begin_transaction, rnd.choice([None, "serializable", "repeatable_read"]))
        n = rnd.randrange(1, 5)
        ids = [tx.add_node("T", {"w": who}) for _ in range(n)]
        if n > 1:
            tx.add_edge(ids[0], ids[1], "TT")
        if rnd.random() < 0.7:
            tx.commit()
            committed += n
            run.ack("T", n)
        else:
            tx.rollback()
        got = len(call(g.execute_vtql, f"FIND n FROM (n:T) WHERE n.w = '{who}'"))
        run.check(who, got == committed, f"{got} T nodes, {committed} committed")


def loaders(run, g, rnd, who, base):
    loaded = 0
    for _ in range(max(1, run.rounds // 3)):
        loader = call(g.bulk_loader, rnd.randrange(1, 6))
        n = rnd.randrange(1, 12)
        prev = None
        for i in range(n):
            node = loader.add_node("B", {"w": who, "i": i})
            if prev:
                loader.add_edge(prev, node, "BB")
            prev = node
        stats = loader.finish()
        run.check(who, stats["nodes"] == n, f"finish counted {stats['nodes']} of {n}")
        loaded += n
        run.ack("B", n)
        got = len(call(g.execute_vtql, f"FIND n FROM (n:B) WHERE n.w = '{who}'"))
        run.check(who, got == loaded, f"{got} B nodes, {loaded} loaded")


def unit(key, dims=8):
    # One direction per key, so the nearest neighbour of a key's vector is that key's node; the
    # components are exact in 32 bits, as the database stores them.
    v = [0.0] * dims
    v[key % dims] = 1.0
    v[(key // dims) % dims] += 0.5 + key / 64.0
    return v


# What a hybrid search meets when the index worker drops the full-text index before the search
# picks one, or between the pick and the lookup.
NO_TEXT_INDEX = ("Index error: search_hybrid: no full-text index exists", "Index error: Index not found: U_body")


def upserts(run, g, rnd, who, base, slot):
    keys = [f"{who}-{k}" for k in range(4)]
    nodes = {}
    for r in range(run.rounds):
        k = rnd.randrange(len(keys))
        key = keys[k]
        if key in nodes and rnd.random() < 0.15:
            deleted = call(g.delete, "U", "key", key)
            run.check(who, deleted == nodes.pop(key), f"delete {key} gave {deleted}")
            with run.lock:
                run.upserted[key] = None
            continue
        vector = unit(slot * 4 + k)
        outcome, node = call(g.upsert, "U", "key", {"key": key, "v": r, "body": f"word{who}x{k}"},
                             vector=vector, model="m")
        run.check(who, outcome == ("updated" if key in nodes else "created"), f"upsert {key} gave {outcome}")
        run.check(who, nodes.setdefault(key, node) == node, f"upsert {key} moved to a new node")
        with run.lock:
            run.upserted[key] = r
        got = [x["n.v"] for x in call(g.execute_vtql, f"FIND n.v FROM (n:U) WHERE n.key = '{key}'")]
        run.check(who, got == [r], f"{key} reads {got}, wrote {r}")
        stored = call(g.get_node_embedding, node, "m")
        run.check(who, stored == [float(x) for x in vector], f"{key} embedding {stored}")
        if rnd.random() < 0.5:
            hits = call(g.knn_nodes, vector, 3, "m")
            run.check(who, any(h[0] == node and h[1] < 1e-5 for h in hits), f"knn of {key}: {hits}")
        else:
            try:
                hits = call(g.search_hybrid, text=f"word{who}x{k}", vector=vector, model="m", k=3)
                run.check(who, hits and hits[0]["node_id"] == node, f"hybrid of {key}: {hits}")
            except RuntimeError as e:  # the index worker drops and recreates the full-text index
                run.check(who, str(e).startswith(NO_TEXT_INDEX), f"hybrid of {key}: {e}")


def indexes(run, g, rnd, who, base):
    # Indexes come and go on its own label X (whose reads it checks) and on the labels and keys
    # the other workers write and look up by, under their feet.
    for r in range(max(1, run.rounds // 2)):
        label, prop = rnd.choice([("X", "p"), ("X", "q"), ("S", "i"), ("S", "w"), ("U", "key"), ("B", "w"),
                                  ("H", "k"), ("H", "c")])
        name = call(g.create_index, label, prop, rnd.choice(["hash", "btree"]))
        listed = [entry[0] for entry in call(g.list_indexes)]
        run.check(who, name in listed, f"{name} not in {listed}")
        described = call(g.describe_index, name)
        run.check(who, described and described["property"] == prop, f"describe {name}: {described}")
        if label == "X":
            got = sorted(x["n.p"] for x in call(g.execute_vtql, f"FIND n.p FROM (n:X) WHERE n.{prop} = 1"))
            run.check(who, got == ([1] if prop == "p" else [1, 3]), f"X.{prop} = 1 reads {got}")
        if rnd.random() < 0.3:
            # The full-text index of the hybrid searches goes and comes back too.
            call(g.drop_index, "U_body")
            call(g.create_index, "U", "body", "fulltext")
        call(g.drop_index, name)
        run.check(who, call(g.describe_index, name) is None, f"{name} still described after its drop")


def exported(document, iri):
    return f"<{iri}>" in document or f"ex:{iri.removeprefix(EX)} " in document


def turtle(run, g, rnd, who, base):
    mine = []
    for r in range(max(1, run.rounds // 2)):
        iri = f"{EX}{who}_{r}"
        report = call(g.import_turtle, f'<{iri}> <{EX}val> "{r}" .\n')
        run.check(who, report["triples_skipped"] == 0, f"import skipped: {report}")
        mine.append(iri)
        with run.lock:
            run.imported.add(iri)
        document, _ = call(g.export_turtle)
        missing = [i for i in mine if not exported(document, i)]
        run.check(who, not missing, f"export lacks {missing}")
        run.check(who, call(g.rdf_prefixes).get("ex") == EX, "prefix ex lost")


def readers(run, g, rnd, who, base):
    import pyarrow.ipc as ipc
    for _ in range(max(1, run.rounds // 2)):
        what = rnd.choice(["arrow", "algorithms", "shacl", "schema"])
        if what == "arrow":
            table = ipc.open_stream(call(g.to_arrow, "F")).read_all()
            run.check(who, table.num_rows == base["arrow_rows"], f"to_arrow(F) has {table.num_rows} rows")
            nodes, edges = call(g.to_arrow_complete, "F")
            run.check(who, ipc.open_stream(nodes).read_all().num_rows == FIXED, "to_arrow_complete(F) rows")
            ipc.open_stream(call(g.edges_to_arrow)).read_all()
            # S nodes are never deleted: an export holds at least those acknowledged before it.
            before = run.acknowledged.get("S", 0)
            rows = ipc.open_stream(call(g.to_arrow, "S")).read_all().num_rows if before else 0
            run.check(who, rows >= before, f"to_arrow(S) has {rows} rows, {before} acknowledged")
        elif what == "algorithms":
            got = sorted((r["n.id"], r["v"]) for r in call(
                g.execute_vtql, "FIND clustering(n) AS v FROM (n:F) GROUP BY n.id"))
            run.check(who, got == base["clustering"], "clustering over F changed")
            call(g.execute_vtql, "FIND pagerank(n) AS v FROM (n:F) GROUP BY n.id")
        elif what == "shacl":
            report = call(g.validate_shapes, SHAPE)
            run.check(who, report == base["shape"], f"shape report changed: {report}")
        else:
            call(g.get_schema)
            call(g.get_stats)
            run.check(who, call(g.get_label_count, "F") == FIXED, "label count of F")


def reasoning(run, g, rnd, who, base, shared):
    # A reasoner of its own (determined) and one shared with the other reasoning worker, where a
    # call that overlaps another is refused as "Already borrowed"; neither touches the graph.
    import uuid
    own = vetchdb.ELReasoner()
    chain = [str(uuid.UUID(int=rnd.getrandbits(128))) for _ in range(max(3, run.rounds // 2))]
    for i, node in enumerate(chain):
        own.register_class(node, f"C{i}")
        try:
            shared.register_class(node, f"C{i}")
        except RuntimeError as e:
            run.check(who, str(e) in ("Already borrowed", "Already mutably borrowed"), str(e))
    for a, b in zip(chain[1:], chain):
        own.assert_subclass(a, b)
    run.check(who, own.is_subclass_of(chain[-1], chain[0]), "the chain does not reach its top")
    run.check(who, sorted(own.superclasses(chain[-1])) == sorted(chain[:-1]), "superclasses of the chain's end")
    call(g.node_count)


WORKERS = [(statements,), (statements,), (transactions,), (loaders,), (upserts, 0), (upserts, 1), (indexes,),
           (turtle,), (readers,), (readers,)]


def main(seed, rounds, path, close_after=None):
    """Runs the workload on a database at `path`; returns the Run with its failures."""
    rnd = random.Random(seed)
    run = Run(seed, rounds)
    g = vetchdb.Graph.open(path)
    base = prepare(g)
    shared = vetchdb.ELReasoner()
    errors = []

    def worker(i, fn, *extra):
        who = f"{fn.__name__}{i}"
        try:
            fn(run, g, random.Random(seed * 1000 + i), who, base, *extra)
        except Closed:
            pass
        except Exception as e:  # noqa: BLE001 - every unexpected error fails the run
            errors.append(f"{who}: {e!r}")

    targets = [(i, *w) for i, w in enumerate(WORKERS)] + [(len(WORKERS) + j, reasoning, shared) for j in range(2)]
    threads = [threading.Thread(target=worker, args=t, daemon=True) for t in targets]
    for th in threads:
        th.start()
    closed = close_after if close_after is not None else rnd.random() * 1.5
    # The close comes after a share of the calls a whole run makes (about 25 a round), or after
    # all of them.
    if closed < 1.0:
        target = CALLS[0] + closed * 25 * rounds
        while CALLS[0] < target and any(th.is_alive() for th in threads):
            time.sleep(0.001)
        g.close()
    for th in threads:
        th.join(600)
    hung = [th.name for th in threads if th.is_alive()]
    run.failures += errors + [f"still running: {hung}"] * bool(hung)
    if closed >= 1.0:
        g.close()
    for name, later in (("execute_vtql", lambda: g.execute_vtql("FIND n FROM (n)")), ("node_count", g.node_count),
                        ("begin_transaction", g.begin_transaction)):
        try:
            later()
            run.fail("main", f"{name} ran on a closed graph")
        except RuntimeError as e:
            run.check("main", str(e) == CLOSED, f"{name} after close: {e}")
    del g
    gc.collect()
    g = vetchdb.Graph.open(path)
    for label, n in sorted(run.acknowledged.items()):
        stored = len(g.execute_vtql(f"FIND n FROM (n:{label})"))
        run.check("reopen", stored == n, f"{label}: {n} acknowledged, {stored} stored")
    for key, v in sorted(run.upserted.items()):
        got = [r["n.v"] for r in g.execute_vtql(f"FIND n.v FROM (n:U) WHERE n.key = '{key}'")]
        run.check("reopen", got == ([] if v is None else [v]), f"{key}: acknowledged {v}, stored {got}")
    for h, n in sorted(run.increments.items()):
        got = [r["n.c"] for r in g.execute_vtql(f"FIND n.c FROM (n:H) WHERE n.k = {h}")]
        run.check("reopen", got == [n], f"counter {h}: {n} increments acknowledged, reads {got}")
    document, _ = g.export_turtle()
    lost = [i for i in run.imported if not exported(document, i)]
    run.check("reopen", not lost, f"imports lost: {lost}")
    g.close()
    return run


if __name__ == "__main__":
    seed, rounds, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    result = main(seed, rounds, path)
    print("\n".join(result.failures) or "ok")
    sys.exit(1 if result.failures else 0)
