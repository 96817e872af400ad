"""The Arrow exports of the Python API against what the same API reads, while the graph is written.

An on-disk graph takes seeded rounds of writes (transactions with every kind of value: NaN, infinities,
-0.0, 64-bit extremes, unicode and empty texts, bytes, lists and maps; the bulk loader; UPDATE; DELETE of
nodes and of edges; upserts; reopens). After each round the nodes and edges that `execute_vtql` reads
are turned into the tables the export rules give (the model of test_arrow_export) and compared with the
streams of `to_arrow`, `edges_to_arrow` and `to_arrow_complete`, read back with pyarrow: schema, column
kinds, cell values and row order. VETCH_ARROW_SEEDS=n adds n seeds."""
import os
import random

import pytest

import vetchdb

pa = pytest.importorskip("pyarrow")
import pyarrow.ipc  # noqa: E402

from test_arrow_export import comparable, model_edge_table, model_node_table, schema_of  # noqa: E402

SEEDS = range(3 + int(os.environ.get("VETCH_ARROW_SEEDS", "0")))
VALUES = [None, True, False, 0, -1, 2**63 - 1, -2**63, 0.0, -0.0, 2.5, 1e300, 5e-324, float("nan"),
          float("inf"), -float("inf"), "", "héllo", "名前", "a\x00b", "\U0001F600", b"", b"\x00\x01", [1, "a"],
          {"k": [1.5]}]
NAMES = ["a", "b", "B", "é", "x y", "score", "flag"]


def kind(value):
    """The tagged value of the model of test_arrow_export."""
    if value is None:
        return ("null", None)
    for python_type, name in ((bool, "bool"), (int, "int"), (float, "float"), (str, "str"), (bytes, "bytes")):
        if isinstance(value, python_type):
            return (name, value)
    if isinstance(value, list):
        return ("list", [kind(v) for v in value])
    return ("object", [(k, kind(v)) for k, v in value.items()])


def read(stream):
    assert stream[:4] == b"\xff\xff\xff\xff" and stream[-8:] == b"\xff\xff\xff\xff\x00\x00\x00\x00"
    reader = pa.ipc.open_stream(stream)
    batches = list(reader)
    assert len(batches) == 1
    return pa.Table.from_batches(batches, schema=reader.schema)


def write_round(rng, graph, path):
    road = rng.choice(["transaction", "transaction", "bulk", "update", "delete nodes", "delete edges", "upsert",
                       "reopen"])
    if road == "transaction":
        tx = graph.begin_transaction()
        known = [row["n.id"] for row in graph.execute_vtql("FIND n.id FROM (n)")]
        for _ in range(rng.randint(1, 8)):
            props = {name: rng.choice(VALUES) for name in rng.sample(NAMES, rng.randint(0, len(NAMES)))}
            props["k"] = rng.randint(0, 30)
            known.append(tx.add_node(rng.choice(["A", "B", "名"]), props))
        for _ in range(rng.randint(0, 8)):
            props = {name: rng.choice(VALUES) for name in rng.sample(NAMES, rng.randint(0, 3))}
            tx.add_edge(rng.choice(known), rng.choice(known), rng.choice(["R", "é"]), props)
        tx.commit()
    elif road == "bulk":
        loader = graph.bulk_loader(3)
        for _ in range(rng.randint(1, 5)):
            loader.add_node(rng.choice("AB"), {"k": rng.randint(0, 30), "score": rng.choice([1, 2.5, "s", True])})
        loader.finish()
    elif road == "update":
        value = rng.choice(["7", "-0.5", "'t'", "true", "null"])
        graph.execute_vtql(f"UPDATE (n:A) SET n.score = {value} WHERE n.k < {rng.randint(0, 30)}")
    elif road == "delete nodes":
        graph.execute_vtql(f"DELETE (n:B) WHERE n.k < {rng.randint(0, 12)}")
    elif road == "delete edges":
        graph.execute_vtql(f"DELETE (a)-[r:R]->(b) WHERE a.k < {rng.randint(0, 30)}")
    elif road == "upsert":
        try:
            graph.upsert("A", "k", {"k": rng.randint(0, 30), "score": rng.choice(VALUES[:16])})
        except RuntimeError as refused:  # two A nodes share the key
            assert "Ambiguous upsert key" in str(refused)
    elif road == "reopen":
        graph.close()
        graph = vetchdb.Graph.open(path)
    return graph, road


@pytest.mark.parametrize("seed", SEEDS)
def test_exports_match_what_the_api_reads(seed, tmp_path):
    rng = random.Random(seed)
    path = str(tmp_path / "db")
    graph = vetchdb.Graph.open(path)
    for _ in range(10):
        graph, road = write_round(rng, graph, path)
        nodes = [{"id": row.pop("n.id"), "label": row.pop("n.label"),
                  "props": {name[2:]: kind(value) for name, value in row.items()}}
                 for row in graph.execute_vtql("FIND * FROM (n)")]
        edges = [{"id": row["r.id"], "source": row["a.id"], "target": row["b.id"], "type": row["r.type"],
                  "props": {name[2:]: kind(value) for name, value in row.items() if name.startswith("r.")
                            and name not in ("r.id", "r.type")}}
                 for row in graph.execute_vtql("FIND * FROM (a)-[r]->(b)")]
        for label in (None, "A", "名"):
            chosen = [n for n in nodes if label is None or n["label"] == label]
            if not chosen:
                with pytest.raises(RuntimeError, match="No nodes to export"):
                    graph.to_arrow_complete(label)
                continue
            node_stream, edge_stream = graph.to_arrow_complete(label)
            schema, rows = model_node_table(chosen)
            table = read(node_stream)
            assert (schema_of(table), comparable(table.to_pylist())) == (schema, comparable(rows)), (road, label)
            if label is not None:
                table = read(graph.to_arrow(label))
                assert (schema_of(table), comparable(table.to_pylist())) == (schema, comparable(rows)), (road, label)
            table = read(edge_stream)
            if edges:
                assert (schema_of(table), table.to_pylist()) == model_edge_table(edges), road
            else:
                assert (table.num_rows, table.schema.names) == (0, ["id", "source", "target", "edge_type"])
        if nodes:
            summary = [{"id": n["id"], "label": n["label"], "property_count": len(n["props"])}
                       for n in sorted(nodes, key=lambda n: n["id"])]
            assert read(graph.to_arrow()).to_pylist() == summary, road
        if edges:
            table = read(graph.edges_to_arrow())
            assert (schema_of(table), table.to_pylist()) == model_edge_table(edges), road
    graph.close()
