"""search_hybrid and search_hybrid_explain: argument conversion and its order around the closed test,
the explain dict's keys and effective configuration, the fused scores in 32-bit arithmetic, the
filter, the core's refusals as RuntimeError, and seeded searches whose fusion is rebuilt from the rankings
of the two branches run alone."""
import random
import textwrap
import uuid

import numpy as np
import pytest

import vetchdb

NO_INDEX = ("Index error: search_hybrid: no full-text index exists — create one with "
            "`create index on <Label>(<property>) type fulltext`")
ONE_BRANCH_FIRST = 0.01666666753590107   # 1/60 in 32 bits
BOTH_BRANCHES_FIRST = 0.03333333507180214


@pytest.fixture
def docs(graph):
    graph.create_index("Doc", "body", "fulltext")
    ids = {}
    for slug, body, vector in (("a", "graph database engine", [1.0, 0.0]),
                               ("b", "vector search engine", [0.0, 1.0]),
                               ("c", "cooking recipes", [0.7, 0.7])):
        ids[slug] = graph.upsert("Doc", "slug", {"slug": slug, "body": body}, vector, "m")[1]
    return graph, ids


def test_text_only_explain_shape(docs):
    graph, ids = docs
    explain = graph.search_hybrid_explain(text="graph")
    assert list(explain) == ["hits", "k", "rrf_k", "overfetch", "candidates", "ef_search", "text_index",
                             "allowed_set_size", "text", "vector", "vector_path"]
    assert (explain["k"], explain["rrf_k"], explain["overfetch"], explain["candidates"]) == (10, 60.0, 4, 40)
    assert explain["text_index"] == "Doc_body"
    assert explain["text"] == {"requested": 40, "returned": 1, "underfilled": True}
    assert (explain["ef_search"], explain["vector"], explain["vector_path"], explain["allowed_set_size"]) == \
        (None, None, None, None)
    (hit,) = explain["hits"]
    assert list(hit) == ["node_id", "score", "text_rank", "text_score", "vector_rank", "vector_distance"]
    assert (hit["node_id"], hit["score"], hit["text_rank"], hit["vector_rank"], hit["vector_distance"]) == \
        (ids["a"], ONE_BRANCH_FIRST, 0, None, None)
    assert hit["text_score"] > 0


def test_fused_scores_and_hit_shape(docs):
    graph, ids = docs
    hits = graph.search_hybrid(text="graph", vector=[1.0, 0.0], model="m")
    assert list(hits[0]) == ["node_id", "score", "text_rank", "vector_rank"]
    assert hits[0] == {"node_id": ids["a"], "score": BOTH_BRANCHES_FIRST, "text_rank": 0, "vector_rank": 0}
    assert all(hit["text_rank"] is None for hit in hits[1:])
    explain = graph.search_hybrid_explain(text="graph", vector=[1.0, 0.0], model="m", k=2, ef=50)
    assert (explain["ef_search"], explain["vector_path"], len(explain["hits"])) == (50, "unfiltered", 2)
    assert explain["vector"] == {"requested": 8, "returned": 3, "underfilled": True}
    assert explain["hits"][0]["vector_distance"] == 0.0
    assert graph.search_hybrid_explain(text="graph", rrf_k=60.1)["rrf_k"] == 60.099998474121094
    assert graph.search_hybrid_explain(text="graph", rrf_k=60)["rrf_k"] == 60.0
    assert graph.search_hybrid_explain(text="graph", rrf_k=np.float32(30))["rrf_k"] == 30.0
    with pytest.raises(TypeError):
        graph.search_hybrid(text="graph", rrf_k="60")


def test_filters(docs):
    graph, ids = docs
    unfiltered = graph.search_hybrid(text="engine")
    assert graph.search_hybrid(text="engine", props={}) == unfiltered
    assert graph.search_hybrid_explain(text="engine", props={})["allowed_set_size"] is None
    filtered = graph.search_hybrid_explain(vector=[1.0, 0.0], model="m", props={"slug": "b"})
    assert filtered["allowed_set_size"] == 1
    assert [hit["node_id"] for hit in filtered["hits"]] == [ids["b"]]
    assert graph.search_hybrid(vector=[1.0, 0.0], model="m", label="Nothing") == []
    with pytest.raises(TypeError):
        graph.search_hybrid(text="engine", props={1: "x"})
    with pytest.raises(TypeError, match="unsupported property value type"):
        graph.search_hybrid(text="engine", props={"slug": {1}})


