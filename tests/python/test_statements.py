"""Graph.execute_vtql and the result classes VtqlResult, QueryResult, ProfileResult and their row
iterator. Kinds the executor cannot produce yet come from the private test module's record
builder, which wraps them in the same classes."""
import threading
import time

import pytest

import _vetchdb_testing as t
import vetchdb

NO_ROWS = "VtqlResult of kind '{}' has no rows \u2014 use .write / .summary"
WRITE_KEYS = ["nodes_created", "edges_created", "nodes_deleted", "edges_deleted", "nodes_updated",
              "edges_updated", "properties_changed", "created_ids"]


@pytest.fixture
def graph():
    g = vetchdb.Graph.in_memory()
    g.execute_vtql("ADD (a:Person {name: 'Ann', age: 30})-[:KNOWS]->(b:Person {name: 'Bob'})")
    yield g
    g.close()


PATH = "find c.name from (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(c) "


@pytest.mark.parametrize("text, shown", [
    ("FIND", ""), ("bogus statement", ""), ("", ""),
    # Malformed text is refused, the message showing the part as written.
    (PATH + "INIT 't = 1 junk'", "junk"),
    (PATH + "INIT 't = 0' GATHER 't = t + 1 junk'", "junk"),
    (PATH + "RETURN '1 + 1 junk'", "junk"),
    ("find b from (a)-[:KNOWS]->{1.5}(b)", "{1.5}"),
    ("find b from (a)-[:KNOWS]->{3,1}(b)", "{3,1}"),
    ("find b from (a)-[:KNOWS]->{-1,3}(b)", "{-1,3}"),
    ("find b from (a)-[:KNOWS]<-(b)", "-[:KNOWS]<-"),
])
def test_a_statement_that_does_not_parse_raises_the_parse_error(graph, text, shown):
    with pytest.raises(RuntimeError) as info:
        graph.execute_vtql(text)
    assert str(info.value).startswith("Query parse error: ")
    assert shown in str(info.value)
    assert len(graph.execute_vtql("find n from (n:Person)")) == 2  # still usable


def test_an_order_by_item_without_its_column_is_refused_as_written(graph):
    with pytest.raises(RuntimeError) as info:
        graph.execute_vtql("find n.name from (n:Person) order by count(n)")
    assert str(info.value) == "Query execution error: ORDER BY item count(n) matches no projected column"


def test_explain_at_timestamp_names_the_history_road(graph):
    graph.execute_vtql("create index on Person(name)")
    now = graph.execute_vtql("explain find n from (n:Person) where n.name = 'Ann'").explain
    assert "Strategy: INDEX SEEK" in now
    past = graph.execute_vtql("explain find n from (n:Person) where n.name = 'Ann' at timestamp 1").explain
    assert past.splitlines()[2] == "Strategy: LABEL SCAN" and "Index:" not in past


def test_keyword_argument_and_argument_errors(graph):
    by_keyword = graph.execute_vtql(query="find n.name from (n:Person) order by n.name")
    assert [row["n.name"] for row in by_keyword] == ["Ann", "Bob"]
    with pytest.raises(TypeError, match=r"Graph.execute_vtql\(\) missing 1 required positional argument: 'query'"):
        graph.execute_vtql()
    with pytest.raises(TypeError, match="unexpected keyword argument 'text'"):
        graph.execute_vtql(text="find n from (n:Person)")


def test_results_outlive_the_graph_and_a_closed_graph_refuses(graph):
    result = graph.execute_vtql("find n.name from (n:Person) order by n.name")
    graph.close()
    assert len(result) == 2 and result.summary == "2 rows returned"
    assert result[1] == {"n.name": "Bob"} and list(result.query) == [{"n.name": "Ann"}, {"n.name": "Bob"}]
    with pytest.raises(RuntimeError, match="^Graph is closed$"):
        graph.execute_vtql("find n from (n:Person)")
    with pytest.raises(TypeError) as info:  # the argument is checked before the graph
        graph.execute_vtql(5)
    assert str(info.value) == "'int' object is not an instance of 'str'"
    assert info.value.__notes__ == ["while processing 'query'"]


