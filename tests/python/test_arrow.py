"""to_arrow, edges_to_arrow and to_arrow_complete from Python: complete IPC streams of exactly one
batch each (read back with pyarrow), the summary table's rows, and the empty-graph and
unknown-label errors with their exception types."""
import uuid

import pytest

pa = pytest.importorskip("pyarrow")
import pyarrow.ipc  # noqa: E402

END_OF_STREAM = b"\xff\xff\xff\xff\x00\x00\x00\x00"


def one_batch(data):
    """The stream's only batch; checks the framing first."""
    assert isinstance(data, bytes)
    assert data[:4] == b"\xff\xff\xff\xff" and data[-8:] == END_OF_STREAM
    batches = list(pa.ipc.open_stream(data))
    assert len(batches) == 1
    return batches[0]


def test_summary_table_has_ids_ascending_and_property_counts(graph):
    graph.execute_vtql("ADD (a:T)")
    graph.execute_vtql("ADD (b:T {x: 1})")
    graph.execute_vtql("ADD (c:U {x: 1, y: 'two'})")
    batch = one_batch(graph.to_arrow())
    assert batch.schema.names == ["id", "label", "property_count"]
    assert [field.nullable for field in batch.schema] == [False, False, False]
    assert batch.schema.field("property_count").type == pa.int64()
    rows = batch.to_pylist()
    ids = [row["id"] for row in rows]
    assert ids == sorted(ids, key=lambda text: uuid.UUID(text).bytes)
    assert all(str(uuid.UUID(text)) == text for text in ids)
    assert sorted((row["label"], row["property_count"]) for row in rows) == [("T", 0), ("T", 1), ("U", 2)]
    assert graph.to_arrow(None) == graph.to_arrow() == graph.to_arrow(label=None)


def test_label_table_and_complete_export(graph):
    graph.execute_vtql("ADD (a:Person {name: 'Ann'})-[:KNOWS {since: 2020}]->(b:Person {name: 'Bob'})")
    graph.execute_vtql("ADD (c:City {name: 'Oslo'})-[:NEAR]->(d:City {name: 'Bergen'})")
    people = one_batch(graph.to_arrow("Person"))
    assert people.schema.names[:2] == ["id", "label"] and "name" in people.schema.names
    assert sorted(people.column("name").to_pylist()) == ["Ann", "Bob"]
    nodes, edges = graph.to_arrow_complete(label="Person")
    assert one_batch(nodes).num_rows == 2
    edge_batch = one_batch(edges)
    # The label never filters the edges.
    assert sorted(edge_batch.column("edge_type").to_pylist()) == ["KNOWS", "NEAR"]
    assert edge_batch.schema.names[:4] == ["id", "source", "target", "edge_type"]
    only_edges = one_batch(graph.edges_to_arrow())
    # The same edge table, read record by record and written straight into the bytes object.
    assert graph.edges_to_arrow() == graph.to_arrow_complete()[1]
    assert only_edges.num_rows == 2 and only_edges.column("since").to_pylist().count("2020") == 1


def test_empty_database_errors(graph):
    with pytest.raises(RuntimeError, match="^Cannot convert empty node list to Arrow$"):
        graph.to_arrow()
    with pytest.raises(RuntimeError, match="^No nodes to export$"):
        graph.to_arrow("Person")
    with pytest.raises(ValueError, match="^No edges to export$"):
        graph.edges_to_arrow()
    for label in (None, "Person"):
        with pytest.raises(RuntimeError, match="^No nodes to export$"):
            graph.to_arrow_complete(label)


def test_unknown_label(graph):
    graph.execute_vtql("ADD (a:Person {name: 'Ann'})")
    with pytest.raises(RuntimeError, match="^No nodes found with label 'X'$"):
        graph.to_arrow("X")
    with pytest.raises(RuntimeError, match="^No nodes to export$"):
        graph.to_arrow_complete("X")


def test_nodes_without_edges_give_a_zero_row_edge_stream(graph):
    graph.execute_vtql("ADD (a:Person {name: 'Ann'})")
    nodes, edges = graph.to_arrow_complete()
    assert one_batch(nodes).num_rows == 1
    edge_batch = one_batch(edges)
    assert edge_batch.num_rows == 0
    assert edge_batch.schema.names == ["id", "source", "target", "edge_type"]
    with pytest.raises(ValueError, match="^No edges to export$"):
        graph.edges_to_arrow()


def test_arguments_and_closed_graph(graph):
    with pytest.raises(TypeError) as refused:
        graph.to_arrow(3)
    assert refused.value.__notes__ == ["while processing 'label'"]
    with pytest.raises(TypeError):
        graph.edges_to_arrow(None)
    graph.close()
    for call in (graph.to_arrow, graph.edges_to_arrow, graph.to_arrow_complete):
        with pytest.raises(RuntimeError, match="^Graph is closed$"):
            call()
