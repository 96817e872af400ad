"""Nodes and edges as Apache Arrow data: to_arrow_complete returns two IPC streams, which pyarrow
opens and pandas turns into DataFrames; to_arrow without a label gives a one-row-per-node summary."""
import pyarrow as pa
import pyarrow.ipc  # noqa: F401 - registers pa.ipc

import vetchdb

with vetchdb.Graph.in_memory() as graph:
    graph.execute_vtql("ADD (a:Person {name: 'Ann', age: 34})-[:KNOWS {since: 2015}]->(b:Person {name: 'Bob', age: 29})")
    graph.execute_vtql("ADD (c:Person {name: 'Cid'})-[:LIVES_IN]->(o:City {name: 'Oslo'})")

    nodes_bytes, edges_bytes = graph.to_arrow_complete()
    print("stream sizes > 0:", len(nodes_bytes) > 0, len(edges_bytes) > 0,
          "| end-of-stream marker:", nodes_bytes[-8:].hex())

    nodes = pa.ipc.open_stream(nodes_bytes).read_pandas()
    edges = pa.ipc.open_stream(edges_bytes).read_pandas()
    print("node columns:", list(nodes.columns))
    print("edge columns:", list(edges.columns))

    # Ids are random: show names instead, and sort rows for a stable print.
    name_of = dict(zip(nodes["id"], nodes["name"]))
    people = nodes[nodes["label"] == "Person"].sort_values("name")
    print(people[["label", "name", "age"]].to_string(index=False))
    for _, edge in edges.sort_values("edge_type").iterrows():
        print(f"{name_of[edge['source']]} -[{edge['edge_type']}]-> {name_of[edge['target']]}  since={edge['since']}")

    summary = pa.ipc.open_stream(graph.to_arrow()).read_pandas()
    print("summary:", sorted(zip(summary["label"], summary["property_count"])))

    people_only = pa.ipc.open_stream(graph.to_arrow("Person")).read_all()
    print("Person table:", people_only.num_rows, "rows,", people_only.schema.names)
