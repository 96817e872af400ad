"""Embedding methods and knn_nodes: UUID texts in every accepted form and the parser's refusals, 32-bit
vector round trips, edge and path-reference records, the per-call index's errors, and knn_nodes
against a NumPy brute force (exact up to 1,024 points, recall above)."""
import os
import sys
import textwrap

import numpy as np
import pytest

import vetchdb


def add_nodes(graph, count, label="P"):
    tx = graph.begin_transaction()
    ids = [tx.add_node(label, {"i": i}) for i in range(count)]
    tx.commit()
    return ids


def test_uuid_forms_reach_one_record_and_bad_texts_name_the_fault(graph):
    (node,) = add_nodes(graph, 1)
    simple = node.replace("-", "")
    graph.add_node_embedding(simple, [1.0], "m")
    for form in ("{" + node + "}", "urn:uuid:" + node, node.upper(), simple):
        assert graph.get_node_embedding(form, "m") == [1.0]
    cases = [
        ("abc", "invalid length: expected length 32 for simple format, found 3"),
        ("", "invalid length: expected length 32 for simple format, found 0"),
        ("n" + node[1:], "invalid character: expected an optional prefix of `urn:uuid:` followed by "
                         "[0-9a-fA-F-], found `n` at 1"),
    ]
    for text, reason in cases:
        with pytest.raises(ValueError) as failed:
            graph.get_node_embedding(text, "m")
        assert str(failed.value) == f"Invalid node_id UUID: {reason}"
    with pytest.raises(ValueError, match="^Invalid edge_id UUID: invalid length"):
        graph.add_edge_embedding("abc", [1.0], "m")


def test_vectors_round_trip_as_32_bit_floats_and_missing_records_fail(graph):
    a, b = add_nodes(graph, 2)
    assert graph.add_node_embedding(a, [0.1, 0.2, 0.3], "m") is None
    assert graph.get_node_embedding(a, "m") == [0.10000000149011612, 0.20000000298023224, 0.30000001192092896]
    graph.add_node_embedding(b, [], "m")
    assert graph.get_node_embedding(b, "m") == []
    graph.add_node_embedding(a, [2.0], "m")      # replaces
    graph.add_node_embedding(a, [3.0, 4.0], "n")  # another model beside it
    assert (graph.get_node_embedding(a, "m"), graph.get_node_embedding(a, "n")) == ([2.0], [3.0, 4.0])
    missing = "00000000-0000-4000-8000-000000000001"
    with pytest.raises(RuntimeError) as absent:
        graph.add_node_embedding(missing, [1.0], "m")
    assert str(absent.value) == f"Node not found: {missing}"
    with pytest.raises(RuntimeError) as none_stored:
        graph.get_node_embedding(missing, "m")
    assert str(none_stored.value) == f"Embedding not found for node {missing} model m"


def test_argument_types_are_checked_before_the_closed_test_and_the_uuid_after():
    g = vetchdb.Graph.in_memory()
    with pytest.raises(TypeError) as wrong:
        g.add_node_embedding("x", "not a vector", "m")
    assert "while processing 'vector'" in getattr(wrong.value, "__notes__", [])
    g.close()
    with pytest.raises(RuntimeError, match="^Graph is closed$"):
        g.get_node_embedding("abc", "m")


def test_edge_embeddings_need_the_edge_and_never_reach_knn(graph):
    a, b = add_nodes(graph, 2)
    tx = graph.begin_transaction()
    edge = tx.add_edge(a, b, "E")
    tx.commit()
    assert graph.add_edge_embedding(edge, [], "m") is None
    graph.add_edge_embedding(edge, [1.0, 0.0], "m")
    missing = "00000000-0000-4000-8000-000000000002"
    with pytest.raises(RuntimeError) as absent:
        graph.add_edge_embedding(missing, [1.0], "m")
    assert str(absent.value) == f"Edge not found: {missing}"
    with pytest.raises(RuntimeError, match="^build_embedding_index: no embeddings found for model 'm'$"):
        graph.knn_nodes([1.0, 0.0], 5, "m")
    graph.add_node_embedding(a, [1.0, 0.0], "m")
    assert [hit[0] for hit in graph.knn_nodes([1.0, 0.0], 5, "m")] == [a]


