"""Damaged database directories: build a seeded database, damage one file of a copy, open the copy
in a child process and read everything back, then judge what the child saw against the model.

A child that dies of a signal, hangs, or reports a read that returns data the model never held is
a fault; a clear Python exception (at the open or at one read) is an acceptable answer to damage.
Used by test_damage.py (a compact table) and runnable by hand for longer sweeps:

    PYTHONPATH=build/python python3 tests/python/damage_probe.py --seeds 20
"""
import json
import math
import os
import random
import shutil
import signal
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import vetchdb

WORDS = ["amber", "basalt", "cobalt", "dune", "ember", "fjord", "glacier", "harbor", "island", "jungle"]
MODEL = "m"
DIM = 4

ONTOLOGY = """@prefix : <http://example.org/z#> .
@prefix owl: <http://www.w3.org/2002/07/owl#> .
@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .
:Animal a owl:Class .
:Mammal a owl:Class ; rdfs:subClassOf :Animal .
:Dog a owl:Class ; rdfs:subClassOf :Mammal .
:rex a :Dog ; :name "Rex" .
:tom a :Mammal ; :name "Tom" .
"""

DAMAGE_KINDS = ["flip", "zero", "cut", "append", "swap", "remove"]


CRASHED_WRITER = textwrap.dedent(r"""
    import json, os, sys
    import vetchdb
    g = vetchdb.Graph.open(sys.argv[1])
    for k in range(3000, 3000 + int(sys.argv[2])):
        g.execute_vtql(f"ADD (n:Late {{k: {k}, v: 'late {k}', f: {k / 8}}})")
    os._exit(0)  # no close: the log holds these commits for the next open to replay
""")


