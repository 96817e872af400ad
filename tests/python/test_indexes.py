"""create_index, describe_index, drop_index and list_indexes: the index type text, the analyzer
options and their order of checks, the registry's refusals as RuntimeError, answers that survive a
reopen, and full-text index names that cannot escape the database's index folder."""
import inspect
import os

import numpy as np
import pytest

import vetchdb

INVALID_TYPE = "Invalid index type '{}'. Use 'hash', 'btree', 'fulltext' or 'taxonomy'"
UNKNOWN_KEY = "analyzer: unknown key '{}'; valid keys are language, stemming, stopwords, ascii_folding"
EXISTS = "Index error: Index {} already exists"


def analyzer_of(graph, **options):
    name = graph.create_index("Doc", "text", "fulltext", analyzer=options)
    return graph.describe_index(name)["analyzer"]


def test_hash_index_name_description_and_repeat(graph):
    assert graph.list_indexes() == []
    assert graph.create_index("Person", "name") == "Person_name"
    assert graph.describe_index("Person_name") == {
        "name": "Person_name", "label": "Person", "property": "name", "type": "Hash", "analyzer": None}
    assert list(graph.describe_index(index_name="Person_name")) == ["name", "label", "property", "type", "analyzer"]
    with pytest.raises(RuntimeError) as repeated:
        graph.create_index("Person", "name", "btree")
    assert str(repeated.value) == EXISTS.format("Person_name")
    # Two pairs that join to one name collide.
    graph.create_index("Person_x", "name")
    with pytest.raises(RuntimeError) as collided:
        graph.create_index("Person", "x_name")
    assert str(collided.value) == EXISTS.format("Person_x_name")


@pytest.mark.parametrize("index_type, shown", [("hash", "Hash"), ("btree", "BTree"), ("fulltext", "FullText"),
                                               ("taxonomy", "Taxonomy")])
def test_each_type_is_listed_and_dropped(graph, index_type, shown):
    name = graph.create_index(label="L", property="p", index_type=index_type)
    assert graph.list_indexes() == [("L_p", "L", "p", shown)]
    assert graph.describe_index(name)["type"] == shown
    assert graph.drop_index(name) is None
    assert graph.describe_index(name) is None and graph.list_indexes() == []


@pytest.mark.parametrize("text", ["HASH", "Hash", " hash", "hash ", "b-tree", "full_text", ""])
def test_index_type_compared_exactly(graph, text):
    with pytest.raises(ValueError) as refused:
        graph.create_index("Person", "name", text)
    assert str(refused.value) == INVALID_TYPE.format(text)
    assert graph.list_indexes() == []


def test_argument_types(graph):
    with pytest.raises(TypeError) as none_type:
        graph.create_index("Person", "name", index_type=None)
    assert none_type.value.__notes__ == ["while processing 'index_type'"]
    with pytest.raises(TypeError) as bad_label:
        graph.create_index(1, "name")
    assert bad_label.value.__notes__ == ["while processing 'label'"]
    with pytest.raises(TypeError) as bad_analyzer:
        graph.create_index("Doc", "text", "fulltext", [("language", "spanish")])
    assert bad_analyzer.value.__notes__ == ["while processing 'analyzer'"]
    with pytest.raises(TypeError, match="property"):
        graph.create_index("Person")
    with pytest.raises(TypeError):
        graph.create_index("Person", "name", "hash", None, "extra")
    with pytest.raises(TypeError):
        graph.create_index("Person", "name", kind="hash")
    for method in ["describe_index", "drop_index"]:
        with pytest.raises(TypeError) as wrong:
            getattr(graph, method)(None)
        assert wrong.value.__notes__ == ["while processing 'index_name'"]
    with pytest.raises(TypeError):
        graph.list_indexes("x")
    assert graph.list_indexes() == []


def test_analyzer_on_another_type_is_refused_and_creates_nothing(graph):
    with pytest.raises(RuntimeError) as refused:
        graph.create_index("Person", "name", analyzer={})
    assert str(refused.value) == ("Index error: Index Person_name: an analyzer only applies to full-text "
                                  "indexes, not Hash")
    assert graph.list_indexes() == [] and graph.describe_index("Person_name") is None
    # analyzer=None is the same as leaving it out.
    assert graph.create_index("Person", "name", analyzer=None) == "Person_name"


class Spanish(str):
    pass


class Options(dict):
    pass


