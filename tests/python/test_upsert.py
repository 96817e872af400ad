"""upsert, upsert_many and delete by business key: outcomes and their writes, link reconciliation,
conversion order around the closed test, the all-or-nothing conversion of upsert_many, key locks
under threads, and a delete that leaves nothing of the node behind (record, edges, property and
full-text index entries, embeddings)."""
import textwrap
import threading

import pytest

import vetchdb

LINK = {"type": "BY", "target_label": "Person", "target_key": "name", "target_key_value": "ana"}


def test_created_unchanged_updated_keep_one_id(graph):
    outcome, node = graph.upsert("Chunk", "key", {"key": "note:a", "path": "a.md"})
    assert outcome == "created" and len(node) == 36
    assert graph.upsert("Chunk", "key", {"key": "note:a", "path": "a.md"}) == ("unchanged", node)
    assert graph.upsert("Chunk", "key", {"key": "note:a", "path": "b.md"}) == ("updated", node)
    assert graph.upsert("Chunk", "key", {"key": "note:a"}) == ("updated", node)  # exactly the new props
    assert graph.upsert("Chunk", "key", {"key": "note:a"}) == ("unchanged", node)
    assert graph.node_count() == 1


def test_vectors_and_nan_count_as_changes(graph):
    props = {"key": "k"}
    _, node = graph.upsert("C", "key", props)
    assert graph.upsert("C", "key", props, [1.0, 2.0], "m") == ("updated", node)
    assert graph.upsert("C", "key", props, vector=[1.0, 2.0], model="m") == ("unchanged", node)
    assert graph.get_node_embedding(node, "m") == [1.0, 2.0]
    for _ in range(2):
        assert graph.upsert("C", "key", props, [float("nan")], "m")[0] == "updated"
        assert graph.upsert("C", "key", {"key": "k", "x": float("nan")})[0] == "updated"


def test_vector_and_model_travel_together(graph):
    for kwargs in ({"vector": [1.0]}, {"model": "m"}):
        with pytest.raises(ValueError) as unpaired:
            graph.upsert("C", "key", {"key": "k"}, **kwargs)
        assert str(unpaired.value) == "upsert: provide both 'vector' and 'model', or neither"
    assert graph.node_count() == 0


def test_missing_key_property_is_a_core_error(graph):
    with pytest.raises(RuntimeError) as missing:
        graph.upsert("C", "key", {"other": 1})
    assert str(missing.value) == "upsert: key 'key' missing from props for label 'C'"


def test_links_missing_target_stub_and_existing_edges(graph):
    with pytest.raises(RuntimeError) as absent:
        graph.upsert("Doc", "id", {"id": 1}, links=[LINK])
    assert str(absent.value) == ("Node not found: link target Person.name=String(\"ana\") not found "
                                 "(set create_target_stub to create it)")
    assert graph.node_count() == 0
    for flag in (1, "yes"):  # only a bool turns the stub on
        with pytest.raises(RuntimeError, match="^Node not found: link target"):
            graph.upsert("Doc", "id", {"id": 1}, links=[dict(LINK, stub=flag)])
    outcome, doc = graph.upsert("Doc", "id", {"id": 1}, links=[dict(LINK, stub=True)])
    assert outcome == "created"
    assert graph.upsert("Doc", "id", {"id": 1}, links=[dict(LINK, stub=True)]) == ("unchanged", doc)
    # An existing edge of the type to the target is left alone, its properties not compared.
    assert graph.upsert("Doc", "id", {"id": 1}, links=[dict(LINK, props={"w": 2})]) == ("unchanged", doc)
    assert graph.node_count() == 2
    rows = list(graph.execute_vtql("FIND p.name FROM (d:Doc)-[:BY]->(p:Person)"))
    assert rows == [{"p.name": "ana"}]


@pytest.mark.parametrize("links, error, message", [
    ([3], TypeError, "each link must be a dict"),
    ([{}], KeyError, "link missing 'type'"),
    ([{"type": "T"}], KeyError, "link missing 'target_label'"),
    ([{"type": "T", "target_label": "L"}], KeyError, "link missing 'target_key'"),
    ([{"type": "T", "target_label": "L", "target_key": "k"}], KeyError, "link missing 'target_key_value'"),
    ([dict(LINK, props=None)], TypeError, "link 'props' must be a dict"),
    ([{"type": 5, "target_label": "L", "target_key": "k", "target_key_value": 1}], TypeError, "not an instance"),
])
def test_link_conversion_errors(graph, links, error, message):
    with pytest.raises(error, match=message):
        graph.upsert("Doc", "id", {"id": 1}, links=links)
    assert graph.node_count() == 0


