"""Graph.begin_transaction and the Transaction class: writes, commit, the two ways of discarding
(rollback and dropping the object), isolation texts, id texts and property conversion."""
import ctypes
import gc
import os
import re
import textwrap
import uuid

import numpy as np
import pytest

import _vetchdb_testing as t
import vetchdb

CLOSED = "Transaction already committed or rolled back"
UNSUPPORTED = "unsupported property value type (use str/int/float/bool/bytes/None/list/tuple/dict)"
BAD_ISOLATION = ("Invalid isolation level '{}'. Use 'read_uncommitted' | 'read_committed' | "
                 "'repeatable_read' | 'serializable'")


def names(graph, label="Person"):
    return sorted(row["n.name"] for row in graph.execute_vtql(f"find n.name from (n:{label})"))


@pytest.mark.parametrize("spell", [
    str.upper,
    lambda s: "{" + s + "}",
    lambda s: "urn:uuid:" + s,
    lambda s: s.replace("-", ""),
    lambda s: "".join(c.upper() if i % 3 else c for i, c in enumerate(s)),
])
def test_commit_survives_reopen_with_any_id_spelling(db_dir, spell):
    g = vetchdb.Graph.open(db_dir)
    tx = g.begin_transaction()
    assert repr(tx) == "<Transaction: active>"
    ann = tx.add_node("Person", {"name": "Ann"})
    bob = tx.add_node("Person", {"name": "Bob"})
    edge = tx.add_edge(spell(ann), spell(bob), "KNOWS", {"since": 2020})
    assert names(g) == []  # nothing visible before commit
    assert tx.commit() is None
    assert repr(tx) == "<Transaction: closed>"
    g.close()

    g = vetchdb.Graph.open(db_dir)
    assert names(g) == ["Ann", "Bob"]
    assert t.outgoing_edges(g, ann) == [(edge, bob, "KNOWS", {"since": 2020})]
    g.close()


def test_ids_are_distinct_lowercase_version_4(graph):
    tx = graph.begin_transaction()
    ids = [tx.add_node("N", {}) for _ in range(20)] + [tx.add_edge(str(uuid.uuid4()), str(uuid.uuid4()), "E")]
    assert len(set(ids)) == len(ids)
    for text in ids:
        assert text == str(uuid.UUID(text)) and uuid.UUID(text).version == 4
    # The edge's endpoints are checked at commit: the failed commit closes the object anyway.
    with pytest.raises(RuntimeError, match="^Node not found: "):
        tx.commit()
    assert repr(tx) == "<Transaction: closed>"
    with pytest.raises(RuntimeError, match=CLOSED):
        tx.rollback()
    assert graph.execute_vtql("find n from (n:N)").summary == "0 rows returned"


@pytest.mark.parametrize("end", ["commit", "rollback"])
def test_a_closed_transaction_refuses_everything(graph, end):
    tx = graph.begin_transaction()
    getattr(tx, end)()
    a = str(uuid.uuid4())
    for call in (tx.commit, tx.rollback, lambda: tx.add_node("P", {}), lambda: tx.add_edge(a, a, "E")):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == CLOSED
    assert repr(tx) == "<Transaction: closed>"
    with pytest.raises(TypeError):  # argument types are checked before the transaction
        tx.add_node("P", [])


