"""Graph.bulk_loader and the BulkLoader class: batches, finishing, the context manager, value
conversion, failed batches and the batch size argument."""
import gc
import textwrap
import uuid

import pytest

import _vetchdb_testing as t
import vetchdb

FINISHED = "BulkLoader already finished"
READ_ONLY = "Database is read-only: bulk load batch refused"


def count(graph, label):
    return graph.execute_vtql(f"find count(n) as c from (n:{label})")[0]["c"]


def test_with_block_loads_a_chain_that_survives_reopen(db_dir):
    g = vetchdb.Graph.open(db_dir)
    with g.bulk_loader(1000) as loader:
        assert repr(loader) == "<BulkLoader: active>"
        ids = [loader.add_node("Item", {"i": i}) for i in range(10_000)]
        for a, b in zip(ids, ids[1:]):
            assert loader.add_edge(a, b, "NEXT") is None
    assert repr(loader) == "<BulkLoader: finished>"
    g.close()

    g = vetchdb.Graph.open(db_dir)
    assert count(g, "Item") == 10_000
    for k in (0, 4_999, 9_998):
        [(_, target, edge_type, props)] = t.outgoing_edges(g, ids[k])
        assert (target, edge_type, props) == (ids[k + 1], "NEXT", {})
    assert t.outgoing_edges(g, ids[-1]) == []
    g.close()


def test_a_finished_load_survives_a_crash_right_after_finish(db_dir, python_child):
    # The batches skip the write-ahead log; finish() returns only once the engine holds them durably.
    out = python_child(textwrap.dedent(f"""
        import os, signal, vetchdb
        g = vetchdb.Graph.open({db_dir!r})
        with g.bulk_loader(1000) as loader:
            ids = [loader.add_node("Item", {{"i": i}}) for i in range(2_500)]
            for a, b in zip(ids, ids[1:]):
                loader.add_edge(a, b, "NEXT")
        print(ids[-2], ids[-1], flush=True)
        os.kill(os.getpid(), signal.SIGKILL)
    """), check=False)
    assert out.returncode == -9, out.stderr
    second_last, last = out.stdout.split()
    g = vetchdb.Graph.open(db_dir)
    assert count(g, "Item") == 2_500
    assert [target for _, target, _, _ in t.outgoing_edges(g, second_last)] == [last]
    g.close()


def test_arguments_by_keyword(graph):
    loader = graph.bulk_loader(10)
    a = loader.add_node(properties={"k": 1}, label="K")
    b = loader.add_node("K", properties={"k": 2})
    loader.add_edge(a, label="E", target_id=b)
    loader.finish()
    [(_, target, edge_type, props)] = t.outgoing_edges(graph, a)
    assert (target, edge_type, props) == (b, "E", {})
    assert count(graph, "K") == 2


def test_finish_reports_counts_and_rate(graph):
    loader = graph.bulk_loader(100)
    ids = [loader.add_node("P", {}) for _ in range(250)]
    loader.add_edge(ids[0], ids[1], "E")
    stats = loader.finish()
    assert list(stats) == ["nodes", "edges", "duration_secs", "nodes_per_second"]
    assert (stats["nodes"], stats["edges"]) == (250, 1)
    assert stats["duration_secs"] > 0
    assert stats["nodes_per_second"] == pytest.approx(250 / stats["duration_secs"])
    assert count(graph, "P") == 250


def test_batches_become_visible_when_full(graph):
    loader = graph.bulk_loader(3)
    loader.add_node("B", {})
    loader.add_node("B", {})
    assert count(graph, "B") == 0
    loader.add_node("B", {})
    assert count(graph, "B") == 3
    loader.add_node("B", {})
    assert count(graph, "B") == 3
    assert loader.finish()["nodes"] == 4
    assert count(graph, "B") == 4


@pytest.mark.parametrize("size", [0, 1, True])
def test_batch_sizes_0_and_1_write_every_entry_at_once(graph, size):
    loader = graph.bulk_loader(size)
    a = loader.add_node("Now", {})
    assert count(graph, "Now") == 1
    loader.add_edge(a, a, "SELF")
    assert len(t.outgoing_edges(graph, a)) == 1
    assert loader.finish()[("nodes")] == 1


