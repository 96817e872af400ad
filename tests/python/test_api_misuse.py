"""The Python API under misuse: arguments that lie about themselves. Every case must end in a
result or an ordinary Python exception, never a crash, a hang or the panic exception."""


class LyingLength(list):
    """A list whose __len__ and __getitem__ claim far more elements than it holds."""

    def __len__(self):
        return 2**62

    def __getitem__(self, index):
        return "made up"


class LyingSequence:
    """A sequence whose __len__ claims far more than __getitem__ yields."""

    def __len__(self):
        return 2**62

    def __getitem__(self, index):
        if index < 2:
            return 0.5
        raise IndexError(index)


# A claimed length once sized an allocation before any element was read: each of these calls
# died with the panic exception ("vector::reserve"), which `except Exception` does not catch.
def test_a_claimed_length_sizes_nothing(graph):
    tx = graph.begin_transaction()
    tx.add_node("P", {"k": 1, "tags": LyingLength(["a", 2])})
    tx.commit()
    assert list(graph.execute_vtql("find n.tags from (n:P)")) == [{"n.tags": ["a", 2]}]
    graph.upsert("P", "k", {"k": 1, "more": LyingLength([])}, vector=LyingSequence(), model="m")
    assert list(graph.execute_vtql("find n.more from (n:P)")) == [{"n.more": []}]
    (node, _), = graph.knn_nodes(LyingLength([0.5, 0.5]), 1, "m")
    assert graph.get_node_embedding(node, "m") == [0.5, 0.5]
    assert len(graph.search_hybrid(vector=LyingSequence(), model="m")) == 1
