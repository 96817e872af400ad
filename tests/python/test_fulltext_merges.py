"""A full-text index written one node per commit merges its small segments in the background; what
a search finds and scores never depends on how the index is cut into segments."""
import json
import random
import time

import vetchdb

VOCABULARY = [f"w{i}" for i in range(40)]
QUERIES = ["w1", "w2 w3", "w5 OR w30", "+w7 +w8", "w11 -w12", '"w13 w14"', "u17 u300 w0"]


def hits(graph, query):
    """{document number: BM25 score} of the text branch's hits."""
    explain = graph.search_hybrid_explain(text=query, text_index="Doc_body", k=1000)
    return {hit["node_id"]: hit["text_score"] for hit in explain["hits"]}


def test_a_stream_of_one_node_commits_searches_like_an_index_built_at_once(tmp_path):
    rng = random.Random(7)
    bodies = [" ".join(rng.choices(VOCABULARY, k=rng.randint(1, 12)) + [f"u{i}"]) for i in range(700)]

    stream = vetchdb.Graph.open(str(tmp_path / "stream"))
    stream.create_index("Doc", "body", "fulltext")
    stream_ids = {}
    for i, body in enumerate(bodies):
        _, node = stream.upsert("Doc", "n", {"n": i, "body": body})
        stream_ids[node] = i
        # Every finished change is seen, whatever merges run meanwhile.
        assert list(hits(stream, f"u{i}")) == [node]

    # The background merges kept up: 700 commits left a few segments, not hundreds. The index's
    # files reach its folder a moment after the commits (they are written behind).
    meta = tmp_path / "stream" / "indexes" / "fulltext_Doc_body" / "meta.json"
    deadline = time.monotonic() + 120  # only stops a hang: the wait ends when the file is there
    while not meta.exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    with open(meta) as f:
        assert len(json.load(f)["segments"]) < 100

    bulk = vetchdb.Graph.open(str(tmp_path / "bulk"))
    bulk_ids = {}
    for i, body in enumerate(bodies):
        _, node = bulk.upsert("Doc", "n", {"n": i, "body": body})
        bulk_ids[node] = i
    bulk.create_index("Doc", "body", "fulltext")

    for query in QUERIES:
        streamed = {stream_ids[node]: score for node, score in hits(stream, query).items()}
        built = {bulk_ids[node]: score for node, score in hits(bulk, query).items()}
        assert streamed, query
        assert streamed == built, query
    stream.close()
    bulk.close()