@pytest.mark.parametrize("vector, message", [
    ([], "PathReferenceEmbedding E-8 cannot persist an empty vector"),
    ([0.0, 0.0], "PathReferenceEmbedding E-8 cannot persist a zero-norm vector"),
    ([1e-30, 0.0], "PathReferenceEmbedding E-8 cannot persist a zero-norm vector"),  # the square underflows
])
def test_path_reference_vectors_without_direction_are_refused(graph, vector, message):
    with pytest.raises(RuntimeError) as refused:
        graph.add_path_reference_embedding("ref", "n", "e", vector)
    assert str(refused.value) == f"Query execution error: {message}"


def test_path_references_are_stored_replaced_and_refuse_nul(graph):
    assert graph.add_path_reference_embedding("ref", "n", "e", [0.0, 1.0]) is None
    assert graph.add_path_reference_embedding("ref", "n", "e", [1.0, 0.0]) is None
    for name, node_model, edge_model in (("a\0b", "n", "e"), ("a", "n\0", "e"), ("a", "n", "\0")):
        with pytest.raises(RuntimeError, match="cannot contain a zero byte"):
            graph.add_path_reference_embedding(name, node_model, edge_model, [1.0])


def test_knn_exact_ties_k_bounds_and_zero_query(graph):
    ids = add_nodes(graph, 3)
    for node, vector in zip(ids, ([1, 0], [0, 1], [2, 0])):
        graph.add_node_embedding(node, vector, "m")
    same = sorted([ids[0], ids[2]], key=lambda text: bytes.fromhex(text.replace("-", "")))
    assert graph.knn_nodes([1, 0], 2, "m") == [(same[0], 0.0), (same[1], 0.0)]
    assert graph.knn_nodes([1, 0], 0, "m") == []
    everything = graph.knn_nodes([1, 0], 10, "m")
    assert [hit[0] for hit in everything] == same + [ids[1]] and everything[2][1] == 1.0
    assert graph.knn_nodes([0, 0], 3, "m") == [(node, 0.0) for node in sorted(ids, key=lambda t: bytes.fromhex(t.replace("-", "")))]
    assert graph.knn_nodes([1, 0], 2, "m", None) == graph.knn_nodes([1, 0], 2, "m", ef_search=30) == \
        graph.knn_nodes([1, 0], 2, "m", ef_search=1)


def by_id_bytes(ids):
    return sorted(ids, key=lambda text: bytes.fromhex(text.replace("-", "")))


def test_a_zero_query_gets_one_answer_on_every_road(graph):
    """knn_nodes, the vector branch of search_hybrid and similar_to (whose reference holds a zero
    vector) read a zero query as at distance 0 from every indexed node: the nodes in id bytes order.
    The reference's own zero vector has no direction and is not among them."""
    tx = graph.begin_transaction()
    ids = [tx.add_node("P", {"name": f"p{i}"}) for i in range(5)]
    reference = tx.add_node("P", {"name": "ref"})
    tx.commit()
    for i, node in enumerate(ids):
        graph.add_node_embedding(node, [1.0, float(i)], "m")
    graph.add_node_embedding(reference, [0.0, 0.0], "m")
    in_order = by_id_bytes(ids)
    assert graph.knn_nodes([0, 0], 3, "m") == [(node, 0.0) for node in in_order[:3]]
    assert graph.knn_nodes([0, 0], 10, "m") == [(node, 0.0) for node in in_order]
    assert [hit["node_id"] for hit in graph.search_hybrid(vector=[0.0, -0.0], model="m", k=3)] == in_order[:3]
    rows = graph.execute_vtql("FIND n.id FROM (n) WHERE similar_to(n, 'ref', 'm') LIMIT 3")
    assert {row["n.id"] for row in rows} == set(in_order[:3])