@pytest.mark.parametrize("source, target, message", [
    ("abc", "also bad", "Invalid source UUID: invalid length: expected length 32 for simple format, found 3"),
    (str(uuid.uuid4()), "abc", "Invalid target UUID: invalid length: expected length 32 for simple format, found 3"),
    ("x" * 36, str(uuid.uuid4()),
     "Invalid source UUID: invalid character: expected an optional prefix of `urn:uuid:` followed by "
     "[0-9a-fA-F-], found `x` at 1"),
    # 36 characters laid out like an id, with one fault
    ("67e55044-10b1-426f-9247-bb680e5fe0cg", "also bad",
     "Invalid source UUID: invalid character: expected an optional prefix of `urn:uuid:` followed by "
     "[0-9a-fA-F-], found `g` at 36"),
    ("67e5504-410b1-426f-9247-bb680e5fe0c8", "also bad",
     "Invalid source UUID: invalid group length in group 0: expected 8, found 7"),
    ("67e55044-10b1-426f-9247-bb680e5fe0c8", "67e55044-10b1-426f-9247-bb680e5fe0c-",
     "Invalid target UUID: invalid group count: expected 5, found 6"),
])
def test_bad_endpoint_texts(graph, source, target, message):
    tx = graph.begin_transaction()
    with pytest.raises(ValueError) as info:
        tx.add_edge(source, target, "KNOWS")
    assert str(info.value) == message
    assert repr(tx) == "<Transaction: active>"


def test_edges_between_unknown_ids_and_property_arguments(graph):
    tx = graph.begin_transaction()
    a, b = str(uuid.uuid4()), str(uuid.uuid4())
    assert tx.add_edge(a, b, "E") != tx.add_edge(a, b, "E", None)
    with pytest.raises(TypeError) as info:
        tx.add_edge(a, b, "E", [])
    assert info.value.__notes__ == ["while processing 'properties'"]
    with pytest.raises(TypeError) as info:
        tx.add_node(5, {})
    assert info.value.__notes__ == ["while processing 'label'"]


def test_arguments_by_keyword(graph):
    tx = graph.begin_transaction()
    ann = tx.add_node(properties={"name": "Ann"}, label="Person")
    bob = tx.add_node("Person", properties={"name": "Bob"})
    edge = tx.add_edge(ann, edge_type="KNOWS", target=bob, properties={"w": 1})
    tx.commit()
    assert names(graph) == ["Ann", "Bob"]
    assert t.outgoing_edges(graph, ann) == [(edge, bob, "KNOWS", {"w": 1})]


def test_a_refused_value_leaves_the_transaction_unchanged(graph):
    tx = graph.begin_transaction()
    tx.add_node("Person", {"name": "Ann"})
    with pytest.raises(TypeError) as info:
        tx.add_node("Person", {"name": "Bob", "tags": {1, 2}})
    assert str(info.value) == UNSUPPORTED
    tx.commit()
    assert names(graph) == ["Ann"]


def test_isolation_texts(graph):
    # A serializable add_node takes a write lock on the new node: that shows the level.
    def level_and_tx(tx):
        node = tx.add_node("P", {})
        holder = t.lock_holder(graph, node)
        tx.rollback()
        return holder

    assert level_and_tx(graph.begin_transaction()) is None
    assert level_and_tx(graph.begin_transaction(None)) is None
    assert level_and_tx(graph.begin_transaction(isolation="read_committed")) is None
    first_id, mode = level_and_tx(graph.begin_transaction("SERIALIZABLE"))
    assert mode == "Write"
    for text, lowered in [("Snapshot", "snapshot"), ("read-committed", "read-committed"), (" serializable", " serializable")]:
        with pytest.raises(ValueError) as info:
            graph.begin_transaction(text)
        assert str(info.value) == BAD_ISOLATION.format(lowered)
    with pytest.raises(TypeError) as info:
        graph.begin_transaction(5)
    assert info.value.__notes__ == ["while processing 'isolation'"]
    # The three refused texts each used up a transaction id; the int began nothing.
    next_id, _ = level_and_tx(graph.begin_transaction("Serializable"))
    assert next_id == first_id + 4


def test_rollback_discards_hands_back_locks_and_writes_no_log_record(db_dir):
    g = vetchdb.Graph.open(db_dir)
    wal = os.path.join(db_dir, "vetch.wal")
    tx = g.begin_transaction("serializable")
    node = tx.add_node("Person", {"name": "Ann"})
    tx_id, mode = t.lock_holder(g, node)
    assert mode == "Write"
    size = os.path.getsize(wal)
    assert tx.rollback() is None
    assert os.path.getsize(wal) == size
    assert t.lock_holder(g, node) is None
    assert names(g) == []
    g.close()


