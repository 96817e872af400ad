"""The Python API under misuse: arguments that lie about themselves, objects used after their
graph is gone, and calls racing close() from other threads. Every case must end in a result or
an ordinary Python exception, never a crash, a hang or the panic exception."""
import gc
import os
import random
import subprocess
import sys
import textwrap

import pytest

import vetchdb


class LyingLength(list):
    """A list whose __len__ and __getitem__ claim far more elements than it holds."""

    def __len__(self):
        return 2**62

    def __getitem__(self, index):
        return "made up"


class LyingSequence:
    """A sequence whose __len__ claims far more than __getitem__ yields."""

    def __len__(self):
        return 2**62

    def __getitem__(self, index):
        if index < 2:
            return 0.5
        raise IndexError(index)


# A claimed length once sized an allocation before any element was read: each of these calls
# died with the panic exception ("vector::reserve"), which `except Exception` does not catch.
def test_a_claimed_length_sizes_nothing(graph):
    tx = graph.begin_transaction()
    tx.add_node("P", {"k": 1, "tags": LyingLength(["a", 2])})
    tx.commit()
    assert list(graph.execute_vtql("find n.tags from (n:P)")) == [{"n.tags": ["a", 2]}]
    graph.upsert("P", "k", {"k": 1, "more": LyingLength([])}, vector=LyingSequence(), model="m")
    assert list(graph.execute_vtql("find n.more from (n:P)")) == [{"n.more": []}]
    (node, _), = graph.knn_nodes(LyingLength([0.5, 0.5]), 1, "m")
    assert graph.get_node_embedding(node, "m") == [0.5, 0.5]
    assert len(graph.search_hybrid(vector=LyingSequence(), model="m")) == 1