def build(path, seed, nodes=40, big=0, wal_tail=True, crashed=0, replay=False):
    """Creates a database at `path` and returns the model of what it holds (JSON-able).

    With `crashed`, a child then commits that many more nodes and exits without closing, so the
    next open replays them from the write-ahead log. With `replay` too, the storage engine's files
    are put back as they were before those commits, as if it had lost what it had not synced, so
    the open must take them from the log."""
    rng = random.Random(seed)
    model = {"people": {}, "docs": {}, "edges": [], "vectors": {}}
    with vetchdb.Graph.open(path) as g:
        g.create_index("Person", "name")
        g.create_index("Person", "age", "btree")
        g.create_index("Doc", "body", "fulltext", analyzer={"language": "english"})
        g.import_turtle(ONTOLOGY)
        g.create_index("Class", "subClassOf", "taxonomy")
        tx = g.begin_transaction()
        ids = []
        for k in range(nodes):
            if k % 3 == 2:
                words = rng.sample(WORDS, 3)
                props = {"k": k, "body": " ".join(words)}
                node = tx.add_node("Doc", props)
                model["docs"][node] = props
            else:
                props = {"k": k, "name": f"p{k:03}", "age": rng.randrange(18, 90),
                         "score": round(rng.uniform(-5, 5), 3), "active": rng.random() < 0.5,
                         "tags": [rng.randrange(10) for _ in range(rng.randrange(3))]}
                node = tx.add_node("Person", props)
                model["people"][node] = props
            ids.append(node)
        tx.commit()
        bodies = [d["body"].split() for d in model["docs"].values()]
        model["phrases"] = [" ".join(b[:2]) for b in bodies[:2]] + [" ".join(b[1:]) for b in bodies[-1:]]
        people = list(model["people"])
        tx = g.begin_transaction()
        for i in range(nodes):
            a, b = rng.choice(people), rng.choice(people)
            w = rng.randrange(100)
            tx.add_edge(a, b, "KNOWS", {"w": w})
            model["edges"].append([model["people"][a]["k"], w, model["people"][b]["k"]])
        tx.commit()
        for node in ids[::2]:
            vec = [float(rng.randrange(1, 9)) for _ in range(DIM)]
            g.add_node_embedding(node, vec, MODEL)
            model["vectors"][node] = vec
        if big:
            # A value past a quarter of the engine's segment goes to a file of its own in blobs/.
            bio = "".join(rng.choice(WORDS) + " " for _ in range(big // 6))[:big]
            g.execute_vtql(f"ADD (b:Big {{k: 2000, bio: '{bio}'}})")
            model["big"] = bio
        if wal_tail:
            # The last writes go through the log only as far as a close leaves them.
            g.execute_vtql("ADD (x:Person {k: 1000, name: 'tail', age: 50})")
            model["people"]["tail"] = {"k": 1000, "name": "tail", "age": 50}
    model["late"] = [{"k": k, "v": f"late {k}", "f": k / 8} for k in range(3000, 3000 + crashed)]
    if crashed and replay:
        before = path + ".before"
        shutil.copytree(path, before)
    if crashed:
        subprocess.run([sys.executable, "-c", CRASHED_WRITER, path, str(crashed)], check=True, timeout=120)
    if crashed and replay:
        shutil.copyfile(os.path.join(path, "vetch.wal"), os.path.join(before, "vetch.wal"))
        shutil.rmtree(path)
        os.rename(before, path)
    return model


def damage(path, kind, rng):
    """Damages the file at `path` in place; returns a short description."""
    if kind == "remove":
        os.remove(path)
        return "removed"
    if kind == "fifo":
        os.remove(path)
        os.mkfifo(path)
        return "replaced by a FIFO"
    data = bytearray(open(path, "rb").read())
    n = len(data)
    if kind == "append":
        data += bytes(rng.randrange(256) for _ in range(rng.choice([1, 7, 64, 4096])))
        what = f"appended {len(data) - n} bytes"
    elif n == 0:
        return "empty file left as it is"
    elif kind in ("flip", "flip-tail"):
        # flip-tail: one bit in the last quarter, where the log keeps its newest commits.
        low = 3 * n // 4 if kind == "flip-tail" else 0
        spots = [rng.randrange(low, n) for _ in range(1 if kind == "flip-tail" else rng.choice([1, 3, 16]))]
        for at in spots:
            data[at] ^= 1 << rng.randrange(8)
        what = f"flipped bits at {sorted(spots)[:6]}"
    elif kind == "zero":
        start = rng.randrange(n)
        length = min(n - start, rng.choice([1, 8, 64, 512, 4096]))
        data[start:start + length] = bytes(length)
        what = f"zeroed {length} bytes at {start}"
    elif kind == "cut":
        keep = rng.randrange(n)
        del data[keep:]
        what = f"cut to {keep} of {n} bytes"
    elif kind == "swap":
        block = max(1, min(4096, n // 4)) if n >= 8 else 1
        if n < 2 * block:
            return "too small to swap"
        a = rng.randrange(0, n - block + 1)
        b = rng.randrange(0, n - block + 1)
        if abs(a - b) < block:
            b = (a + block) % (n - block + 1)
        if abs(a - b) < block:
            return "too small to swap"
        ca, cb = bytes(data[a:a + block]), bytes(data[b:b + block])
        data[a:a + block], data[b:b + block] = cb, ca
        what = f"swapped {block} bytes at {a} and {b}"
    else:
        raise ValueError(kind)
    with open(path, "wb") as f:
        f.write(data)
    return what


def database_files(path):
    """The files of a database directory, relative to it, in a fixed order."""
    out = []
    for root, _, files in os.walk(path):
        for name in files:
            out.append(os.path.relpath(os.path.join(root, name), path))
    return sorted(out)


READER = textwrap.dedent(r"""
    import json, sys
    import vetchdb

    path, model = sys.argv[1], json.loads(sys.stdin.read())
    seen = {}

    def read(name, fn):
        try:
            seen[name] = {"ok": fn()}
        except Exception as e:
            seen[name] = {"err": f"{type(e).__name__}: {e}"}

    try:
        g = vetchdb.Graph.open(path)
    except Exception as e:
        print(json.dumps({"open": f"{type(e).__name__}: {e}"}))
        sys.exit(0)

    def rows(q):
        return sorted(json.dumps(r, sort_keys=True) for r in g.execute_vtql(q))

    read("node_count", g.node_count)
    read("people", lambda: rows("FIND n.k, n.name, n.age, n.score, n.active, n.tags FROM (n:Person)"))
    read("docs", lambda: rows("FIND n.k, n.body FROM (n:Doc)"))
    read("edges", lambda: rows("FIND a.k, e.w, b.k FROM (a:Person)-[e:KNOWS]->(b:Person)"))
    read("late", lambda: rows("FIND n.k, n.v, n.f FROM (n:Late)"))
    read("big", lambda: [r["n.bio"] for r in g.execute_vtql("FIND n.bio FROM (n:Big)")])
    read("indexes", lambda: sorted(map(list, g.list_indexes())))
    for name in ["p001", "p010", "tail", "nobody"]:
        read("by_name:" + name, lambda: rows(f"FIND n.k FROM (n:Person) WHERE n.name = '{name}'"))
    read("by_age", lambda: rows("FIND n.k FROM (n:Person) WHERE n.age >= 40 AND n.age < 60"))
    read("count_age", lambda: rows("FIND count(n) AS c FROM (n:Person) WHERE n.age > 30"))
    for word in ["amber", "dune", "jungle"]:
        read("text:" + word, lambda: sorted(h["node_id"] for h in g.search_hybrid(text=word, k=5000)))
    for phrase in model["phrases"]:
        read("phrase:" + phrase, lambda: sorted(h["node_id"] for h in g.search_hybrid(text=f'"{phrase}"', k=5000)))
    read("animals", lambda: rows("FIND n.name FROM (n) WHERE instanceOf(n, 'Animal')"))
    read("knn", lambda: [[n, d] for n, d in g.knn_nodes([1.0, 2.0, 3.0, 4.0], 5, "m")])
    read("embeddings", lambda: {n: g.get_node_embedding(n, "m") for n in model["vectors"]})
    read("close", g.close)
    print(json.dumps(seen))
""")


def expected_reads(model):
    """What each read returns on the intact database."""
    people = model["people"].values()

    def row(d):
        return json.dumps(d, sort_keys=True)

    def person(p):
        return {"n.k": p["k"], "n.name": p["name"], "n.age": p["age"], "n.score": p.get("score"),
                "n.active": p.get("active"), "n.tags": p.get("tags")}

    exp = {
        "node_count": len(model["people"]) + len(model["docs"]) + 5 + ("big" in model) + len(model["late"]),  # 3 classes, 2 individuals
        "late": sorted(row({"n.k": d["k"], "n.v": d["v"], "n.f": d["f"]}) for d in model["late"]),
        "big": [model["big"]] if "big" in model else [],
        "people": sorted(row({k: v for k, v in person(p).items() if v is not None}) for p in people),
        "docs": sorted(row({"n.k": d["k"], "n.body": d["body"]}) for d in model["docs"].values()),
        "edges": sorted(row({"a.k": a, "e.w": w, "b.k": b}) for a, w, b in model["edges"]),
        "indexes": sorted([["Class_subClassOf", "Class", "subClassOf", "Taxonomy"], ["Doc_body", "Doc", "body", "FullText"],
                           ["Person_age", "Person", "age", "BTree"], ["Person_name", "Person", "name", "Hash"]]),
        "by_age": sorted(row({"n.k": p["k"]}) for p in people if 40 <= p["age"] < 60),
        "count_age": [row({"c": sum(1 for p in people if p["age"] > 30)})],
        "animals": sorted(row({"n.name": n}) for n in ["Rex", "Tom"]),
        "embeddings": {n: [float(x) for x in v] for n, v in model["vectors"].items()},
        "close": None,
    }
    for name in ["p001", "p010", "tail", "nobody"]:
        exp["by_name:" + name] = sorted(row({"n.k": p["k"]}) for p in people if p["name"] == name)
    for word in ["amber", "dune", "jungle"]:
        exp["text:" + word] = sorted(n for n, d in model["docs"].items() if word in d["body"].split())
    for phrase in model["phrases"]:
        exp["phrase:" + phrase] = sorted(n for n, d in model["docs"].items() if f" {phrase} " in f" {d['body']} ")
    q = [1.0, 2.0, 3.0, 4.0]

    def cosine(v):
        dot = sum(a * b for a, b in zip(q, v))
        return 1.0 - dot / (math.sqrt(sum(a * a for a in q)) * math.sqrt(sum(b * b for b in v)))

    exp["knn"] = sorted(model["vectors"], key=lambda n: cosine(model["vectors"][n]))[:5]
    exp["knn_distances"] = {n: cosine(v) for n, v in model["vectors"].items()}
    return exp


def judge(seen, model, prefix_ok=False, catalogue=False):
    """Returns a list of faults in what the child saw (empty when every read is acceptable)."""
    if "open" in seen:
        return []
    exp = expected_reads(model)
    faults = []
    for name, got in seen.items():
        if "err" in got:
            if got["err"].startswith("SystemError"):
                faults.append(f"{name}: {got['err']}")
            continue
        value = got["ok"]
        want = exp[name]
        if name == "knn":
            # Each hit must be a stored vector at its true distance; the order is by distance.
            dist = exp["knn_distances"]
            wrong = [h for h in value if h[0] not in dist or abs(h[1] - dist[h[0]]) > 1e-4]
            if wrong or value != sorted(value, key=lambda h: h[1]):
                faults.append(f"knn: {value!r} not stored vectors in order")
            continue
        if value == want:
            continue
        if (catalogue and (name.startswith("text:") or name.startswith("phrase:")) and value == []
                and ["Doc_body", "Doc", "body", "FullText"] not in seen.get("indexes", {}).get("ok", [])):
            # The full-text index's entry was renamed in the catalogue (a new label or property,
            # say): the index rebuilt at the open follows the entry and finds none of the texts.
            continue
        if name == "indexes" and (catalogue or all(i in want for i in value)):
            # A damaged catalogue loses index definitions, never data; it has no checksum, so
            # damage that still decodes can also rename what it lists.
            continue
        if prefix_ok and name == "late" and value == want[:len(value)]:
            continue  # the newest commits, cut off with the damaged end of the log
        if prefix_ok and name == "node_count" and value >= want - len(model["late"]) and value <= want:
            continue
        faults.append(f"{name}: got {str(value)[:300]} want {str(want)[:300]}")
    return faults


def read_child(path, model, timeout=60, env=None):
    """Opens and reads `path` in a child; returns (observations or None, failure text or None)."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    try:
        proc = subprocess.run([sys.executable, "-c", READER, path], input=json.dumps(model),
                              capture_output=True, text=True, timeout=timeout, env=full_env)
    except subprocess.TimeoutExpired:
        return None, f"hang: no answer in {timeout} s"
    if proc.returncode != 0:
        how = (f"signal {signal.Signals(-proc.returncode).name}" if proc.returncode < 0
               else f"exit {proc.returncode}")
        return None, f"{how}:\n{proc.stderr[-3000:]}"
    lines = proc.stdout.strip().splitlines()
    if not lines:
        return None, f"no output:\n{proc.stderr[-2000:]}"
    return json.loads(lines[-1]), None


def try_case(original, model, rel, kind, workdir, env=None, timeout=60):
    """Damages file `rel` of a copy of `original` with `kind` and reads the copy in a child.

    Returns (faults, summary): the faults found (empty when the outcome is acceptable) and a
    line saying what the child saw. The damage is seeded by the case itself."""
    copy = os.path.join(workdir, f"copy-{os.path.basename(original)}-{rel.replace(os.sep, '_')}-{kind}")
    shutil.rmtree(copy, ignore_errors=True)
    shutil.copytree(original, copy)
    what = damage(os.path.join(copy, rel), kind, random.Random(f"{os.path.basename(original)}|{rel}|{kind}"))
    seen, failure = read_child(copy, model, timeout=timeout, env=env)
    shutil.rmtree(copy, ignore_errors=True)
    case = f"{os.path.basename(original)} {rel} {kind} ({what})"
    if failure:
        return [f"{case}: {failure}"], f"{case}: FAILED"
    faults = [f"{case}: {fault}" for fault in judge(seen, model, prefix_ok=(rel == "vetch.wal"),
                                                     catalogue=(rel == os.path.join("indexes", "metadata.bin")))]
    if "open" in seen:
        return faults, f"{case}: {seen['open']}"
    errors = ", ".join(f"{k}={v['err'][:80]}" for k, v in seen.items() if "err" in v)
    return faults, f"{case}: {errors or 'read whole'}"


def probe(workdir, seed, files=None, kinds=DAMAGE_KINDS, nodes=40, big=0, crashed=0, replay=False, env=None,
          log=print, workers=3):
    """Builds one seeded database and tries every (file, kind); returns the list of faults."""
    original = os.path.join(workdir, f"seed-{seed}")
    model = build(original, seed, nodes=nodes, big=big, crashed=crashed, replay=replay)
    # The check of the intact database reads a copy: an open replays the log into the files.
    intact = os.path.join(workdir, f"intact-{seed}")
    shutil.copytree(original, intact)
    seen, failure = read_child(intact, model, env=env)
    shutil.rmtree(intact)
    assert failure is None and "open" not in seen and not judge(seen, model), (failure, seen)
    cases = [(rel, kind) for rel in files or database_files(original) for kind in kinds]
    faults = []
    with ThreadPoolExecutor(max_workers=workers) as pool:
        for found, summary in pool.map(lambda c: try_case(original, model, c[0], c[1], workdir, env=env), cases):
            faults += found
            log(summary)
    shutil.rmtree(original, ignore_errors=True)
    return faults


if __name__ == "__main__":
    import argparse
    import tempfile

    parser = argparse.ArgumentParser()
    parser.add_argument("--seeds", type=int, default=3)
    parser.add_argument("--first", type=int, default=1)
    parser.add_argument("--nodes", type=int, default=40)
    parser.add_argument("--big", type=int, default=0)
    parser.add_argument("--crashed", type=int, default=0)
    parser.add_argument("--replay", action="store_true")
    parser.add_argument("--file", action="append")
    parser.add_argument("--kind", action="append")
    parser.add_argument("--workers", type=int, default=3)
    args = parser.parse_args()
    all_faults = []
    with tempfile.TemporaryDirectory() as work:
        for s in range(args.first, args.first + args.seeds):
            all_faults += probe(work, s, files=args.file, kinds=args.kind or DAMAGE_KINDS, nodes=args.nodes,
                                big=args.big, crashed=args.crashed, replay=args.replay,
                                workers=args.workers)
    print(f"\n{len(all_faults)} faults")
    for f in all_faults:
        print("FAULT", f)
