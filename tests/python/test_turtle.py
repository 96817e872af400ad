"""import_turtle, export_turtle, export_owl_file and rdf_prefixes: the result dicts and their key
order, the hierarchy seen by instanceOf queries at once (also while indexes come and go), parse
errors that write nothing, round trips (into a fresh graph, and through rdflib), and the OWL file
write that replaces the target whole or not at all."""
import os
import pathlib
import textwrap
import threading

import pytest

import vetchdb

ZOO = """@prefix : <http://example.org/zoo#> .
@prefix ex: <http://example.org/zoo#> .
@prefix owl: <http://www.w3.org/2002/07/owl#> .
@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .
ex:Animal a owl:Class .
ex:Mammal a owl:Class ; rdfs:subClassOf ex:Animal .
ex:Dog a owl:Class ; rdfs:subClassOf ex:Mammal .
ex:rex a ex:Dog ; ex:name "Rex" ; ex:age 4 .
ex:tom a ex:Mammal ; ex:name "Tom" .
ex:rex ex:friendOf ex:tom .
"""

IMPORT_KEYS = ["classes_added", "subclass_edges_added", "instances_added", "triples_skipped", "edges_created",
               "placeholders_created", "warnings"]
EXPORT_KEYS = ["classes", "subclass_edges", "individuals", "type_triples", "edges", "literals", "triples_written",
               "skipped"]


def animals(graph):
    """The names of the individuals that are instances of Animal, through the hierarchy."""
    rows = graph.execute_vtql("find n.name from (n) where instanceOf(n, 'Animal')")
    return sorted(row["n.name"] for row in rows)


def test_import_result_and_transitive_instance_query(graph):
    report = graph.import_turtle(ZOO)
    assert list(report) == IMPORT_KEYS
    assert report["classes_added"] == 3 and report["subclass_edges_added"] == 2
    assert report["instances_added"] == 2
    assert all(isinstance(report[key], int) for key in IMPORT_KEYS[:-1])
    assert isinstance(report["warnings"], list)
    # No reopen: the installed taxonomy answers at once, through two levels.
    assert animals(graph) == ["Rex", "Tom"]
    # A second import of the same document adds nothing.
    again = graph.import_turtle(ttl_source=ZOO)
    assert [again[key] for key in IMPORT_KEYS[:3]] == [0, 0, 0]


def test_hierarchy_is_rebuilt_from_storage_on_reopen(db_dir):
    first = vetchdb.Graph.open(db_dir)
    first.import_turtle(ZOO)
    # A class with a property beside its IRI: the open reads only what the hierarchy needs of it.
    first.execute_vtql("update (n) set n.note = 'kept' where n.iri = 'http://example.org/zoo#Dog'")
    assert [row["n.note"] for row in first.execute_vtql("find n.note from (n) where n.note = 'kept'")] == ["kept"]
    first.close()
    reopened = vetchdb.Graph.open(db_dir)
    try:
        assert animals(reopened) == ["Rex", "Tom"]
        rows = reopened.execute_vtql("find n.name from (n) where instanceOf(n, 'Mammal')")
        assert sorted(row["n.name"] for row in rows) == ["Rex", "Tom"]
        rows = reopened.execute_vtql("find n.name from (n) where instanceOf(n, 'Dog')")
        assert [row["n.name"] for row in rows] == ["Rex"]
    finally:
        reopened.close()


def test_malformed_text_raises_with_line_and_column_and_writes_nothing(graph):
    with pytest.raises(RuntimeError) as failed:
        graph.import_turtle("@prefix ex: <http://e/> .\nex:a a ex:B .\nex:c ex:d \"open .\n")
    message = str(failed.value)
    assert message.startswith("RDF parse error: Turtle syntax error at line 3 column ")
    assert graph.node_count() == 0 and graph.rdf_prefixes() == {}
    # A file name is parsed as Turtle, never opened.
    with pytest.raises(RuntimeError, match="^RDF parse error: Turtle syntax error at line 1 column"):
        graph.import_turtle("/etc/passwd")