def test_conversions_after_the_closed_test():
    g = vetchdb.Graph.in_memory()
    g.close()
    with pytest.raises(TypeError):  # argument type: before the closed test
        g.upsert("C", "key", ["not a dict"])
    with pytest.raises(TypeError):
        g.upsert("C", "key", {}, links=(LINK,))
    for call in (lambda: g.upsert("C", "key", {"key": {1, 2}}),
                 lambda: g.upsert("C", "key", {"key": 1}, links=[3]),
                 lambda: g.upsert("C", "key", {"key": 1}, vector=[1.0]),
                 lambda: g.delete("C", "key", {1, 2}),
                 lambda: g.upsert_many([])):
        with pytest.raises(RuntimeError, match="^Graph is closed$"):
            call()


def test_upsert_many_converts_everything_first(graph):
    assert graph.upsert_many([]) == []
    good = {"label": "C", "key": "key", "props": {"key": 1}}
    with pytest.raises(KeyError, match="request missing 'key'"):
        graph.upsert_many([good, {"label": "C", "props": {"key": 2}}])
    assert graph.node_count() == 0
    # Links are converted before the vector-model pairing.
    with pytest.raises(TypeError, match="each link must be a dict"):
        graph.upsert_many([dict(good, vector=[1.0], links=[3])])
    with pytest.raises(TypeError, match="upsert_many: each request must be a dict"):
        graph.upsert_many([good, 5])
    with pytest.raises(TypeError):
        graph.upsert_many((good,))
    results = graph.upsert_many([good, dict(good, props={"key": 2}, vector=[1.0], model="m"), good])
    assert [r[0] for r in results] == ["created", "created", "unchanged"] and results[0][1] == results[2][1]
    # A core failure ends the run: the requests before it stay written.
    with pytest.raises(RuntimeError, match="missing from props"):
        graph.upsert_many([dict(good, props={"key": 3}), dict(good, props={})])
    assert graph.node_count() == 3


# Each request, link and props dict is held while it converts: a value's own conversion code
# (here __index__ or __float__) may empty the container that held it. The child runs with
# CPython's debug allocator, which fills freed memory, so reading a dropped dict fails at once.
DROPPED_WHILE_CONVERTING = {
    "request": ("reqs = [{'label': 'L', 'key': 'k', 'props': {'k': 1, 'x': Hook(lambda: reqs.clear())}}]",
                "g.upsert_many(reqs)", [{"n.k": 1, "n.x": 5}]),
    "request's vector": ("reqs = [{'label': 'L', 'key': 'k', 'props': {'k': 1}, 'model': 'm', "
                         "'vector': [Hook(lambda: reqs.clear()), 1.0]}]",
                         "g.upsert_many(reqs)", [{"n.k": 1}]),
    "request's props": ("reqs = [{'label': 'L', 'key': 'k', 'props': {'k': 1, 'x': Hook(lambda: reqs[0].clear())}}]",
                        "g.upsert_many(reqs)", [{"n.k": 1, "n.x": 5}]),
    "link": ("links = [{'type': 'T', 'target_label': 'L', 'target_key': 'k', 'stub': True, "
             "'target_key_value': Hook(lambda: links.clear())}]",
             "g.upsert('L', 'k', {'k': 2}, links=links)", [{"n.k": 2}, {"n.k": 5}]),
}


@pytest.mark.parametrize("case", DROPPED_WHILE_CONVERTING)
def test_a_container_emptied_by_a_value_conversion_is_still_read_whole(python_child, case):
    setup, call, rows = DROPPED_WHILE_CONVERTING[case]
    out = python_child(textwrap.dedent(f"""
        import gc, vetchdb
        class Hook:
            def __init__(self, fn): self.fn = fn
            def __index__(self): self.fn(); gc.collect(); return 5
            def __float__(self): return float(self.__index__())
        g = vetchdb.Graph.in_memory()
        {setup}
        {call}
        rows = [dict(r) for r in g.execute_vtql("FIND n.k, n.x FROM (n:L)")]
        print(sorted(rows, key=lambda r: r["n.k"]))
    """), env={"PYTHONMALLOC": "debug"})
    assert out.stdout.strip() == repr(rows)