def test_two_threads_run_statements_while_a_third_keeps_ticking(graph):
    # The ticker is not starved: the workers, after their 50 statements, go on reading until it
    # has ticked six times since they started. Counted in statements, not in time: a busy
    # machine only makes them read longer; a ticker that cannot run exhausts the allowance.
    ticks, errors, extra = [], [], []
    stop = threading.Event()
    allowance = 20_000

    def tick():
        while not stop.is_set():
            ticks.append(None)
            time.sleep(0.001)

    def worker(name):
        try:
            for i in range(50):
                if i % 2:
                    graph.execute_vtql(f"find n.name from (n:T{name})")
                else:
                    graph.execute_vtql(f"ADD (x:T{name} {{i: {i}}})")
            n = 0
            while len(ticks) - start <= 5 and n < allowance:
                graph.execute_vtql(f"find n.name from (n:T{name})")
                n += 1
            extra.append(n)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    ticker = threading.Thread(target=tick)
    ticker.start()
    workers = [threading.Thread(target=worker, args=(n,)) for n in "ab"]
    start = len(ticks)
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    during = len(ticks) - start
    stop.set()
    ticker.join()
    assert errors == []
    assert len(graph.execute_vtql("find n from (n:Ta)")) == 25
    assert len(graph.execute_vtql("find n from (n:Tb)")) == 25
    assert during > 5, extra


# ---- the result kinds ------------------------------------------------------------------------

PROFILE = {"plan": "Scan(Person)", "statement_type": "query", "execution_ms": 2.0, "rows_returned": 3,
           "columns": ["n.name"], "path_query": False}
KINDS = {
    # kind: (fields, summary, getter that holds the payload, its value)
    "query": ({"columns": ["n"], "rows": [{"n": 1}, {"n": 2}]}, "2 rows returned", None, None),
    "write": ({"nodes_created": 3, "edges_created": 2, "nodes_deleted": 1, "edges_deleted": 4,
               "nodes_updated": 5, "edges_updated": 6, "properties_changed": 7, "created_ids": ["x"]},
              "3 nodes created, 2 edges created, 1 nodes deleted, 4 edges deleted, 5 nodes updated, "
              "6 edges updated", "write", None),
    "index": ({"text": "Index 'Person_name' created"}, "Index 'Person_name' created", "message",
              "Index 'Person_name' created"),
    "explain": ({"text": "Plan:\n  Scan"}, "Plan:\n  Scan", "explain", "Plan:\n  Scan"),
    "profile": (PROFILE, "PROFILE query: 3 rows, 2.000 ms", "profile", None),
    "export": ({"format": "CSV", "rows": 12}, "Exported 12 rows as CSV", "message", "Exported 12 rows as CSV"),
    "message": ({"text": "hello"}, "hello", "message", "hello"),
}
GETTERS = ["query", "write", "explain", "profile", "message"]


def test_concurrent_updates_of_one_record_lose_no_increment(graph):
    graph.execute_vtql("ADD (a:C {k: 'x', v: 0})-[:L {w: 0}]->(b:C {k: 'y', v: 0})")
    statements = ["UPDATE (n:C) SET n.v = n.v + 1 WHERE n.k = 'x'",
                  "UPDATE (a:C)-[r:L]->(b:C) SET r.w = r.w + 1"]
    errors = []

    def run(statement):
        try:
            for _ in range(100):
                graph.execute_vtql(statement)
        except Exception as e:  # reported below, with the counts
            errors.append(e)

    threads = [threading.Thread(target=run, args=(s,)) for s in statements * 3]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert errors == []
    assert graph.execute_vtql("FIND n.v FROM (n:C) WHERE n.k = 'x'")[0]["n.v"] == 300
    assert graph.execute_vtql("FIND r.w FROM (a:C)-[r:L]->(b:C)")[0]["r.w"] == 300