@pytest.fixture(scope="module")
def with_zero_vector():
    """1,100 nodes of label P and 20 of label Z with 2-dimensional vectors, and one more node of
    label Z whose vector is all zeros; every node has g = 1. The index of more than 1,024 points
    is searched through the HNSW graph; label Z (21 nodes) is a small allowed set, g = 1 (1,121)
    a large one."""
    g = vetchdb.Graph.in_memory()
    rng = np.random.default_rng(7)
    tx = g.begin_transaction()
    ids = [tx.add_node("P" if i < 1100 else "Z", {"g": 1, "name": f"n{i}"}) for i in range(1120)]
    zero = tx.add_node("Z", {"g": 1, "name": "zero"})
    tx.commit()
    for node, vector in zip(ids, rng.normal(size=(len(ids), 2))):
        g.add_node_embedding(node, vector.tolist(), "m")
    g.add_node_embedding(zero, [0.0, -0.0], "m")
    # A small model, answered by the exact scan.
    for node in ids[:5]:
        g.add_node_embedding(node, [1.0, 2.0], "s")
    g.add_node_embedding(zero, [0.0, 0.0], "s")
    yield g, ids, zero
    g.close()


@pytest.mark.parametrize("query", [[1.0, -1.0], [0.0, 0.0]])
def test_a_stored_zero_vector_is_left_out_on_every_road(with_zero_vector, query):
    """A stored zero vector has no direction, so no cosine distance: no road answers it, neither for
    a query nor for a zero query (which finds every other node at 0.0). knn_nodes exactly and through
    the graph, the three roads of the vector branch of search_hybrid, and similar_to."""
    graph, ids, zero = with_zero_vector
    # The five small-model vectors are alike: at one distance from any query, in id order.
    assert [hit[0] for hit in graph.knn_nodes(query, 10, "s")] == by_id_bytes(ids[:5])
    large = graph.knn_nodes(query, 10, "m")
    assert len(large) == 10 and zero not in {hit[0] for hit in large}
    if query == [0.0, 0.0]:
        assert large == [(node, 0.0) for node in by_id_bytes(ids)[:10]]
    roads = [({}, "unfiltered", 10), ({"label": "Z"}, "exact_over_allowed", 20), ({"props": {"g": 1}}, "hnsw_filtered", 10)]
    for where, road, returned in roads:
        explain = graph.search_hybrid_explain(vector=query, model="m", k=30 if road == "exact_over_allowed" else 10, **where)
        assert explain["vector_path"] == road
        assert zero not in {hit["node_id"] for hit in explain["hits"]}, road
        assert len(explain["hits"]) == returned, road
    rows = graph.execute_vtql("FIND n.id FROM (n) WHERE similar_to(n, 'n3', 'm') LIMIT 5")
    assert len(rows) == 5 and zero not in {row["n.id"] for row in rows}


def test_a_build_of_50000_points_writes_nothing_on_standard_output(graph, tmp_path):
    """The vector index's progress line at its 50,000th point goes to the database's log, not to
    the host program's standard output (written natively, so fd 1 itself is watched)."""
    ids = add_nodes(graph, 50_000)
    rng = np.random.default_rng(3)
    for node, vector in zip(ids, rng.normal(size=(len(ids), 4)).tolist()):
        graph.add_node_embedding(node, vector, "m")
    captured = tmp_path / "fd1"
    sys.stdout.flush()
    saved = os.dup(1)
    try:
        with open(captured, "wb") as sink:
            os.dup2(sink.fileno(), 1)
            hits = graph.knn_nodes([1.0, 0.0, 0.0, 0.0], 3, "m")
    finally:
        os.dup2(saved, 1)
        os.close(saved)
    assert len(hits) == 3
    assert captured.read_bytes() == b""


def test_knn_refusals(graph):
    a, b = add_nodes(graph, 2)
    graph.add_node_embedding(a, [1, 0, 0], "m")
    with pytest.raises(RuntimeError) as query_dim:
        graph.knn_nodes([1, 0], 1, "m")
    assert str(query_dim.value) == "HnswIndex(m): query dimension 2 != index dimension 3"
    for bad in ([float("nan"), 0, 0], [float("inf"), 0, 0]):
        with pytest.raises(ValueError, match="NaN or infinite"):
            graph.knn_nodes(bad, 1, "m")
    with pytest.raises(OverflowError):
        graph.knn_nodes([1, 0, 0], -1, "m")
    # Huge k and ef are bounded by the index's size, never allocated.
    assert len(graph.knn_nodes([1, 0, 0], 2**64 - 1, "m", 2**64 - 1)) == 1
    graph.add_node_embedding(b, [1, 0, 0, 0], "m")
    first, second = sorted([a, b])  # key order of the embeddings tree: the id text
    with pytest.raises(RuntimeError) as mixed:
        graph.knn_nodes([1, 0, 0], 1, "m")
    other_dim = 4 if second == b else 3
    assert str(mixed.value) == f"HnswIndex::build_batch: node {second} has dimension {other_dim}, " \
                               f"expected {7 - other_dim}"