def test_property_values(graph):
    loader = graph.bulk_loader(10)
    loader.add_node("V", {"none": None, "flag": True, "int": -3, "float": 2.5, "text": "x", "big": 2**70})
    with pytest.raises(TypeError) as info:
        loader.add_node("V", {"b": b"x"})
    assert str(info.value) == "Unsupported property type: bytes. Supported: str, int, float, bool"
    for value, name in [([1], "list"), ({"a": 1}, "dict"), ((1,), "tuple")]:
        with pytest.raises(TypeError, match=f"^Unsupported property type: {name}\\. "):
            loader.add_node("V", {"v": value})
    with pytest.raises(TypeError, match="'int' object is not an instance of 'str'"):
        loader.add_node("V", {1: "key"})
    loader.finish()
    [row] = list(graph.execute_vtql("find * from (n:V)"))
    assert row["n.none"] == "" and row["n.flag"] is True and row["n.int"] == -3
    assert row["n.float"] == 2.5 and row["n.text"] == "x" and row["n.big"] == float(2**70)


def test_finished_loader_texts(graph):
    loader = graph.bulk_loader(10)
    loader.finish()
    with pytest.raises(RuntimeError) as info:
        loader.finish()
    assert str(info.value) == FINISHED
    with pytest.raises(RuntimeError) as info:
        loader.add_node("P", {})
    assert str(info.value) == FINISHED + ". Create a new one."
    a = str(uuid.uuid4())
    with pytest.raises(RuntimeError) as info:
        loader.add_edge(a, a, "E")
    assert str(info.value) == FINISHED
    assert loader.__exit__(None, None, None) is False
    assert loader.__enter__() is loader


def test_an_exception_in_the_block_still_flushes(graph):
    with pytest.raises(KeyError):
        with graph.bulk_loader(100) as loader:
            loader.add_node("Kept", {})
            raise KeyError("inside")
    assert count(graph, "Kept") == 1 and repr(loader) == "<BulkLoader: finished>"


def test_a_failed_final_write_reaches_the_caller_with_the_block_exception_as_context(graph):
    with pytest.raises(RuntimeError) as info:
        with graph.bulk_loader(100) as loader:
            loader.add_node("Lost", {})
            t.set_read_only(graph, True)
            raise KeyError("inside")
    t.set_read_only(graph, False)
    assert str(info.value) == READ_ONLY and isinstance(info.value.__context__, KeyError)
    assert repr(loader) == "<BulkLoader: finished>" and count(graph, "Lost") == 0


def test_a_failed_batch_is_dropped_and_the_loader_stays_active(graph):
    loader = graph.bulk_loader(2)
    loader.add_node("F", {"n": 1})
    loader.add_node("F", {"n": 2})  # first batch written
    loader.add_node("F", {"n": 3})
    t.set_read_only(graph, True)
    with pytest.raises(RuntimeError) as info:
        loader.add_node("F", {"n": 4})  # the batch of 3 and 4 is refused and dropped
    assert str(info.value) == READ_ONLY
    t.set_read_only(graph, False)
    assert repr(loader) == "<BulkLoader: active>"
    loader.add_node("F", {"n": 5})
    assert loader.finish()["nodes"] == 3
    assert sorted(row["n.n"] for row in graph.execute_vtql("find n.n from (n:F)")) == [1, 2, 5]


def test_edges_of_unknown_nodes_and_bad_endpoint_texts(graph):
    loader = graph.bulk_loader(1)
    a, b = str(uuid.uuid4()), str(uuid.uuid4())
    loader.add_edge(a.upper(), "{" + b + "}", "LINK")
    assert [(target, kind) for _, target, kind, _ in t.outgoing_edges(graph, a)] == [(b, "LINK")]
    with pytest.raises(ValueError, match="^Invalid source UUID: invalid length: expected length 32 for simple "
                                         "format, found 3$"):
        loader.add_edge("abc", "abc", "LINK")
    with pytest.raises(ValueError, match="^Invalid target UUID: "):
        loader.add_edge(a, "abc", "LINK")
    assert loader.finish()["edges"] == 1


@pytest.mark.parametrize("size, error", [(-1, OverflowError), (2**64, OverflowError), (2.5, TypeError),
                                         ("10", TypeError), (None, TypeError)])
def test_batch_size_refusals(graph, size, error):
    with pytest.raises(error) as info:
        graph.bulk_loader(size)
    assert info.value.__notes__ == ["while processing 'batch_size'"]