def test_threads_upserting_one_key_make_one_node(graph):
    results = []

    def worker(i):
        results.append(graph.upsert("K", "key", {"key": "same", "v": i % 2}))

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(32)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len({node for _, node in results}) == 1
    assert [outcome for outcome, _ in results].count("created") == 1
    assert graph.node_count() == 1


def test_delete_by_key(graph):
    _, node = graph.upsert("Note", "key", {"key": "a"})
    assert graph.delete("Note", "key", "b") is None
    assert graph.delete("Note", "key", "a") == node
    assert graph.delete("Note", "key", "a") is None
    tx = graph.begin_transaction()
    twins = [tx.add_node("Note", {"key": "t"}) for _ in range(2)]
    tx.commit()
    with pytest.raises(RuntimeError) as ambiguous:
        graph.delete("Note", "key", "t")
    assert str(ambiguous.value) == ('Ambiguous upsert key: 2 nodes match Note.key=String("t"); '
                                    "deduplicate before deleting")
    assert graph.node_count() == 2
    with pytest.raises(TypeError):
        graph.delete("Note", "key", {1, 2})


def test_delete_leaves_no_edges_index_entries_or_embeddings(graph):
    graph.create_index("Doc", "body", "fulltext")
    graph.create_index("Doc", "slug")
    _, gone = graph.upsert("Doc", "slug", {"slug": "a", "body": "graph databases"}, [1.0, 0.0], "m",
                           links=[dict(LINK, stub=True)])
    _, kept = graph.upsert("Doc", "slug", {"slug": "b", "body": "graph theory"}, [0.9, 0.1], "m")
    before = {hit["node_id"] for hit in graph.search_hybrid(text="graph", vector=[1.0, 0.0], model="m")}
    assert before == {gone, kept}
    assert graph.delete("Doc", "slug", "a") == gone
    assert list(graph.execute_vtql("FIND d.slug FROM (d:Doc) WHERE d.slug = 'a'")) == []
    assert list(graph.execute_vtql("FIND p.name FROM (d:Doc)-[:BY]->(p:Person)")) == []
    assert [hit[0] for hit in graph.knn_nodes([1.0, 0.0], 5, "m")] == [kept]
    for search in ({"text": "graph"}, {"text": "databases"}, {"vector": [1.0, 0.0], "model": "m"},
                   {"text": "graph", "vector": [1.0, 0.0], "model": "m"}):
        assert {hit["node_id"] for hit in graph.search_hybrid(**search)} <= {kept}
    with pytest.raises(RuntimeError, match="^Embedding not found"):
        graph.get_node_embedding(gone, "m")
    # The key is free again and the filter's property index no longer lists the node.
    assert graph.search_hybrid_explain(text="graph", props={"slug": "a"})["allowed_set_size"] == 0
    assert graph.upsert("Doc", "slug", {"slug": "a", "body": "new"})[0] == "created"


def test_a_delete_by_key_killed_part_way_leaves_the_node_whole_or_gone(db_dir, python_child):
    # A node with many edges: its delete must land as one unit, never as the first few thousand
    # edges alone (the engine flushes what it holds every half second meanwhile).
    out = python_child(textwrap.dedent(f"""
        import os, signal, threading, time, vetchdb
        g = vetchdb.Graph.open({db_dir!r})
        tx = g.begin_transaction(); end = tx.add_node("P", {{}}); tx.commit()
        loader = g.bulk_loader(100000)
        hub = loader.add_node("Hub", {{"k": 1}})
        for _ in range(100000):
            loader.add_edge(hub, end, "E")
        loader.finish()
        threading.Thread(target=g.delete, args=("Hub", "k", 1)).start()
        time.sleep(0.6)
        os.kill(os.getpid(), signal.SIGKILL)
    """), check=False)
    assert out.returncode == -9, out.stderr
    g = vetchdb.Graph.open(db_dir)
    try:
        hubs = list(g.execute_vtql("FIND n.k FROM (n:Hub)"))
        edges = g.execute_vtql("FIND count(e) AS c FROM (a)-[e:E]->(b)")[0]["c"]
        assert (len(hubs), edges) in ((0, 0), (1, 100000))
    finally:
        g.close()
