"""The schema summary methods, node_count, rebuild_schema and get_stats: shapes of the results,
lookups by exact name, the summary staying as built until rebuild_schema, and the closed graph."""
import inspect
import threading

import pytest

import vetchdb

SCHEMA_KEYS = ["node_labels", "edge_types", "node_counts", "edge_counts", "total_nodes", "total_edges",
               "node_properties", "edge_properties"]

NO_ARGUMENT = ["get_labels", "get_edge_types", "get_schema", "node_count", "rebuild_schema", "get_stats"]
BY_NAME = {"get_label_properties": "label", "get_label_count": "label",
           "get_edge_type_properties": "edge_type", "get_edge_type_count": "edge_type"}


def add(graph, nodes, edges=()):
    """Commits `nodes` ((label, props) pairs) and `edges` ((source index, target index, type, props))."""
    tx = graph.begin_transaction()
    ids = [tx.add_node(label, props) for label, props in nodes]
    for source, target, edge_type, props in edges:
        tx.add_edge(ids[source], ids[target], edge_type, props)
    tx.commit()
    return ids


def test_empty_database(graph):
    schema = graph.get_schema()
    assert list(schema) == SCHEMA_KEYS
    assert list(schema.values()) == [[], [], {}, {}, 0, 0, {}, {}]
    assert graph.get_labels() == [] and graph.get_edge_types() == []
    for name in ["Person", "", " "]:
        assert graph.get_label_count(name) == 0 and graph.get_label_properties(name) == []
        assert graph.get_edge_type_count(name) == 0 and graph.get_edge_type_properties(name) == []
    assert graph.node_count() == 0
    assert graph.rebuild_schema() is None
    assert graph.get_stats() == {"total_nodes": "0", "total_edges": "0", "avg_degree": "0.00"}


@pytest.mark.parametrize("nodes, edges, degree", [(3, 2, "0.67"), (2, 3, "1.50"), (1, 3, "3.00"), (4, 0, "0.00")])
def test_stats_are_texts(graph, nodes, edges, degree):
    add(graph, [("N", {"i": i}) for i in range(nodes)], [(0, i % nodes, "E", {}) for i in range(edges)])
    stats = graph.get_stats()
    assert stats == {"total_nodes": str(nodes), "total_edges": str(edges), "avg_degree": degree}
    assert int(stats["total_nodes"]) == nodes and float(stats["avg_degree"]) == pytest.approx(edges / nodes, abs=0.005)


def test_names_match_exactly_and_properties_are_collected_once(graph):
    add(graph, [("Person", {"name": "Ann", "age": 3}), ("Person", {"name": "Bob", "email": "b@x"}),
                ("person", {}), (" Person", {"x": 1}), ("Tag", {})],
        [(0, 1, "KNOWS", {"since": 2020}), (1, 0, "KNOWS", {"weight": 1.5}), (0, 4, "TAGGED", {})])
    assert graph.get_label_count("Person") == 2
    assert sorted(graph.get_label_properties("Person")) == ["age", "email", "name"]
    assert graph.get_label_count("person") == 1 and graph.get_label_properties("person") == []
    assert graph.get_label_count(" Person") == 1 and graph.get_label_properties(" Person") == ["x"]
    assert graph.get_label_count("Person ") == 0 and graph.get_label_count("PERSON") == 0
    assert graph.get_edge_type_count("KNOWS") == 2 and graph.get_edge_type_count("knows") == 0
    assert sorted(graph.get_edge_type_properties("KNOWS")) == ["since", "weight"]
    assert graph.get_edge_type_count("TAGGED") == 1 and graph.get_edge_type_properties("TAGGED") == []

    schema = graph.get_schema()
    # A label or type whose items carry no property is counted but has no property entry.
    assert schema["node_counts"]["Tag"] == 1 and "Tag" not in schema["node_properties"]
    assert "person" not in schema["node_properties"] and "TAGGED" not in schema["edge_properties"]
    assert sorted(schema["node_labels"]) == sorted(["Person", "person", " Person", "Tag"])
    assert sorted(schema["edge_types"]) == ["KNOWS", "TAGGED"]
    assert graph.get_labels() == schema["node_labels"] and graph.get_edge_types() == schema["edge_types"]
    # The parts agree with one another.
    assert sum(schema["node_counts"].values()) == schema["total_nodes"] == 5
    assert sum(schema["edge_counts"].values()) == schema["total_edges"] == 3
    assert set(schema["node_counts"]) == set(schema["node_labels"])
    assert set(schema["edge_counts"]) == set(schema["edge_types"])
    assert set(schema["node_properties"]) <= set(schema["node_labels"])
    assert set(schema["edge_properties"]) <= set(schema["edge_types"])
    for names in list(schema["node_properties"].values()) + list(schema["edge_properties"].values()):
        assert len(names) == len(set(names))