def test_a_label_filter_admits_exactly_the_nodes_of_that_label(graph):
    """Labels of every stored text length form (1, 31, 32, 255 and 256 bytes, and one label the
    prefix of another): the allowed set is the nodes of exactly that label."""
    labels = ["L", "L" * 31, "L" * 32, "L" * 255, "L" * 256, "é" * 20]
    tx = graph.begin_transaction()
    nodes = {label: [tx.add_node(label, {"i": i}) for i in range(index + 1)] for index, label in enumerate(labels)}
    tx.commit()
    for members in nodes.values():
        for node in members:
            graph.add_node_embedding(node, [1.0, 0.5], "m")
    for label, members in nodes.items():
        explain = graph.search_hybrid_explain(vector=[1.0, 0.0], model="m", k=20, label=label)
        assert explain["allowed_set_size"] == len(members), len(label)
        assert sorted(hit["node_id"] for hit in explain["hits"]) == sorted(members), len(label)
    assert graph.search_hybrid_explain(vector=[1.0, 0.0], model="m", label="L" * 33)["allowed_set_size"] == 0


def test_a_filter_value_replaced_by_its_own_conversion_is_still_read(python_child):
    # The list under "tags" loses its last reference while its element converts; the debug
    # allocator fills freed memory, so a filter that read the list after that would fail at once.
    # A list is a value the property index cannot hold, so the filter allows no node.
    out = python_child(textwrap.dedent("""
        import gc, vetchdb
        g = vetchdb.Graph.in_memory()
        g.upsert("D", "key", {"key": 1}, vector=[1.0, 0.0], model="m")
        class Hook:
            def __index__(self):
                props["tags"] = 0
                gc.collect()
                return 5
        props = {"tags": [Hook()]}
        explain = g.search_hybrid_explain(vector=[1.0, 0.0], model="m", props=props)
        print(explain["allowed_set_size"], explain["hits"], props)
    """), env={"PYTHONMALLOC": "debug"})
    assert out.stdout.strip() == "0 [] {'tags': 0}"


@pytest.mark.parametrize("kwargs, error, message", [
    ({}, RuntimeError, "^search_hybrid: provide at least one of `text` or `vector`$"),
    ({"vector": [1.0]}, ValueError, "^upsert: provide both 'vector' and 'model', or neither$"),
    ({"text": "x", "model": "m"}, ValueError, "^upsert: provide both 'vector' and 'model', or neither$"),
    ({"text": "x", "k": None}, TypeError, None),
    ({"text": "x", "rrf_k": None}, TypeError, None),
    ({"text": "x", "k": -1}, OverflowError, None),
    ({"text": "x", "ef": -1}, OverflowError, None),
    ({"text": "x", "props": []}, TypeError, None),
    ({"text": "x", "text_index": "nope"}, RuntimeError, "^Index error: Index not found: nope$"),
    ({"vector": [1.0], "model": "m"}, RuntimeError, "dimension 1 != index dimension 2"),
])
def test_refusals(docs, kwargs, error, message):
    graph, _ = docs
    for method in (graph.search_hybrid, graph.search_hybrid_explain):
        with pytest.raises(error, match=message):
            method(**kwargs)


def test_argument_notes_and_closed_graph():
    g = vetchdb.Graph.in_memory()
    with pytest.raises(TypeError) as wrong:
        g.search_hybrid(text="x", k=None)
    assert "while processing 'k'" in getattr(wrong.value, "__notes__", [])
    with pytest.raises(RuntimeError) as no_index:
        g.search_hybrid(text="x")
    assert str(no_index.value) == NO_INDEX
    g.close()
    with pytest.raises(RuntimeError, match="^Graph is closed$"):
        g.search_hybrid(vector=[1.0])


def test_text_index_is_not_looked_up_without_text(docs):
    graph, ids = docs
    explain = graph.search_hybrid_explain(vector=[0.0, 1.0], model="m", text_index="nope")
    assert explain["text_index"] is None and explain["hits"][0]["node_id"] == ids["b"]