@pytest.mark.parametrize("options, expected", [
    ({"language": "spanish"}, ("spanish", True, True, True)),
    ({"language": "Spanish"}, ("spanish", True, True, True)),
    ({"language": Spanish("SPANISH")}, ("spanish", True, True, True)),
    ({"language": "english", "stopwords": False}, ("english", True, False, True)),
    ({"language": "english", "stemming": np.bool_(False)}, ("english", False, True, True)),
    ({"language": None}, (None, False, False, False)),
    ({"language": None, "ascii_folding": True}, (None, False, False, True)),
    ({}, (None, False, False, False)),
    ({"stemming": None, "stopwords": None}, (None, False, False, False)),
])
def test_analyzer_options(graph, options, expected):
    analyzer = analyzer_of(graph, **options)
    assert list(analyzer) == ["language", "stemming", "stopwords", "ascii_folding"]
    assert tuple(analyzer.values()) == expected


def test_analyzer_dict_subclass_and_default(graph):
    graph.create_index("Doc", "body", "fulltext", Options(language="spanish"))
    assert graph.describe_index("Doc_body")["analyzer"]["language"] == "spanish"
    graph.create_index("Doc", "title", "fulltext")
    assert graph.describe_index("Doc_title")["analyzer"] == {
        "language": None, "stemming": False, "stopwords": False, "ascii_folding": False}


@pytest.mark.parametrize("options, error, message", [
    ({"stemming": 1}, TypeError, "'int' object is not an instance of 'bool'"),
    ({"ascii_folding": "yes"}, TypeError, "'str' object is not an instance of 'bool'"),
    ({"language": 5}, TypeError, "'int' object is not an instance of 'str'"),
    ({"tokenizer": True}, ValueError, UNKNOWN_KEY.format("tokenizer")),
    ({"language": "spanish", "Language": "x", "zzz": 1}, ValueError, UNKNOWN_KEY.format("Language")),
    # Values are read before keys are checked.
    ({"tokenizer": True, "language": 5}, TypeError, "'int' object is not an instance of 'str'"),
    ({1: True}, TypeError, "'int' object is not an instance of 'str'"),
])
def test_analyzer_refusals(graph, options, error, message):
    with pytest.raises(error) as refused:
        graph.create_index("Doc", "text", "fulltext", options)
    assert str(refused.value) == message
    # A value's conversion error names no argument.
    assert getattr(refused.value, "__notes__", []) == []
    assert graph.list_indexes() == []


@pytest.mark.parametrize("options", [{"stemming": True}, {"stopwords": True}, {"language": "klingon"}])
def test_analyzer_checks_of_the_core(graph, options):
    with pytest.raises(RuntimeError, match="^Index error: "):
        graph.create_index("Doc", "text", "fulltext", options)
    assert graph.list_indexes() == []


def test_full_text_repeat_names_the_way_to_change_the_analyzer(graph):
    graph.create_index("Doc", "text", "fulltext", {"language": "spanish"})
    with pytest.raises(RuntimeError) as repeated:
        graph.create_index("Doc", "text", "fulltext", {"language": "english"})
    assert str(repeated.value).startswith(EXISTS.format("Doc_text") + "; to change its analyzer, `drop index Doc_text`")


def test_unknown_and_reserved_names(graph):
    assert graph.describe_index("nothing") is None
    assert graph.describe_index("_taxonomy") is None
    assert graph.describe_index("") is None
    assert graph.drop_index("nothing") is None
    assert graph.list_indexes() == []


def test_list_is_sorted_by_name(graph):
    for label, prop in [("Zed", "a"), ("Ann", "b"), ("Mid", "c"), ("Ann", "a")]:
        graph.create_index(label, prop)
    assert [row[0] for row in graph.list_indexes()] == ["Ann_a", "Ann_b", "Mid_c", "Zed_a"]
    assert all(isinstance(row, tuple) and len(row) == 4 for row in graph.list_indexes())


def test_read_only_database_refuses_index_changes(graph):
    import _vetchdb_testing as t
    graph.create_index("Person", "name")
    t.set_read_only(graph, True)
    try:
        for call, name in [(lambda: graph.create_index("Person", "age"), "create_index"),
                           (lambda: graph.drop_index("Person_name"), "drop_index")]:
            with pytest.raises(RuntimeError) as info:
                call()
            assert str(info.value) == (f"Storage error: esta base se abrió en modo solo-lectura; `{name}` "
                                       "no está permitido. Abrirla con `Graph::open` para escribir.")
        assert [row[0] for row in graph.list_indexes()] == ["Person_name"]
    finally:
        t.set_read_only(graph, False)


def test_indexes_survive_reopen(db_dir):
    with vetchdb.Graph.open(db_dir) as g:
        tx = g.begin_transaction()
        tx.add_node("Doc", {"text": "las casas blancas", "n": 1})
        tx.commit()
        g.create_index("Doc", "n", "btree")
        g.create_index("Doc", "text", "fulltext", {"language": "spanish", "ascii_folding": False})
        g.create_index("Doc", "id")
        g.drop_index("Doc_id")
        listed = g.list_indexes()
        described = {name: g.describe_index(name) for name, *_ in listed}
    assert [row[0] for row in listed] == ["Doc_n", "Doc_text"]
    with vetchdb.Graph.open(db_dir) as g:
        assert g.list_indexes() == listed
        assert {name: g.describe_index(name) for name, *_ in listed} == described
        assert g.describe_index("Doc_id") is None
    assert described["Doc_text"]["analyzer"] == {
        "language": "spanish", "stemming": True, "stopwords": True, "ascii_folding": False}


