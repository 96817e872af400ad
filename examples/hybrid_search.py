"""Hybrid search over documents kept in step with upserts: a full-text index on Doc.body, twenty
documents with small embeddings and a link to their author, searches by text, by vector and both
(with the explanation of one), and a deletion by business key that leaves no trace in the results."""
import vetchdb

TOPICS = ["graph", "vector", "search", "storage"]
AUTHORS = ["ana", "luis", "eva"]


def embedding(i):
    """A small deterministic 4-d vector: mostly the document's topic, a little of the next one."""
    v = [0.0] * 4
    v[i % 4] = 1.0
    v[(i + 1) % 4] = 0.1 * (i // 4)
    return v


def body(i):
    """Later documents of a topic are longer, so their text scores fall in document order."""
    return f"notes on {TOPICS[i % 4]}" + " and more" * (i // 4)


with vetchdb.Graph.in_memory() as graph:
    print("index:", graph.create_index("Doc", "body", "fulltext"))
    requests = [{
        "label": "Doc", "key": "slug",
        "props": {"slug": f"doc-{i:02}", "body": body(i)},
        "vector": embedding(i), "model": "mini",
        "links": [{"type": "WRITTEN_BY", "target_label": "Author", "target_key": "name",
                   "target_key_value": AUTHORS[i % 3], "stub": True}],
    } for i in range(20)]
    results = graph.upsert_many(requests)
    slug = {node: f"doc-{i:02}" for i, (_, node) in enumerate(results)}
    print("first run:", sorted({outcome for outcome, _ in results}), len(results), "documents")
    print("second run:", sorted({outcome for outcome, _ in graph.upsert_many(requests)}))
    print("nodes:", graph.node_count(), "(20 documents and 3 author stubs)")

    def show(title, hits):
        print(title)
        for hit in hits:
            print(f"  {slug[hit['node_id']]}  score={hit['score']:.6f}  text_rank={hit['text_rank']}  "
                  f"vector_rank={hit['vector_rank']}")

    show("text 'vector':", graph.search_hybrid(text="vector", k=3))
    show("vector near 'storage':", graph.search_hybrid(vector=[0.0, 0.0, 0.0, 1.0], model="mini", k=3))
    show("both, 'storage':", graph.search_hybrid(text="storage", vector=[0.0, 0.0, 0.0, 1.0], model="mini", k=3))

    explain = graph.search_hybrid_explain(text="storage", vector=[0.0, 0.0, 0.1, 1.0], model="mini", k=2,
                                          label="Doc")
    for hit in explain["hits"]:
        hit["node_id"] = slug[hit["node_id"]]
        for name in ("score", "text_score", "vector_distance"):
            if hit[name] is not None:
                hit[name] = round(hit[name], 4)
    for key, value in explain.items():
        print(f"{key}: {value}")

    print("deleted:", slug[graph.delete("Doc", "slug", "doc-01")])
    print("deleted again:", graph.delete("Doc", "slug", "doc-01"))
    show("text 'vector' after the delete:", graph.search_hybrid(text="vector", k=3))
    print("nearest to doc-01's vector:", [slug[node] for node, _ in graph.knn_nodes(embedding(1), 2, "mini")])
    print("documents by ana:", len(graph.execute_vtql("FIND d.slug FROM (d:Doc)-[:WRITTEN_BY]->(a:Author) "
                                                      "WHERE a.name = 'ana'")))