@pytest.mark.parametrize("seed", range(4))
def test_fusion_of_the_two_rankings_each_branch_gives_alone(seed):
    """A search with both branches against the rankings each branch gives alone (a one-branch search
    orders its hits by rank): the union of the first k × 4 of each, scored 1/(rrf_k + vector rank) +
    1/(text rank + rrf_k) in 32-bit floats, best first, ties by node id bytes, cut to k; with and
    without a label and property filter, which both branches obey."""
    rng = random.Random(seed)
    f32 = np.float32
    g = vetchdb.Graph.in_memory()
    words = ["alpha", "beta", "gamma", "delta", "eps"]
    tx = g.begin_transaction()
    ids = [tx.add_node(rng.choice("AB"), {"body": " ".join(rng.choices(words, k=rng.randint(1, 6))),
                                         "c": rng.randint(0, 2)}) for _ in range(rng.randint(20, 120))]
    tx.commit()
    g.create_index("A", "body", "fulltext")
    g.create_index("B", "body", "fulltext")
    for node in ids:
        if rng.random() < 0.8:
            g.add_node_embedding(node, [float(rng.randint(-2, 2)) or 0.5 for _ in range(3)], "m")
    for _ in range(8):
        k, rrf_k = rng.choice([1, 3, 10, 30]), rng.choice([60.0, 1.0, 7.25])
        text, vector = " ".join(rng.sample(words, 2)), [rng.uniform(-1, 1) for _ in range(3)]
        where = dict(label=rng.choice([None, "A", "B"]), props=rng.choice([None, {"c": 1}]))
        both = g.search_hybrid_explain(text=text, vector=vector, model="m", k=k, rrf_k=rrf_k, **where)
        alone = dict(k=k * 4, rrf_k=rrf_k, **where)
        text_ranks = {hit["node_id"]: hit["text_rank"]
                      for hit in g.search_hybrid(text=text, text_index=both["text_index"], **alone)}
        vector_ranks = {hit["node_id"]: hit["vector_rank"] for hit in g.search_hybrid(vector=vector, model="m", **alone)}
        fused = []
        for node in set(text_ranks) | set(vector_ranks):
            score = f32(0)
            if node in vector_ranks:
                score = f32(1) / (f32(rrf_k) + f32(vector_ranks[node]))
            if node in text_ranks:
                score = f32(score + f32(1) / (f32(text_ranks[node]) + f32(rrf_k)))
            fused.append((-score, uuid.UUID(node).bytes, node, float(score)))
        expected = [(node, score, text_ranks.get(node), vector_ranks.get(node)) for *_, node, score in sorted(fused)[:k]]
        got = [(hit["node_id"], hit["score"], hit["text_rank"], hit["vector_rank"]) for hit in both["hits"]]
        assert got == expected, (k, rrf_k, where)


def test_recall_of_every_vector_road_against_brute_force():
    """k = 10 at the default ef over 6,000 clustered 8-dimensional vectors, against a brute-force
    cosine ranking of the allowed nodes: 5% allowed (300 nodes) is answered exactly, 20% and 100%
    through the filtered HNSW search, no filter through the plain one; the approximate roads find
    at least 95% of the true ten."""
    rng = np.random.default_rng(11)
    n, dim = 6000, 8
    centres = rng.normal(size=(30, dim))
    vectors = (centres[rng.integers(0, 30, n)] + rng.normal(scale=0.4, size=(n, dim))).astype(np.float32)
    g = vetchdb.Graph.in_memory()
    tx = g.begin_transaction()
    ids = [tx.add_node("P", {"m20": i % 20, "m5": i % 5}) for i in range(n)]
    tx.commit()
    for node, vector in zip(ids, vectors.tolist()):
        g.add_node_embedding(node, vector, "m")
    units = vectors / np.linalg.norm(vectors, axis=1, keepdims=True)
    queries = (centres[rng.integers(0, 30, 30)] + rng.normal(scale=0.4, size=(30, dim))).astype(np.float32)
    roads = [({"props": {"m20": 0}}, "exact_over_allowed", lambda i: i % 20 == 0),
             ({"props": {"m5": 0}}, "hnsw_filtered", lambda i: i % 5 == 0),
             ({"label": "P"}, "hnsw_filtered", lambda i: True),
             ({}, "unfiltered", lambda i: True)]
    for where, road, allowed in roads:
        members = np.array([i for i in range(n) if allowed(i)])
        found = 0
        for q in queries:
            explain = g.search_hybrid_explain(vector=q.tolist(), model="m", k=10, **where)
            assert explain["vector_path"] == road
            got = [hit["node_id"] for hit in explain["hits"]]
            similarity = units[members] @ (q / np.linalg.norm(q))
            truth = [ids[i] for i in members[np.argsort(-similarity, kind="stable")[:10]]]
            if road == "exact_over_allowed":
                assert got == truth
            found += len(set(got) & set(truth))
        assert found / (10 * len(queries)) >= 0.95, road