@pytest.mark.parametrize("method", ["import_turtle", "validate_shapes"])
def test_surrogate_escape_is_a_syntax_error_for_imports_and_shapes(graph, method):
    # "\\uD83D\\uDE00" is how JSON writes one emoji; in Turtle each half is a code point of its own.
    text = '@prefix ex: <http://e/> .\nex:a a ex:B ; ex:name "\\uD83D\\uDE00" .\n'
    with pytest.raises(RuntimeError, match=r"^RDF parse error: Turtle syntax error at line 2 column 30: a \\u or "
                       r"\\U escape names a surrogate code point \(U\+D800 to U\+DFFF\), which is not a character$"):
        getattr(graph, method)(text)
    assert graph.node_count() == 0


@pytest.mark.parametrize("method, argument, name", [
    ("import_turtle", b"ex:a a ex:B .", "ttl_source"),
    ("export_owl_file", pathlib.Path("x.ttl"), "path"),
    ("validate_shapes", b"", "shapes_turtle"),
])
def test_argument_types_are_reported_with_their_name(graph, method, argument, name):
    with pytest.raises(TypeError) as refused:
        getattr(graph, method)(argument)
    assert refused.value.__notes__ == [f"while processing '{name}'"]
    # A wrong type is reported before the closed graph.
    graph.close()
    with pytest.raises(TypeError):
        getattr(graph, method)(argument)


def test_closed_graph(graph):
    graph.close()
    for call in (lambda: graph.import_turtle(ZOO), graph.export_turtle, lambda: graph.export_owl_file("x.ttl"),
                 graph.rdf_prefixes):
        with pytest.raises(RuntimeError, match="^Graph is closed$"):
            call()


def test_prefixes_merge_across_imports_in_ascending_order(graph):
    assert graph.rdf_prefixes() == {}
    graph.import_turtle("@prefix zz: <http://z.org/> .\n@prefix b: <http://b.org/> .\nzz:x a zz:C .\n")
    graph.import_turtle("@prefix a: <http://a.org/> .\na:y a a:D .\n")
    prefixes = graph.rdf_prefixes()
    # The first document declares no default prefix, so the import binds one.
    assert prefixes == {"": "http://vetchdb.local/ns#", "a": "http://a.org/", "b": "http://b.org/",
                        "zz": "http://z.org/"}
    assert list(prefixes) == sorted(prefixes)


def test_an_import_and_its_prefixes_survive_a_crash_right_after_the_call(db_dir, python_child):
    # The prefix catalogue has no log record of its own, unlike the imported records.
    out = python_child(textwrap.dedent(f"""
        import os, signal, vetchdb
        vetchdb.Graph.open({db_dir!r}).close()
        g = vetchdb.Graph.open({db_dir!r})
        g.import_turtle({ZOO!r})
        print(g.rdf_prefixes(), flush=True)
        os.kill(os.getpid(), signal.SIGKILL)
    """), check=False)
    assert out.returncode == -9, out.stderr
    g = vetchdb.Graph.open(db_dir)
    try:
        assert str(g.rdf_prefixes()) == out.stdout.strip()
        assert animals(g) == ["Rex", "Tom"]
    finally:
        g.close()


def test_export_reimport_gives_equal_counts(graph):
    graph.import_turtle(ZOO)
    document, report = graph.export_turtle()
    assert isinstance(document, str) and list(report) == EXPORT_KEYS and report["skipped"] == []
    assert report["classes"] == 3 and report["subclass_edges"] == 2
    fresh = vetchdb.Graph.in_memory()
    try:
        fresh.import_turtle(document)
        assert fresh.node_count() == graph.node_count()
        assert fresh.get_edge_type_count("subClassOf") == graph.get_edge_type_count("subClassOf")
        assert fresh.get_edge_type_count("instanceOf") == graph.get_edge_type_count("instanceOf")
        assert animals(fresh) == ["Rex", "Tom"]
        document_again, report_again = fresh.export_turtle()
        assert report_again == report and document_again == document
    finally:
        fresh.close()