def index_distances(points, query):
    """Cosine distances as the index computes them: 32-bit products summed in 64 bits, raised to 0
    when negative, narrowed to 32 bits."""
    dot = (points * query).astype(np.float64).sum(axis=1)
    norms = (points * points).astype(np.float64).sum(axis=1) * float((query * query).astype(np.float64).sum())
    return np.maximum(1.0 - dot / np.sqrt(norms), 0.0).astype(np.float32)


def load_points(graph, points, model):
    loader = graph.bulk_loader(batch_size=10_000)
    ids = [loader.add_node("V", {}) for _ in range(len(points))]
    loader.finish()
    for node, vector in zip(ids, points):
        graph.add_node_embedding(node, vector.tolist(), model)
    return ids


def test_knn_matches_numpy_exactly_up_to_1024_points(graph):
    rng = np.random.default_rng(7)
    # Few distinct directions, so that ties are common and must fall by id bytes.
    points = rng.integers(-2, 3, size=(1024, 4)).astype(np.float32)
    points[np.all(points == 0, axis=1)] = 1.0
    ids = load_points(graph, points, "m")
    keys = [bytes.fromhex(node.replace("-", "")) for node in ids]
    queries = [q for q in rng.integers(-2, 3, size=(6, 4)).astype(np.float32) if q.any()]
    for query in queries:
        distances = index_distances(points, query)
        expected = sorted(range(len(ids)), key=lambda i: (float(distances[i]), keys[i]))
        got = graph.knn_nodes(query.tolist(), 1024, "m")
        assert [hit[0] for hit in got] == [ids[i] for i in expected]
        assert [hit[1] for hit in got] == [float(distances[i]) for i in expected]


def test_knn_recall_over_the_hnsw_graph(graph):
    # knn_nodes builds its index on every call (seconds at this size), so the 200 queries go
    # through hybrid search's vector branch, which caches an index of the same build; two
    # knn_nodes calls show that the per-call index answers alike.
    rng = np.random.default_rng(11)
    points = rng.standard_normal((5000, 64)).astype(np.float32)
    ids = load_points(graph, points, "m")
    queries = rng.standard_normal((200, 64)).astype(np.float32)
    unit = points / np.linalg.norm(points, axis=1, keepdims=True)
    truth = [set(np.argsort(-(unit @ query))[:10].tolist()) for query in queries]
    index = {node: i for i, node in enumerate(ids)}

    def recall(search, count):
        found = sum(len(truth[q] & {index[node] for node in search(queries[q])}) for q in range(count))
        return found / (count * 10)

    assert recall(lambda q: [hit["node_id"] for hit in graph.search_hybrid(vector=q.tolist(), model="m", ef=100)],
                  200) >= 0.95
    knn = recall(lambda q: [node for node, _ in graph.knn_nodes(q.tolist(), 10, "m", ef_search=100)], 2)
    assert knn >= 0.9


def test_an_embedding_and_a_delete_by_key_survive_a_crash_right_after_the_call(db_dir, python_child):
    # Neither write has a log record: each call returns once the engine holds it durably.
    out = python_child(textwrap.dedent(f"""
        import os, signal, vetchdb
        g = vetchdb.Graph.open({db_dir!r})
        _, gone = g.upsert("U", "k", {{"k": 1}})
        _, kept = g.upsert("U", "k", {{"k": 2}})
        g.delete("U", "k", 1)
        g.add_node_embedding(kept, [0.5, 0.25], "m")
        print(kept, flush=True)
        os.kill(os.getpid(), signal.SIGKILL)
    """), check=False)
    assert out.returncode == -9, out.stderr
    kept = out.stdout.strip()
    g = vetchdb.Graph.open(db_dir)
    assert [r["n.k"] for r in g.execute_vtql("FIND n.k FROM (n:U)")] == [2]
    assert g.get_node_embedding(kept, "m") == [0.5, 0.25]
    g.close()