def test_dropping_an_open_transaction_discards_its_writes_and_locks(graph):
    tx = graph.begin_transaction("serializable")
    nodes = [tx.add_node("Person", {"name": n}) for n in ("Ann", "Bob")]
    assert all(t.lock_holder(graph, n) is not None for n in nodes)
    del tx
    gc.collect()
    assert [t.lock_holder(graph, n) for n in nodes] == [None, None]
    assert names(graph) == []
    # Another transaction can now write freely.
    tx = graph.begin_transaction("serializable")
    tx.add_node("Person", {"name": "Cid"})
    tx.commit()
    assert names(graph) == ["Cid"]


def test_a_transaction_outlives_the_graph_handle(db_dir):
    g = vetchdb.Graph.open(db_dir)
    tx = g.begin_transaction()
    g.close()
    with pytest.raises(RuntimeError, match="^Graph is closed$"):
        g.begin_transaction()
    tx.add_node("Person", {"name": "Late"})
    tx.commit()
    del tx
    g = vetchdb.Graph.open(db_dir)
    assert names(g) == ["Late"]
    g.close()


@pytest.mark.parametrize("value, back", [
    (None, None),
    (True, True),
    (-7, -7),
    (2.5, 2.5),
    (np.int32(7), 7),
    (np.float32(0.5), 0.5),
    (np.bool_(False), False),
    (2**63, 9.223372036854776e18),
    ("text", "text"),
    (b"\x00\xff", b"\x00\xff"),
    ((1, "a"), [1, "a"]),
    ([1, [2.0, None]], [1, [2.0, None]]),
    ({"b": 1, "a": {"c": "d"}}, {"b": 1, "a": {"c": "d"}}),
])
def test_property_conversion_through_a_commit(graph, value, back):
    tx = graph.begin_transaction()
    tx.add_node("Conv", {"v": value})
    tx.commit()
    row = graph.execute_vtql("find * from (n:Conv)")[0]
    assert row["n.v"] == back and type(row["n.v"]) is type(back)
    if isinstance(back, dict):
        assert list(row["n.v"]) == list(back)


def test_rollback_logs_two_lines_with_the_transaction_id(python_child):
    out = python_child(textwrap.dedent("""
        import ctypes, vetchdb
        ctypes.CDLL(vetchdb.__file__).tangle_init_logger()
        g = vetchdb.Graph.in_memory()
        tx = g.begin_transaction()
        tx.rollback()
        g.close()
    """), env={"VETCH_LOG": "vetchdb::transaction=info"})
    ids = re.findall(r"Rolling back transaction (\d+) \(sync, WAL Abort NOT written \u2014 use rollback_async\(\) "
                     r"when possible\)", out.stderr)
    assert len(ids) == 1
    assert f"Transaction {ids[0]} rolled back (sync)" in out.stderr


def test_signatures_and_docs():
    tx = vetchdb.Transaction
    assert tx.__doc__ == "Python wrapper for Transaction"
    assert tx.add_node.__text_signature__ == "($self, label, properties)"
    assert tx.add_edge.__text_signature__ == "($self, source, target, edge_type, properties=None)"
    assert [getattr(tx, m).__doc__.splitlines()[0] for m in ("add_node", "add_edge", "commit", "rollback")] == [
        "Add a node to the graph", "Add an edge between two nodes", "Commit the transaction",
        "Rollback the transaction"]
    assert vetchdb.Graph.begin_transaction.__text_signature__ == "($self, isolation=None)"
    assert vetchdb.Graph.begin_transaction.__doc__.splitlines()[0] == "Begin a transaction"
    with pytest.raises(TypeError):
        vetchdb.Transaction()
