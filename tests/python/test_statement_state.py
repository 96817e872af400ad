"""A VTQL statement, an Arrow export and a SHACL validation read one state of the graph: every
commit that landed before it, whole, and nothing of one that lands while it runs. Writers commit changes that leave a mark in pairs (two
nodes, two edges, two nodes of one UPDATE, all with one value) while readers run statements over and
over; no statement may see half of a pair.
"""
import collections
import itertools
import threading
import time

import pytest

FILLER = 1500  # bulk-loaded nodes of each pair label, so that a scan takes a while
RUN_SECONDS = 1.5


def add_node_pair(graph, k):
    tx = graph.begin_transaction()
    tx.add_node("P", {"v": k})
    tx.add_node("P", {"v": k})
    tx.commit()


def add_edge_pair(graph, k):
    tx = graph.begin_transaction()
    a = tx.add_node("E", {"v": k})
    b = tx.add_node("E", {"v": k})
    tx.add_edge(a, b, "L", {"v": k})
    tx.add_edge(b, a, "L", {"v": k})
    tx.commit()


def update_twins(graph, k):
    graph.execute_vtql(f"UPDATE (n:T) SET n.v = {k}")


def each_twice(values, filler):
    counts = collections.Counter(values)
    odd = {v: c for v, c in counts.items() if c != 2}
    assert not odd, f"values not seen exactly twice: {odd}"
    assert sum(1 for v in counts if v < 0) == filler, "bulk-loaded nodes missing"


def one_value(values, _filler):
    assert len(set(values)) == 1, f"twins disagree: {values}"


# (name, the write committed over and over, a reading statement, its column, the check)
CASES = [
    ("two nodes of one commit", add_node_pair, "FIND n.v FROM (n:P)", "n.v", each_twice),
    ("two nodes, filtered", add_node_pair, "FIND n.v FROM (n:P) WHERE n.v >= 0", "n.v",
     lambda values, _f: each_twice(values + [-1 - i for i in range(FILLER) for _ in (0, 1)], FILLER)),
    ("two edges and their ends", add_edge_pair, "FIND r.v FROM (a:E)-[r:L]->(b:E)", "r.v",
     lambda values, _f: each_twice(values, 0)),
    ("edge ends of one commit", add_edge_pair, "FIND a.v, b.v FROM (a:E)-[r:L]->(b:E)", None,
     lambda rows, _f: each_twice([r["a.v"] for r in rows if r["a.v"] == r["b.v"]], 0)),
    ("an UPDATE of two nodes", update_twins, "FIND n.v FROM (n:T)", "n.v", one_value),
]


def race(graph, write, read):
    """Commits `write` over and over on one thread while two threads call `read` (which checks
    what it read); fails with the first check that failed."""
    stop = threading.Event()
    errors, reads = [], [0]

    def writer():
        try:
            for k in itertools.count():
                if stop.is_set():
                    return
                write(graph, k)
        except Exception as e:  # noqa: BLE001
            errors.append(f"writer: {e!r}")

    def reader():
        try:
            while not stop.is_set():
                read()
                reads[0] += 1
        except Exception as e:  # noqa: BLE001
            errors.append(f"reader: {e!r}")
            stop.set()

    threads = [threading.Thread(target=writer)] + [threading.Thread(target=reader) for _ in range(2)]
    for th in threads:
        th.start()
    # Runs until the readers have made five reads; the two minutes only stop a hang.
    deadline = time.monotonic() + 120
    stop.wait(RUN_SECONDS)
    while reads[0] < 5 and not stop.is_set() and time.monotonic() < deadline:
        stop.wait(0.1)
    stop.set()
    for th in threads:
        th.join(60)
    assert not errors, errors[:3]
    assert reads[0] > 0


@pytest.mark.parametrize("name, write, statement, column, check", CASES, ids=[c[0] for c in CASES])
def test_a_statement_never_sees_part_of_a_commit(graph, name, write, statement, column, check):
    with graph.bulk_loader(500) as loader:
        for i in range(FILLER):
            for _ in (0, 1):
                loader.add_node("P", {"v": -1 - i})
    for _ in (0, 1):
        graph.execute_vtql("ADD (t:T {v: 0})")
    def read():
        rows = [dict(r) for r in graph.execute_vtql(statement)]
        check([r[column] for r in rows] if column else rows, FILLER)

    race(graph, write, read)


def test_time_travel_reads_beside_commits_stay_whole(graph):
    """AT TIMESTAMP inside a statement's view waits for no commit, and still reads whole ones."""
    race(graph, add_node_pair, lambda: each_twice(
        [r["n.v"] for r in graph.execute_vtql("FIND n.v FROM (n:P) AT TIMESTAMP 1000000000")], 0))


def arrow_column(stream, name):
    import pyarrow as pa
    return pa.ipc.open_stream(stream).read_all().column(name).to_pylist()


SHAPES = """@prefix sh: <http://www.w3.org/ns/shacl#> .
@prefix ex: <http://example.org/> .
ex:S a sh:NodeShape ; sh:targetClass ex:E ; sh:property [ sh:path ex:w ; sh:minCount 1 ] .
"""

def complete_export_is_whole(graph):
    nodes, edges = graph.to_arrow_complete("E")
    each_twice(arrow_column(nodes, "v"), 0)
    each_twice([int(v) for v in arrow_column(edges, "v")], 0)  # edge properties come as text
    ids = set(arrow_column(nodes, "id"))
    ends = set(arrow_column(edges, "source")) | set(arrow_column(edges, "target"))
    assert ends <= ids, f"edge ends missing from the node table: {len(ends - ids)}"


def validation_is_whole(graph):
    violations = graph.validate_shapes(SHAPES)["violations"]
    assert len(violations) % 2 == 0, f"{len(violations)} violations: one node of a pair"


# (name, a read of the whole graph outside VTQL that checks what it read)
WHOLE_READS = [
    ("to_arrow", lambda g: each_twice(arrow_column(g.to_arrow("E"), "v"), 0)),
    ("edges_to_arrow", lambda g: each_twice([int(v) for v in arrow_column(g.edges_to_arrow(), "v")], 0)),
    ("to_arrow_complete", complete_export_is_whole),
    ("validate_shapes", validation_is_whole),
]


@pytest.mark.parametrize("name, read", WHOLE_READS, ids=[c[0] for c in WHOLE_READS])
def test_exports_and_validation_never_see_part_of_a_commit(graph, name, read):
    pytest.importorskip("pyarrow")
    add_edge_pair(graph, 10**9)  # the exports refuse an empty graph
    race(graph, add_edge_pair, lambda: read(graph))