@pytest.mark.parametrize("other", [5, 2.5, True, ["x"], None])
def test_full_text_creation_over_a_value_that_is_no_string_leaves_nothing(db_dir, other):
    with vetchdb.Graph.open(db_dir) as g:
        tx = g.begin_transaction()
        tx.add_node("Doc", {"text": "alpha"})
        odd = tx.add_node("Doc", {"text": other})
        tx.add_node("Doc", {"text": "omega"})
        tx.commit()
        with pytest.raises(RuntimeError) as refused:
            g.create_index("Doc", "text", "fulltext")
        assert str(refused.value) == "Index error: Full-text index only supports string values"
        assert g.list_indexes() == [] and g.describe_index("Doc_text") is None
        assert not [f for f in os.listdir(os.path.join(db_dir, "indexes")) if f.startswith("fulltext_")]
        g.execute_vtql(f"UPDATE (n:Doc) SET n.text = 'beta' WHERE n.id = '{odd}'")
        assert g.create_index("Doc", "text", "fulltext") == "Doc_text"
    with vetchdb.Graph.open(db_dir) as g:
        assert [row[0] for row in g.list_indexes()] == ["Doc_text"]
        assert len(g.search_hybrid(text="alpha beta omega")) == 3


def tree(root):
    return sorted(os.path.relpath(os.path.join(d, f), root) for d, dirs, files in os.walk(root)
                  for f in dirs + files)


@pytest.mark.parametrize("label, prop", [("../x", "name"), ("a/b", "name"), ("x", "../../y"), ("..", "/")])
def test_full_text_names_stay_inside_the_index_folder(tmp_path, label, prop):
    path = str(tmp_path / "db")
    with vetchdb.Graph.open(path) as g:
        g.create_index("Keep", "text", "fulltext")
        before = tree(tmp_path)
        try:
            name = g.create_index(label, prop, "fulltext")
        except RuntimeError as refused:
            assert str(refused).startswith("Index error: ")
            name = f"{label}_{prop}"
            assert tree(tmp_path) == before
        created = [p for p in tree(tmp_path) if p not in before]
        assert all(p.startswith(os.path.join("db", "indexes") + os.sep) for p in created)
        assert g.drop_index(name) is None
        # Only the index's own folder (if it made one) went; the other index is untouched.
        assert tree(tmp_path) == before
        assert g.describe_index("Keep_text")["type"] == "FullText"
    assert os.listdir(tmp_path) == ["db"]


METHODS = {
    "create_index": ("($self, label, property, index_type=\"hash\", analyzer=None)",
                     ["Person", "name"]),
    "describe_index": ("($self, index_name)", ["Person_name"]),
    "drop_index": ("($self, index_name)", ["Person_name"]),
    "list_indexes": ("($self)", []),
}


@pytest.mark.parametrize("method", sorted(METHODS))
def test_closed_graph_and_signature(method):
    text, args = METHODS[method]
    function = getattr(vetchdb.Graph, method)
    assert function.__text_signature__ == text
    params = inspect.signature(function).parameters
    assert "(" + ", ".join(["$self"] + [str(p).replace("'", '"') for p in list(params.values())[1:]]) + ")" == text
    g = vetchdb.Graph.in_memory()
    g.close()
    with pytest.raises(RuntimeError, match="^Graph is closed$"):
        getattr(g, method)(*args)


def test_closed_graph_checks_order():
    g = vetchdb.Graph.in_memory()
    g.close()
    # The graph is locked before the index type is examined ...
    with pytest.raises(RuntimeError, match="^Graph is closed$"):
        g.create_index("Person", "name", "HASH")
    with pytest.raises(RuntimeError, match="^Graph is closed$"):
        g.create_index("Person", "name", "fulltext", {"tokenizer": True})
    # ... and after the arguments are converted.
    with pytest.raises(TypeError):
        g.create_index(5, "name", "HASH")
    with pytest.raises(TypeError):
        g.create_index("Person", "name", "hash", "not a dict")


def test_docstrings():
    assert vetchdb.Graph.create_index.__doc__.startswith("Create an index on a property")
    assert vetchdb.Graph.describe_index.__doc__.startswith(
        "Describe one index: metadata plus, for a full-text index, its analyzer.")
    assert vetchdb.Graph.drop_index.__doc__.startswith("Drop an index")
    assert vetchdb.Graph.list_indexes.__doc__.startswith("List all indexes")