def test_rdflib_finds_the_export_isomorphic_to_the_source(graph):
    rdflib = pytest.importorskip("rdflib")
    from rdflib.compare import isomorphic
    graph.import_turtle(ZOO)
    document, _ = graph.export_turtle()
    assert isomorphic(rdflib.Graph().parse(data=ZOO, format="turtle"),
                      rdflib.Graph().parse(data=document, format="turtle"))


def test_owl_file_replaces_the_target_and_returns_the_report(graph, tmp_path, monkeypatch):
    graph.import_turtle(ZOO)
    target = tmp_path / "zoo.ttl"
    target.write_text("old content that is longer than nothing\n" * 50)
    report = graph.export_owl_file(str(target))
    document, exported = graph.export_turtle()
    assert list(report) == EXPORT_KEYS and report == exported
    assert target.read_text() == document
    assert sorted(os.listdir(tmp_path)) == ["zoo.ttl"]  # no temporary file left behind
    # A relative path is relative to the current directory.
    monkeypatch.chdir(tmp_path)
    graph.export_owl_file(path="rel.ttl")
    assert (tmp_path / "rel.ttl").read_text() == document


def test_owl_file_leaves_a_file_named_like_a_temporary_one_alone(graph, tmp_path):
    graph.import_turtle(ZOO)
    mine = tmp_path / "zoo.ttl.tmp"
    mine.write_text("the user's own file")
    graph.export_owl_file(str(tmp_path / "zoo.ttl"))
    assert mine.read_text() == "the user's own file"
    assert (tmp_path / "zoo.ttl").read_text() == graph.export_turtle()[0]
    assert sorted(os.listdir(tmp_path)) == ["zoo.ttl", "zoo.ttl.tmp"]


def test_owl_file_keeps_the_mode_of_the_file_it_replaces_and_refuses_a_pipe_without_reader(graph, tmp_path):
    graph.import_turtle(ZOO)
    target = tmp_path / "zoo.ttl"
    target.write_text("old")
    os.chmod(target, 0o640)
    graph.export_owl_file(str(target))
    assert target.read_text() == graph.export_turtle()[0]
    assert os.stat(target).st_mode & 0o777 == 0o640
    # A FIFO nobody reads used to block the call for ever.
    fifo = tmp_path / "pipe.ttl"
    os.mkfifo(fifo)
    with pytest.raises(RuntimeError, match="No such device or address"):
        graph.export_owl_file(str(fifo))


def test_threads_exporting_to_one_path_each_replace_it_whole(tmp_path):
    # The export runs without the interpreter lock: two at once must not share a temporary file
    # (one renaming the other's half-written bytes, the other then failing to find it).
    graphs = []
    for size in (3, 600):
        g = vetchdb.Graph.in_memory()
        g.import_turtle("@prefix ex: <http://example.org/> .\n" +
                        "".join(f'ex:n{size}_{k} ex:v "{k}" .\n' for k in range(size)))
        graphs.append(g)
    documents = [g.export_turtle()[0] for g in graphs]
    target = tmp_path / "out.ttl"
    errors = []

    def export(g, start):
        start.wait()
        try:
            g.export_owl_file(str(target))
        except RuntimeError as e:
            errors.append(str(e))

    for _ in range(60):
        start = threading.Barrier(2)
        threads = [threading.Thread(target=export, args=(g, start)) for g in graphs]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert errors == [] and target.read_text() in documents
    assert os.listdir(tmp_path) == ["out.ttl"]
    for g in graphs:
        g.close()


