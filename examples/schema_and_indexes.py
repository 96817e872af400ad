"""The shape of a graph and its indexes: the schema summary, the planner's statistics, a hash index
and a Spanish full-text index, described and listed, and what a reopen keeps."""
import os
import tempfile

import vetchdb

with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "library.db")

    with vetchdb.Graph.open(path) as graph:
        graph.execute_vtql("ADD (a:Author {name: 'Ana', born: 1960})-[:WROTE {year: 1995}]->"
                           "(b:Book {title: 'La casa de los espíritus', pages: 433})")
        graph.execute_vtql("ADD (c:Author {name: 'Luis'})-[:WROTE]->(d:Book {title: 'Las ciudades invisibles'})")
        graph.execute_vtql("ADD (s:Shelf)")

        # The summary is built on the first read; lists and maps have no fixed order, so sort them.
        schema = graph.get_schema()
        print("keys:", list(schema))
        print("labels:", sorted(schema["node_labels"]), "edge types:", schema["edge_types"])
        print("node counts:", dict(sorted(schema["node_counts"].items())))
        print("totals:", schema["total_nodes"], "nodes,", schema["total_edges"], "edges")
        print("properties:", {label: sorted(names) for label, names in sorted(schema["node_properties"].items())})
        print("Book properties:", sorted(graph.get_label_properties("Book")))
        print("WROTE:", graph.get_edge_type_count("WROTE"), "edges with", graph.get_edge_type_properties("WROTE"))
        print("stats:", graph.get_stats())

        # Writes do not change the summary until it is rebuilt; node_count always counts.
        graph.execute_vtql("ADD (e:Author {name: 'Eva'})")
        print("authors:", graph.get_label_count("Author"), "of", graph.node_count(), "nodes")
        graph.rebuild_schema()
        print("after rebuild_schema:", graph.get_label_count("Author"), graph.get_stats()["avg_degree"])

        # A hash index and a full-text index whose analyzer stems and folds Spanish.
        print("created:", graph.create_index("Author", "name"))
        print("created:", graph.create_index("Book", "title", "fulltext", analyzer={"language": "spanish"}))
        print(graph.describe_index("Book_title"))
        try:
            graph.create_index("Author", "name")
        except RuntimeError as refused:
            print("refused:", refused)

    # The indexes come back with the database.
    with vetchdb.Graph.open(path) as graph:
        for name, label, prop, kind in graph.list_indexes():
            print(f"{name}: {label}.{prop} [{kind}]")
        print(graph.describe_index("Author_name"))
        graph.drop_index("Author_name")
        print("after drop:", graph.list_indexes())