def test_concurrent_deletes_of_the_same_nodes_each_count_what_they_removed(graph):
    # Every round, four statements select the same nodes at once; whichever commits first deletes
    # them, the others find them gone and skip them instead of failing.
    for _ in range(5):
        tx = graph.begin_transaction()
        ids = [tx.add_node("D", {"i": i}) for i in range(300)]
        for a, b in zip(ids, ids[1:]):
            tx.add_edge(a, b, "NEXT")
        tx.commit()
        results, errors = [], []
        start = threading.Barrier(4)

        def run():
            start.wait()
            try:
                results.append(graph.execute_vtql("DELETE (n:D) WHERE n.i >= 0").write)
            except Exception as e:  # reported below, with the counts
                errors.append(e)

        threads = [threading.Thread(target=run) for _ in range(4)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        assert errors == []
        assert sum(w["nodes_deleted"] for w in results) == 300
        assert sum(w["edges_deleted"] for w in results) == 299
        assert graph.execute_vtql("FIND count(n) AS c FROM (n:D)")[0]["c"] == 0


@pytest.mark.parametrize("kind", list(KINDS))
def test_every_kind_summary_getters_and_row_access(kind):
    fields, summary, holder, value = KINDS[kind]
    r = t.make_result(kind, fields)
    assert r.kind == kind and r.summary == summary and repr(r) == f"<VtqlResult: {kind}>"
    present = "query" if kind == "query" else holder
    for getter in GETTERS:
        if getter != present:
            assert getattr(r, getter) is None, getter
    if value is not None:
        assert getattr(r, holder) == value
    if kind == "query":
        assert len(r) == 2 and bool(r) and [row["n"] for row in r] == [1, 2]
        return
    assert len(r) == 0 and not r and list(r) == []
    with pytest.raises(TypeError) as info:
        r[0]
    assert str(info.value) == NO_ROWS.format(kind)
    with pytest.raises(OverflowError):  # the index is converted before the kind is looked at
        r[-1]
    with pytest.raises(TypeError) as info:
        r["a"]
    assert info.value.__notes__ == ["while processing 'index'"]


def test_real_statements_give_query_write_and_message_kinds(graph):
    write = graph.execute_vtql("ADD (c:Person {name: 'Cid'})")
    assert write.kind == "write" and len(write) == 0 and list(write) == []
    assert list(write.write) == WRITE_KEYS
    assert write.write["nodes_created"] == 1 and len(write.write["created_ids"]) == 1
    assert write.summary == ("1 nodes created, 0 edges created, 0 nodes deleted, 0 edges deleted, "
                             "0 nodes updated, 0 edges updated")
    with pytest.raises(TypeError) as info:
        write[0]
    assert str(info.value) == NO_ROWS.format("write")
    assert write.query is None and write.message is None

    message = graph.execute_vtql("sketch s = add (x:Person {name: 'Zed'})")
    assert message.kind == "message" and message.summary == message.message

    query = graph.execute_vtql("find n.name from (n:Person)")
    assert query.kind == "query" and query.write is None and query.summary == "3 rows returned"


def test_write_dict_keys_in_order():
    r = t.make_result("write", KINDS["write"][0])
    assert list(r.write) == WRITE_KEYS
    assert r.write == {**KINDS["write"][0]}
    assert r.write is not r.write


def test_index_bounds(graph):
    r = graph.execute_vtql("find n.name from (n:Person)")
    q = r.query
    for result in (r, q):
        assert result[True] == result[1]  # any integer index works
        with pytest.raises(IndexError, match="^Index out of range$"):
            result[len(result)]
        with pytest.raises(OverflowError):
            result[-1]
        with pytest.raises(TypeError):
            result[0:1]


def test_projections_star_absent_repeated_and_empty(graph):
    star = graph.execute_vtql("find * from (p:Person) where p.name = 'Ann'")
    assert star.query.columns == ["*"]
    row = star[0]
    assert row["p.name"] == "Ann" and row["p.age"] == 30 and row["p.label"] == "Person"
    assert set(row) == {"p.name", "p.age", "p.label", "p.id"}

    absent = graph.execute_vtql("find n.name, n.age from (n:Person) order by n.name")
    assert list(absent) == [{"n.name": "Ann", "n.age": 30}, {"n.name": "Bob"}]

    # A computed projection is named by its position; a row whose operand is missing lacks it.
    computed = graph.execute_vtql("find n.age + 1 from (n:Person) order by n.name")
    assert computed.query.columns == ["expr_0"] and list(computed) == [{"expr_0": 31}, {}]

    rows = [{"a": 1, "b": 2, "*": 3}]
    repeated = t.make_result("query", {"columns": ["b", "a", "b"], "rows": rows})
    assert list(repeated[0].items()) == [("b", 2), ("a", 1)]
    star_among_others = t.make_result("query", {"columns": ["*", "a"], "rows": [{"a": 1, "b": 2}]})
    assert star_among_others[0] == {"a": 1}  # "*" is then an ordinary name
    lone_star = t.make_result("query", {"columns": ["*"], "rows": [{"a": 1, "b": [2, {"c": None}]}]})
    assert lone_star[0] == {"a": 1, "b": [2, {"c": None}]}


def test_iteration(graph):
    r = graph.execute_vtql("find n.name from (n:Person) order by n.name")
    q = r.query
    assert q is not r.query and q.columns == r.query.columns and list(q) == list(r.query)
    assert list(q) == list(q) == list(r) == [{"n.name": "Ann"}, {"n.name": "Bob"}]
    assert repr(q) == "<QueryResult: 2 rows, 1 columns>"
    for it in (iter(r), iter(q)):
        assert iter(it) is it
        assert next(it) == {"n.name": "Ann"}
        assert list(it) == [{"n.name": "Bob"}]
        for _ in range(3):
            with pytest.raises(StopIteration):
                next(it)
    assert type(iter(r)).__name__ == "PyResultIterator" and type(iter(r)).__doc__ is None
    assert not hasattr(vetchdb, "PyResultIterator")
    empty = iter(graph.execute_vtql("ADD (x:Other)"))
    assert type(empty) is type(iter(r)) and list(empty) == [] and list(empty) == []


@pytest.mark.parametrize("ms, rows", [(2.0, 3), (1.0005, 0), (0.0, 2**64 - 1), (12345.6789, 7), (1e-9, 1)])
def test_profile_result(ms, rows):
    p = t.make_result("profile", {**PROFILE, "execution_ms": ms, "rows_returned": rows}).profile
    assert repr(p) == f"<ProfileResult: {p.rows_returned} rows, {p.execution_ms:.3f} ms>"
    assert p.execution_ms == ms and p.rows_returned == (rows if rows < 2**63 else rows - 2**64)
    assert (p.plan, p.statement_type, p.columns, p.path_query, p.path_metrics) == (
        "Scan(Person)", "query", ["n.name"], False, None)


def test_profile_path_metrics_keep_their_order():
    metrics = {"bindings_examined": 5, "bindings_emitted": 4, "frontier_states_visited": 3,
               "cycle_prunes": 2, "max_depth_observed": 1}
    p = t.make_result("profile", {**PROFILE, "path_query": True, "path_metrics": metrics}).profile
    assert p.path_query is True and list(p.path_metrics.items()) == list(metrics.items())


@pytest.mark.parametrize("name", ["VtqlResult", "QueryResult", "ProfileResult"])
def test_result_classes_cannot_be_instantiated(name):
    with pytest.raises(TypeError):
        getattr(vetchdb, name)()
    assert getattr(vetchdb, name).__doc__ in ("Python wrapper for unified VTQL result",
                                              "Python wrapper for QueryResult", "Python wrapper for PROFILE result")


def test_execute_vtql_signature():
    assert vetchdb.Graph.execute_vtql.__text_signature__ == "($self, query)"
    assert vetchdb.Graph.execute_vtql.__doc__ == "Execute any VTQL statement and return a unified result."