def test_every_method_with_odd_arguments_raises_or_returns(tmp_path):
    script = os.path.join(os.path.dirname(__file__), "misuse_sweep_child.py")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.path.dirname(vetchdb.__file__), os.environ.get("PYTHONPATH", "")]))
    proc = subprocess.run([sys.executable, script], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.startswith("calls ")


# The body each worker thread repeats until told to stop; `g` is the graph, `ids` two stored
# node ids, `done` a list of what was acknowledged as written (label, count).
WORKERS = {
    "query": "list(g.execute_vtql('find n.name from (n:P)'))",
    "commit": ("tx = g.begin_transaction(rnd.choice([None, 'serializable']))\n"
               "tx.add_edge(tx.add_node('T', {'i': 1}), ids[0], 'R')\n"
               "tx.commit(); done.append(('T', 1))"),
    "bulk": ("bl = g.bulk_loader(3)\n"
             "for i in range(5): bl.add_node('B', {'i': i})\n"
             "bl.finish(); done.append(('B', 5))"),
    "statement": "g.execute_vtql(\"ADD (x:V {v: 1})\"); done.append(('V', 1))",
    "upsert": "g.upsert('U', 'key', {'key': str(rnd.random())}, vector=[0.5, 0.5], model='m'); done.append(('U', 1))",
    "knn": "g.knn_nodes([0.5, 0.5], 3, 'm')",
    "hybrid": "g.search_hybrid(text='n1', vector=[0.5, 0.5], model='m', k=3)",
    "arrow": "g.to_arrow('P'); g.edges_to_arrow(); g.to_arrow_complete()",
    "turtle": "g.export_turtle(); g.get_schema(); g.node_count()",
    "index": "g.create_index('P', 'k', rnd.choice(['hash', 'btree'])); g.drop_index('P_k')",
    "iterate": "[row for row in result]",
}

RACE = textwrap.dedent("""
    import faulthandler, random, sys, threading, time
    faulthandler.enable()
    faulthandler.dump_traceback_later(60, exit=True)
    import vetchdb
    path, workers, delay = sys.argv[1], WORKERS, float(sys.argv[2])
    g = vetchdb.Graph.open(path)
    with g.bulk_loader(50) as bl:
        ids = [bl.add_node("P", {"name": f"n{i}", "k": i}) for i in range(100)]
    g.create_index("P", "name", "fulltext")
    for i in ids[:20]:
        g.add_node_embedding(i, [0.5, 0.1], "m")
    result = g.execute_vtql("find n.name from (n:P)")
    stop, failures, done = threading.Event(), [], []

    def work(name, body):
        rnd = random.Random(name)
        while not stop.is_set():
            try:
                exec(body)
            except RuntimeError as e:
                if str(e) != "Graph is closed":
                    failures.append(f"{name}: {e}")

    threads = [threading.Thread(target=work, args=item) for item in workers.items()]
    for t in threads:
        t.start()
    time.sleep(delay)
    g.close()
    stop.set()
    for t in threads:
        t.join()
    del g, bl
    g = vetchdb.Graph.open(path)
    for label in "TBVU":
        acknowledged = sum(n for l, n in done if l == label)
        stored = len(g.execute_vtql(f"find n from (n:{label})"))
        if stored < acknowledged:
            failures.append(f"{label}: {acknowledged} acknowledged, {stored} stored")
    g.close()
    print(failures)
""")


@pytest.mark.parametrize("delay", [0.0, 0.3])
def test_close_racing_every_operation_loses_nothing_acknowledged(python_child, db_dir, delay):
    # Calls that cloned the graph before the close finish on their clone; later ones raise
    # "Graph is closed". Nothing hangs, and every write that returned is there after reopening.
    code = RACE.replace("WORKERS", repr(WORKERS))
    proc = subprocess.run([sys.executable, "-c", code, db_dir, str(delay)], capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.strip() == "[]"


def _stored_graph(path):
    g = vetchdb.Graph.open(path)
    g.execute_vtql("ADD (a:P {name: 'x'})")
    return g


@pytest.mark.parametrize("gone", ["closed", "collected"])
def test_objects_outlive_their_graph(db_dir, gone):
    # Results and iterators hold copies; a transaction and a loader hold the database itself, so
    # their writes land and are there after reopening.
    g = _stored_graph(db_dir)
    result = g.execute_vtql("find n.name from (n:P)")
    rows, query, tx, loader = iter(result), result.query, g.begin_transaction(), g.bulk_loader(1)
    if gone == "closed":
        g.close()
    del g
    gc.collect()
    assert list(rows) == list(query) == list(result) == [{"n.name": "x"}]
    tx.add_node("P", {"name": "tx"})
    tx.commit()
    loader.add_node("P", {"name": "loader"})
    assert loader.finish()["nodes"] == 1
    del tx, loader
    gc.collect()
    g = vetchdb.Graph.open(db_dir)
    assert sorted(r["n.name"] for r in g.execute_vtql("find n.name from (n:P)")) == ["loader", "tx", "x"]
    g.close()


SHARED = textwrap.dedent("""
    import faulthandler, sys, threading
    faulthandler.enable()
    faulthandler.dump_traceback_later(60, exit=True)
    import vetchdb
    sys.setswitchinterval(1e-6)

    class Slow(float):
        # Its conversion runs Python code, so other threads get in while a call converts.
        def __float__(self):
            return 1.0

    g = vetchdb.Graph.in_memory()
    tx, loader = g.begin_transaction(sys.argv[1] or None), g.bulk_loader(7)
    added, refused = [0, 0], set()

    def work():
        for i in range(400):
            try:
                if i % 2:
                    tx.add_node("T", {"v": Slow(i)})
                    added[0] += 1
                else:
                    loader.add_node("B", {"v": Slow(i)})
                    added[1] += 1
                repr(tx), repr(loader)
            except RuntimeError as e:
                refused.add(str(e))

    threads = [threading.Thread(target=work) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    tx.commit()
    loader.finish()
    count = lambda label: len(g.execute_vtql(f"find n from (n:{label})"))
    print(added == [count("T"), count("B")], sorted(refused))
""")


@pytest.mark.parametrize("isolation", ["", "serializable"])
def test_threads_sharing_one_transaction_and_one_loader(isolation):
    # One call at a time holds each object; an overlapping call is refused at once, and every
    # add that returned an id is written by the commit or the finish.
    proc = subprocess.run([sys.executable, "-c", SHARED, isolation], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-3000:]
    same, refused = proc.stdout.split(" ", 1)
    assert same == "True"
    assert set(eval(refused)) <= {"Already borrowed", "Already mutably borrowed"}


def test_an_interrupt_during_long_calls_leaves_the_graph_whole(python_child):
    # SIGINT reaches Python between calls, never inside one: a loader's with block still writes
    # every node whose add returned, a transaction commits whole or not at all, and the graph
    # goes on answering.
    out = python_child(textwrap.dedent("""
        import signal, vetchdb
        signal.signal(signal.SIGALRM, signal.default_int_handler)
        g = vetchdb.Graph.in_memory()
        interrupted, added = 0, 0
        for delay in (0.001, 0.005, 0.02, 0.05, 0.1):
            try:
                signal.setitimer(signal.ITIMER_REAL, delay)
                with g.bulk_loader(100) as loader:
                    for i in range(2000):
                        loader.add_node("B", {"i": i})
                        added += 1
                tx = g.begin_transaction()
                for i in range(2000):
                    tx.add_node("T", {"i": i})
                tx.commit()
                g.to_arrow_complete()
                signal.setitimer(signal.ITIMER_REAL, 0)
            except KeyboardInterrupt:
                interrupted += 1
        # An interrupt between an add's return and the count's increment leaves one node uncounted.
        count = lambda label: len(g.execute_vtql(f"find n from (n:{label})"))
        print(interrupted > 0, 0 <= count("B") - added <= interrupted, count("T") % 2000)
    """)).stdout.split()
    assert out == ["True", "True", "0"]


@pytest.mark.parametrize("seed", range(6))
def test_random_walks_over_transactions_loaders_and_close_match_a_model(tmp_path, seed):
    # Many transactions and loaders of one graph, ended, dropped or left open in any order, the
    # graph closed and reopened among them: the stored count is always what the model says
    # (committed adds, and a loader's adds once a batch is full or the loader finished).
    rnd = random.Random(seed)
    path = str(tmp_path / "db")
    g, closed, stored, steps = vetchdb.Graph.open(path), False, 0, []
    txs, loaders = [], []  # [object, pending adds, open]; loaders also carry their batch size
    for _ in range(120):
        step = rnd.choice(["begin", "add", "add", "end", "drop", "loader", "load", "load", "finish", "close",
                           "reopen"])
        steps.append(step)
        if step in ("begin", "loader"):
            try:
                if step == "begin":
                    txs.append([g.begin_transaction(rnd.choice([None, "serializable"])), 0, True])
                else:
                    size = rnd.randrange(4)
                    loaders.append([g.bulk_loader(size), 0, True, max(size, 1)])
                assert not closed, steps
            except RuntimeError as e:
                assert closed and str(e) == "Graph is closed", steps
        elif step in ("add", "end", "drop") and txs:
            t = rnd.choice(txs)
            if step == "drop":
                txs.remove(t)
                continue
            try:
                if step == "add":
                    t[0].add_node("N", {"v": rnd.random()})
                    t[1] += 1
                else:
                    commit = rnd.random() < 0.7
                    (t[0].commit if commit else t[0].rollback)()
                    stored += t[1] if commit else 0
                    t[1], t[2] = 0, False
                assert t[2] or step == "end", steps
            except RuntimeError as e:
                assert not t[2] and str(e) == "Transaction already committed or rolled back", steps
        elif step in ("load", "finish") and loaders:
            ld = rnd.choice(loaders)
            try:
                if step == "load":
                    ld[0].add_node("N", {"v": rnd.random()})
                    ld[1] += 1
                    if ld[1] >= ld[3]:
                        stored, ld[1] = stored + ld[1], 0
                elif rnd.random() < 0.5:
                    ld[0].finish()
                    stored, ld[1], ld[2] = stored + ld[1], 0, False
                else:
                    assert ld[0].__exit__(None, None, None) is False
                    stored, ld[1], ld[2] = stored + ld[1], 0, False
                assert ld[2] or step == "finish", steps
            except RuntimeError as e:
                assert not ld[2] and str(e).startswith("BulkLoader already finished"), steps
        elif step == "close":
            g.close()
            closed = True
        elif step == "reopen":
            txs.clear()
            loaders.clear()
            t = ld = None  # the last ones picked hold the database too
            g.close()
            del g
            gc.collect()
            g, closed = vetchdb.Graph.open(path), False
        if not closed:
            assert len(g.execute_vtql("find n from (n:N)")) == stored, steps
    g.close()