def test_owl_file_into_a_missing_folder_creates_nothing(graph, tmp_path):
    with pytest.raises(RuntimeError, match="^IO error: ") as failed:
        graph.export_owl_file(str(tmp_path / "missing" / "zoo.ttl"))
    assert "os error 2" in str(failed.value)
    assert os.listdir(tmp_path) == []


def test_owl_file_path_with_a_nul_writes_nothing(graph, tmp_path):
    with pytest.raises(ValueError, match="^embedded null byte$"):
        graph.export_owl_file(str(tmp_path / "a.ttl") + "\0.bak")
    assert os.listdir(tmp_path) == []


def test_owl_file_onto_a_fifo_is_written_in_place(graph, tmp_path):
    graph.import_turtle(ZOO)
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    # The export refuses a pipe that nobody reads, so the read end is open before it starts (a
    # reader thread may not have reached its open yet on a loaded machine). The document fits in
    # the pipe's buffer.
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        graph.export_owl_file(str(fifo))
        received = os.read(reader, 1 << 16)
    finally:
        os.close(reader)
    assert received.decode() == graph.export_turtle()[0]
    assert fifo.is_fifo()


def test_owl_file_through_a_symbolic_link_replaces_the_file_and_keeps_the_link(graph, tmp_path):
    graph.import_turtle(ZOO)
    real = tmp_path / "real.ttl"
    real.write_text("old")
    link = tmp_path / "link.ttl"
    link.symlink_to(real)
    graph.export_owl_file(str(link))
    assert link.is_symlink() and real.read_text() == graph.export_turtle()[0]
    assert sorted(os.listdir(tmp_path)) == ["link.ttl", "real.ttl"]


def test_failed_write_leaves_the_old_file_byte_identical(python_child, tmp_path):
    # The child may write at most 64 bytes per file (RLIMIT_FSIZE, SIGXFSZ ignored), so the export
    # fails with EFBIG partway; truncating the target first would have destroyed the old content.
    target = tmp_path / "zoo.ttl"
    old = b"previous export\n"
    target.write_bytes(old)
    proc = python_child(f"""
import resource, signal, vetchdb
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
g = vetchdb.Graph.in_memory()
g.import_turtle({ZOO!r})
resource.setrlimit(resource.RLIMIT_FSIZE, (64, 64))
try:
    g.export_owl_file({str(target)!r})
except RuntimeError as e:
    print(e)
""")
    assert proc.stdout.startswith("IO error: File too large")
    assert target.read_bytes() == old
    assert os.listdir(tmp_path) == ["zoo.ttl"]


def test_imports_see_the_hierarchy_while_indexes_come_and_go(graph):
    stop = threading.Event()
    errors = []

    def churn():
        try:
            while not stop.is_set():
                graph.create_index("Dog", "name")
                graph.drop_index("Dog_name")
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    worker = threading.Thread(target=churn)
    worker.start()
    try:
        for i in range(15):
            graph.import_turtle(f"""@prefix ex: <http://example.org/zoo#> .
@prefix owl: <http://www.w3.org/2002/07/owl#> .
@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .
ex:Animal a owl:Class .
ex:K{i} a owl:Class ; rdfs:subClassOf ex:Animal .
ex:x{i} a ex:K{i} ; ex:name "x{i}" .
""")
            assert animals(graph) == sorted(f"x{j}" for j in range(i + 1))
    finally:
        stop.set()
        worker.join()
    assert errors == []


def test_concurrent_imports_keep_every_class(graph):
    def load(i):
        graph.import_turtle(f"""@prefix ex: <http://example.org/zoo#> .
@prefix owl: <http://www.w3.org/2002/07/owl#> .
@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .
ex:Animal a owl:Class .
ex:C{i} a owl:Class ; rdfs:subClassOf ex:Animal .
ex:y{i} a ex:C{i} ; ex:name "y{i}" .
""")

    threads = [threading.Thread(target=load, args=(i,)) for i in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert animals(graph) == sorted(f"y{i}" for i in range(6))