def test_huge_batch_size_and_closed_graph(graph):
    loader = graph.bulk_loader(batch_size=2**64 - 1)
    loader.add_node("Huge", {})
    assert count(graph, "Huge") == 0 and loader.finish()["nodes"] == 1
    graph.close()
    with pytest.raises(RuntimeError, match="^Graph is closed$"):
        graph.bulk_loader(10)
    with pytest.raises(TypeError):
        graph.bulk_loader(2.5)


def test_a_dropped_loader_keeps_only_its_full_batches_and_warns(python_child):
    out = python_child(textwrap.dedent("""
        import ctypes, gc, vetchdb
        ctypes.CDLL(vetchdb.__file__).tangle_init_logger()
        g = vetchdb.Graph.in_memory()
        loader = g.bulk_loader(4)
        for _ in range(6):
            loader.add_node("D", {})
        del loader
        gc.collect()
        print(len(g.execute_vtql("find n from (n:D)")))
        empty = g.bulk_loader(4)
        del empty
        g.close()
    """), env={"VETCH_LOG": "vetchdb::python=warn"})
    assert out.stdout.split() == ["4"]
    assert out.stderr.count("BulkLoader dropped without finish(): 2 pending nodes and 0 pending edges not written") == 1
    assert out.stderr.count("BulkLoader dropped") == 1


def test_signatures_and_docs():
    bl = vetchdb.BulkLoader
    assert bl.__doc__.splitlines()[0] == "Python wrapper for high-performance BulkLoader"
    assert bl.add_node.__text_signature__ == "($self, label, properties)"
    assert bl.add_edge.__text_signature__ == "($self, source_id, target_id, label)"
    assert bl.__exit__.__text_signature__ == "($self, _exc_type, _exc_value, _traceback)"
    assert [getattr(bl, m).__doc__.splitlines()[0] for m in ("add_node", "add_edge", "finish", "__enter__", "__exit__")] == [
        "Add a node to the bulk load buffer", "Add an edge to the bulk load buffer",
        "Finish bulk load and flush all pending data", "Enter context manager", "Exit context manager"]
    assert vetchdb.Graph.bulk_loader.__text_signature__ == "($self, batch_size)"
    with pytest.raises(TypeError):
        vetchdb.BulkLoader()


def loaded_with_batches(root, batch):
    """Loads one fixed graph under a full-text index present during the load; what the index
    finds (the keys of the nodes it matches; its ranks among equal scores follow the
    random ids) for a few searches, and each node's outgoing neighbours' keys."""
    with vetchdb.Graph.open(root) as g:
        g.create_index("Doc", "text", "fulltext")
        words = ["alpha", "beta", "gamma", "delta", "omega", "sigma", "tau"]
        with g.bulk_loader(batch) as loader:
            ids = [loader.add_node("Doc", {"n": i, "grp": f"g{i % 9}",
                                           "text": f"{words[i % 7]} {words[(i * 3) % 7]} {words[i % 5]}"})
                   for i in range(80)]
            for e in range(160):
                loader.add_edge(ids[(e * 7) % 80], ids[(e * 13 + 5) % 80], "LINK")
        key_of = {str(node): i for i, node in enumerate(ids)}
        found = {}
        for query in ["alpha", "beta gamma", "omega tau", "sigma"]:
            hits = g.search_hybrid(text=query, k=1000)
            found[query] = sorted(key_of[h["node_id"]] for h in hits)
        neighbours = {}
        for i in (0, 5, 7, 41, 79):
            result = g.execute_vtql(f"FIND m.n FROM (n:Doc)-[:LINK]->(m:Doc) WHERE n.n = {i}")
            neighbours[i] = sorted(result[k]["m.n"] for k in range(len(result)))
        in_group = g.execute_vtql("FIND n.n FROM (n:Doc) WHERE n.grp = 'g4'")
        return found, neighbours, sorted(in_group[k]["n.n"] for k in range(len(in_group)))


def test_a_full_text_index_present_during_a_load_finds_the_same_whatever_the_batch_size(tmp_path):
    # Batches of 1, 7 and 1,000, and one holding everything (the loader's largest batch here).
    results = {batch: loaded_with_batches(str(tmp_path / f"b{batch}"), batch) for batch in (1, 7, 1000, 100_000)}
    first = results[1]
    assert all(first[0][query] for query in first[0]) and any(first[1].values()) and first[2]
    for batch, got in results.items():
        assert got == first, batch
