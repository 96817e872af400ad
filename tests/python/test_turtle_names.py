"""Turtle names every position reads alike: blank-node labels that differ only in the case of a
leading b, prefix labels with the characters the grammar allows after the first, a NUL byte named
as such, and predicates that share a property name."""
import pytest

import vetchdb

EX = "@prefix ex: <http://example.org/> .\n"


def names(graph):
    return sorted(row["n.name"] for row in graph.execute_vtql("find n.name from (n)") if row.get("n.name") is not None)


@pytest.mark.parametrize("body", [
    '_:b1 ex:name "lower" .\n_:B1 ex:name "upper" .\n[] ex:name "anonymous" .\n',
    '_:B1 ex:name "upper" .\n_:b1 ex:name "lower" .\n[] ex:name "anonymous" .\n',
    '[] ex:name "anonymous" .\n_:BB1 ex:name "upper" .\n_:B1 ex:name "lower" .\n_:b1 ex:p _:Bb1 .\n',
])
def test_blank_labels_differing_in_a_leading_b_are_distinct_nodes(graph, body):
    graph.import_turtle(EX + body)
    assert graph.node_count() == body.count("\n") + body.count("_:Bb1")
    assert len(names(graph)) == body.count("ex:name")
    again = vetchdb.Graph.in_memory()
    try:
        again.import_turtle(graph.export_turtle()[0])
        assert again.node_count() == graph.node_count() and names(again) == names(graph)
    finally:
        again.close()


def test_blank_labels_keep_their_nodes_on_a_second_import(graph):
    text = EX + '_:b1 ex:name "lower" .\n_:B1 ex:name "upper" .\n_:x ex:name "x" .\n'
    graph.import_turtle(text)
    second = graph.import_turtle(text)
    assert graph.node_count() == 3 and second["placeholders_created"] == 0


# A prefix label may hold, after its first character, U+00B7, U+0300 to U+036F, U+203F and
# U+2040, and dots inside (the W3C test prefix_with_non_leading_extras uses all of them).
LABELS = ["a\u00b7", "a\u0300b", "a\u036f", "a\u203f", "ab\u2040c", "a\u00b7\u0300\u036f\u203f.\u2040", "a.b", "a..b",
          "\u00e9\u00b7x", "a_b", "a-\u00b7"]


@pytest.mark.parametrize("label", LABELS)
def test_every_prefix_label_reads_in_every_position_and_exports_again(graph, label):
    text = f"@prefix {label}: <http://a.example/> .\n{label}:s {label}:p {label}:o .\n{label}:o {label}:q \"v\" .\n"
    report = graph.import_turtle(text)
    assert report["edges_created"] == 1 and report["placeholders_created"] == 2
    assert graph.rdf_prefixes()[label] == "http://a.example/"
    document, exported = graph.export_turtle()
    assert exported["skipped"] == []
    again = vetchdb.Graph.in_memory()
    try:
        again.import_turtle(document)
        assert tuple(again.export_turtle()) == (document, exported)
    finally:
        again.close()


def test_an_undefined_prefix_label_is_named_as_written(graph):
    with pytest.raises(RuntimeError, match="^RDF parse error: Turtle syntax error at line 2 column 11: undefined "
                       "namespace prefix `a\u00b7b:`$"):
        graph.import_turtle(EX + "ex:s ex:p a\u00b7b:o .\n")


@pytest.mark.parametrize("text, line, column", [
    (EX + 'ex:a ex:name "ab\0cd" .\n', 2, 17),
    (EX + 'ex:a ex:name """ab\0cd""" .\n', 2, 19),
    (EX + "ex:a ex:p <http://e/\0> .\n", 2, 21),
    (EX + "# a comment \0\nex:a ex:p ex:b .\n", 2, 13),
    ("\0", 1, 1),
])
def test_a_nul_byte_is_refused_where_it_stands(graph, text, line, column):
    with pytest.raises(RuntimeError) as refused:
        graph.import_turtle(text)
    assert str(refused.value) == f"RDF parse error: Turtle syntax error at line {line} column {column}: unexpected NUL byte"
    assert graph.node_count() == 0


def test_predicates_sharing_a_property_name_are_named_in_the_warnings(graph):
    report = graph.import_turtle("@prefix ex1: <http://one.example/> .\n@prefix ex2: <http://two.example/> .\n"
                                 "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n@prefix : <http://e/> .\n"
                                 ':s ex1:name "A" ; ex2:name "B" ; rdfs:label "L" ; ex1:rdfs_label "M" .\n'
                                 ':t ex2:name "C" ; ex1:name "D" .\n')
    assert report["warnings"] == [
        "el predicado `ex2:name` comparte la propiedad `name` con `ex1:name`: sus valores se guardaron juntos y el "
        "export los escribe bajo un solo predicado",
        "el predicado `ex1:rdfs_label` comparte la propiedad `rdfs_label` con `rdfs:label`: sus valores se guardaron "
        "juntos y el export los escribe bajo un solo predicado",
    ]
    assert sorted(map(sorted, names(graph))) == [["A", "B"], ["C", "D"]]


MERGING = ("@prefix ex1: <http://one.example/> .\n@prefix ex2: <http://two.example/> .\n@prefix : <http://e/> .\n"
           ':s ex1:name "A" ; ex2:name "B" ; ex1:age 3 .\n:t ex1:name "C" .\n')


def test_the_export_names_the_predicates_merged_into_a_property(db_dir):
    graph = vetchdb.Graph.open(db_dir)
    try:
        graph.import_turtle(MERGING)
        assert graph.export_turtle()[1]["skipped"] == [
            "<http://e/s> `name`: el import juntó en esta propiedad los predicados <http://one.example/name>, "
            "<http://two.example/name>; se escribe como el único predicado <http://e/name>"]
    finally:
        graph.close()
    # The note is stored with the graph; an import that sets the property from one predicate
    # again ends it.
    graph = vetchdb.Graph.open(db_dir)
    try:
        assert len(graph.export_turtle()[1]["skipped"]) == 1
        graph.import_turtle('@prefix ex1: <http://one.example/> .\n@prefix : <http://e/> .\n:s ex1:name "A" .\n')
        assert graph.export_turtle()[1]["skipped"] == []
    finally:
        graph.close()
