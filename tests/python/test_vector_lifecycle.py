"""Vector search against a numpy brute force while the embeddings change.

An on-disk graph with two models takes seeded rounds of writes: embeddings replaced, nodes deleted by
DELETE and by business key (their embeddings go with them), nodes and vectors upserted, reopens. After
each round every road to the vectors is compared with the exact ranking of the vectors written so far
(cosine distance from 32-bit products summed in 64 bits, ties by node id bytes): `knn_nodes`, the vector
branch of `search_hybrid` with and without a label filter, `similar_to` with its LIMIT, and the mean of
`embedding_similarity`. Small integer components make ties common. VETCH_VECTOR_SEEDS=n adds n seeds."""
import os
import random
import uuid

import numpy as np
import pytest

import vetchdb

SEEDS = range(3 + int(os.environ.get("VETCH_VECTOR_SEEDS", "0")))
DIMENSIONS = {"m": 4, "w": 3}


def distances(points, query):
    points, query = np.asarray(points, dtype=np.float32), np.asarray(query, dtype=np.float32)
    dot = (points * query).astype(np.float64).sum(axis=1)
    norms = (points * points).astype(np.float64).sum(axis=1) * float((query * query).astype(np.float64).sum())
    return np.maximum(1.0 - dot / np.sqrt(norms), 0.0).astype(np.float32)


def ranked(vectors, query):
    """The node ids of `vectors` (id -> vector), nearest first, ties by id bytes."""
    ids = list(vectors)
    d = distances([vectors[n] for n in ids], query) if ids else []
    return [ids[i] for i in sorted(range(len(ids)), key=lambda i: (float(d[i]), uuid.UUID(ids[i]).bytes))]


def similarity(a, b):
    a, b = np.asarray(a, dtype=np.float32), np.asarray(b, dtype=np.float32)
    return float(np.dot(a, b)) / (float(np.sqrt(np.dot(a, a))) * float(np.sqrt(np.dot(b, b))))


class World:
    def __init__(self, rng, path):
        self.rng, self.path = rng, path
        self.graph = vetchdb.Graph.open(path)
        self.nodes = {}  # id -> (label, key)
        self.vectors = {model: {} for model in DIMENSIONS}
        self.keys = iter(range(10**6))

    def vector(self, model):
        v = [float(self.rng.randint(-2, 2)) for _ in range(DIMENSIONS[model])]
        return v if any(v) else [1.0] + v[1:]  # no zero vectors: the model here ranks directions only

    def embed(self, node, model):
        self.vectors[model][node] = self.vector(model)
        self.graph.add_node_embedding(node, self.vectors[model][node], model)

    def forget(self, node):
        del self.nodes[node]
        for vectors in self.vectors.values():
            vectors.pop(node, None)

    def step(self):
        rng, graph = self.rng, self.graph
        road = rng.choice(["replace", "delete", "delete key", "upsert new", "upsert vector", "reopen"])
        if road == "replace":
            for node in rng.sample(sorted(self.nodes), min(6, len(self.nodes))):
                self.embed(node, rng.choice(sorted(DIMENSIONS)))
        elif road == "delete" and self.nodes:
            node = rng.choice(sorted(self.nodes))
            graph.execute_vtql(f"DELETE (n) WHERE n.id = '{node}'")
            self.forget(node)
        elif road == "delete key" and self.nodes:
            node = rng.choice(sorted(self.nodes))
            assert graph.delete(self.nodes[node][0], "k", self.nodes[node][1]) == node
            self.forget(node)
        elif road == "upsert new":
            key, vector = next(self.keys) + 1000, self.vector("m")
            graph.upsert("A", "k", {"k": key, "name": f"n{key}"}, vector=vector, model="m")
            [node] = [row["n.id"] for row in graph.execute_vtql(f"FIND n.id FROM (n:A) WHERE n.k = {key}")]
            self.nodes[node] = ("A", key)
            self.vectors["m"][node] = vector
        elif road == "upsert vector" and self.nodes:
            node = rng.choice(sorted(self.nodes))
            label, key = self.nodes[node]
            vector = self.vector("w")
            graph.upsert(label, "k", {"k": key, "name": f"n{key}"}, vector=vector, model="w")
            self.vectors["w"][node] = vector
        elif road == "reopen":
            graph.close()
            self.graph = vetchdb.Graph.open(self.path)
        return road

    def check(self, road):
        rng, graph = self.rng, self.graph
        for model in sorted(DIMENSIONS):
            vectors = self.vectors[model]
            if not vectors:
                continue
            for _ in range(3):
                query, k = self.vector(model), rng.choice([1, 4, 200])
                expected = ranked(vectors, query)
                assert [n for n, _ in graph.knn_nodes(query, k, model)] == expected[:k], (road, model, k)
                hits = graph.search_hybrid(vector=query, model=model, k=k)
                assert [hit["node_id"] for hit in hits] == expected[:k], (road, model, k)
                label = rng.choice("AB")
                hits = graph.search_hybrid(vector=query, model=model, k=k, label=label)
                assert [hit["node_id"] for hit in hits] == [n for n in expected if self.nodes[n][0] == label][:k]
            reference = rng.choice(sorted(vectors))
            _, key = self.nodes[reference]
            k = rng.choice([1, 3, 10])
            rows = graph.execute_vtql(f"FIND n.id FROM (n) WHERE similar_to(n, 'n{key}', '{model}') LIMIT {k}")
            assert {row["n.id"] for row in rows} == set(ranked(vectors, vectors[reference])[:k]), (road, model, k)
            [row] = graph.execute_vtql(f"FIND embedding_similarity(n, '{reference}', '{model}') AS s FROM (n:A)")
            holders = [n for n in vectors if self.nodes[n][0] == "A"]
            mean = sum(similarity(vectors[n], vectors[reference]) for n in holders) / len(holders) if holders else 0.0
            assert row["s"] == pytest.approx(mean, abs=1e-5), (road, model)


@pytest.mark.parametrize("seed", SEEDS)
def test_searches_follow_the_stored_vectors(seed, tmp_path):
    rng = random.Random(seed)
    world = World(rng, str(tmp_path / "db"))
    tx = world.graph.begin_transaction()
    for _ in range(rng.randint(10, 60)):
        label, key = rng.choice("AB"), next(world.keys)
        world.nodes[tx.add_node(label, {"k": key, "name": f"n{key}"})] = (label, key)
    tx.commit()
    for node in sorted(world.nodes):
        for model in sorted(DIMENSIONS):
            if rng.random() < 0.8:
                world.embed(node, model)
    world.check("start")
    for _ in range(8):
        world.check(world.step())
    world.graph.close()