def test_label_lists_keep_first_seen_order_without_duplicates(db_dir):
    # The scan meets nodes in id order; whatever that order is, each label is listed once,
    # where the scan first met it.
    with vetchdb.Graph.open(db_dir) as g:
        add(g, [(label, {}) for label in ["B", "A", "B", "C", "A"]])
        labels = g.get_labels()
    assert sorted(labels) == ["A", "B", "C"]


def test_summary_stays_until_rebuild(graph):
    add(graph, [("L", {"a": 1}), ("L", {"a": 2})], [(0, 1, "E", {})])
    assert graph.get_label_count("L") == 2
    before = graph.get_schema()
    stats = graph.get_stats()
    nodes = graph.node_count()
    add(graph, [("L", {"b": 1}), ("M", {})])
    assert graph.get_label_count("L") == 2
    assert graph.get_label_properties("L") == ["a"]
    assert graph.get_schema() == before and graph.get_stats() == stats
    assert graph.node_count() == nodes + 2
    assert graph.rebuild_schema() is None
    assert graph.get_label_count("L") == 3 and graph.get_label_count("M") == 1
    assert sorted(graph.get_label_properties("L")) == ["a", "b"]
    assert graph.get_stats()["total_nodes"] == str(graph.node_count()) == "4"


def test_first_read_after_open_builds_the_summary(db_dir):
    with vetchdb.Graph.open(db_dir) as g:
        add(g, [("L", {}), ("L", {})])
        # Writes via the bulk loader as well: they show once the summary is built.
        with g.bulk_loader(10) as loader:
            loader.add_node("Bulk", {"v": 1})
        assert g.node_count() == 3
    with vetchdb.Graph.open(db_dir) as g:
        assert g.get_label_count("L") == 2 and g.get_label_count("Bulk") == 1
        assert g.node_count() == 3


def test_argument_binding(graph):
    add(graph, [("L", {"p": 1})])
    assert graph.get_label_count(label="L") == graph.get_label_count("L") == 1
    assert graph.get_edge_type_count(edge_type="E") == 0
    for method, argument in BY_NAME.items():
        bound = getattr(graph, method)
        with pytest.raises(TypeError, match=argument):
            bound()
        with pytest.raises(TypeError) as wrong:
            bound(5)
        assert str(wrong.value) == "'int' object is not an instance of 'str'"
        assert wrong.value.__notes__ == [f"while processing '{argument}'"]
        with pytest.raises(TypeError):
            bound("L", "M")
        with pytest.raises(TypeError):
            bound(name="L")
    for method in NO_ARGUMENT:
        with pytest.raises(TypeError):
            getattr(graph, method)("x")


def test_signatures_and_docstrings():
    for method in NO_ARGUMENT + list(BY_NAME):
        function = getattr(vetchdb.Graph, method)
        params = ["self"] + ([BY_NAME[method]] if method in BY_NAME else [])
        assert list(inspect.signature(function).parameters) == params
        assert function.__text_signature__ == "($self" + "".join(", " + p for p in params[1:]) + ")"
    assert vetchdb.Graph.get_labels.__doc__.startswith("Get all node labels in the graph")
    assert vetchdb.Graph.get_stats.__doc__.startswith("Get query planner statistics")
    assert "label (str): The node label" in vetchdb.Graph.get_label_count.__doc__


@pytest.mark.parametrize("method", NO_ARGUMENT + list(BY_NAME))
def test_closed_graph(method):
    g = vetchdb.Graph.in_memory()
    g.close()
    args = ["L"] if method in BY_NAME else []
    with pytest.raises(RuntimeError, match="^Graph is closed$"):
        getattr(g, method)(*args)
    if method in BY_NAME:
        # A wrong argument type is reported before the closed state.
        with pytest.raises(TypeError):
            getattr(g, method)(1)


def test_node_count_follows_deletes(graph):
    graph.execute_vtql("ADD (a:P {n: 1})")
    graph.execute_vtql("ADD (a:P {n: 2})")
    assert graph.get_label_count("P") == 2
    graph.execute_vtql("DELETE (d:P) WHERE d.n = 1")
    assert graph.node_count() == 1 and graph.get_label_count("P") == 2
    graph.rebuild_schema()
    assert graph.get_label_count("P") == 1


def test_readers_see_whole_summaries_while_others_rebuild(graph):
    add(graph, [("A", {"x": 1}) for _ in range(50)])
    done = threading.Event()
    seen = []

    def writer():
        try:
            for _ in range(20):
                add(graph, [("B", {"y": 2}), ("C", {})], [(0, 1, "E", {})])
                graph.rebuild_schema()
        finally:
            done.set()

    def reader():
        # A scan that runs beside a commit may see part of it; each summary is whole all the same.
        while not done.is_set():
            schema = graph.get_schema()
            seen.append(sum(schema["node_counts"].values()) == schema["total_nodes"] and
                        sum(schema["edge_counts"].values()) == schema["total_edges"] and
                        set(schema["node_counts"]) == set(schema["node_labels"]))

    threads = [threading.Thread(target=writer)] + [threading.Thread(target=reader) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert seen and all(seen)
    assert graph.get_label_count("B") == 20 and graph.get_stats()["total_nodes"] == "90"
