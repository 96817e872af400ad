"""validate_shapes: the report dict and its key order, focus nodes (targets, notes for unknown
IRIs, one check per node in id order), list values counted one by one, warnings that keep the
graph conforming, parse errors, and agreement with pySHACL on generated data."""
import random
import uuid

import pytest

PREFIXES = ("@prefix ex: <http://example.org/> .\n@prefix sh: <http://www.w3.org/ns/shacl#> .\n"
            "@prefix owl: <http://www.w3.org/2002/07/owl#> .\n@prefix xsd: <http://www.w3.org/2001/XMLSchema#> .\n")
REPORT_KEYS = ["conforms", "violations", "notes", "shapes", "property_shapes", "constraints", "ignored", "warnings"]
VIOLATION_KEYS = ["focus_node", "shape", "constraint", "path", "value", "message", "severity"]

PEOPLE = PREFIXES + """ex:Person a owl:Class .
ex:ann a ex:Person ; ex:name "Ann" .
ex:bob a ex:Person .
ex:cid a ex:Person ; ex:name "Cid" ; ex:knows ex:ann, ex:bob, ex:cid .
"""


def iri_of(graph):
    """Node id text -> its "iri" property."""
    return {row["n.id"]: row["n.iri"] for row in graph.execute_vtql("find n.id, n.iri from (n)")}


def test_empty_shapes_conform_with_zero_counters(graph):
    report = graph.validate_shapes("")
    assert list(report) == REPORT_KEYS
    assert report["conforms"] is True and report["violations"] == [] and report["notes"] == []
    assert [report[key] for key in ("shapes", "property_shapes", "constraints")] == [0, 0, 0]
    assert report["ignored"] == []


def test_unknown_target_node_is_a_note(graph):
    graph.import_turtle(PEOPLE)
    report = graph.validate_shapes(shapes_turtle=PREFIXES + "ex:S a sh:NodeShape ; sh:targetNode ex:ghost ;"
                                   " sh:property [ sh:path ex:name ; sh:minCount 1 ] .\n")
    assert report["conforms"] is True and report["violations"] == []
    assert report["notes"] == ["S: sh:targetNode <http://example.org/ghost> no existe en el grafo; nada que validar"]


def test_count_violations_in_focus_id_order(graph):
    graph.import_turtle(PEOPLE)
    report = graph.validate_shapes(PREFIXES + """ex:P a sh:NodeShape ; sh:targetClass ex:Person ;
  sh:targetNode ex:ann ; sh:name "Personas" ;
  sh:property [ sh:path ex:name ; sh:minCount 1 ] ;
  sh:property [ sh:path ex:knows ; sh:maxCount 2 ] .
""")
    iris = iri_of(graph)
    assert report["conforms"] is False
    found = [(iris[v["focus_node"]], v["constraint"], v["path"]) for v in report["violations"]]
    assert sorted(found) == [("http://example.org/bob", "sh:MinCountConstraintComponent", "name"),
                             ("http://example.org/cid", "sh:MaxCountConstraintComponent", "knows")]
    # ann is reached by both targets and checked once; the order is that of the 16 id bytes.
    focus = [uuid.UUID(v["focus_node"]).bytes for v in report["violations"]]
    assert focus == sorted(focus)
    first = report["violations"][0]
    assert list(first) == VIOLATION_KEYS
    assert all(v["shape"] == "Personas" and v["severity"] == "Violation" for v in report["violations"])
    assert report["shapes"] == 1 and report["property_shapes"] == 2 and report["constraints"] == 2


def test_a_stored_list_gives_one_value_per_element(graph):
    tx = graph.begin_transaction()
    tx.add_node("Thing", {"iri": "http://example.org/t", "tags": ["a", "b", "c"]})
    tx.commit()
    shapes = PREFIXES + "ex:S a sh:NodeShape ; sh:targetNode ex:t ; sh:property [ sh:path ex:tags ; sh:maxCount {} ] .\n"
    failed = graph.validate_shapes(shapes.replace("{}", "2"))
    assert failed["conforms"] is False
    assert [v["constraint"] for v in failed["violations"]] == ["sh:MaxCountConstraintComponent"]
    assert graph.validate_shapes(shapes.replace("{}", "3"))["conforms"] is True


def test_invalid_pattern_is_a_warning_and_conforms(graph):
    graph.import_turtle(PEOPLE)
    report = graph.validate_shapes(PREFIXES + "ex:S a sh:NodeShape ; sh:targetNode ex:ann ;"
                                   " sh:property [ sh:path ex:name ; sh:pattern \"(\" ] .\n")
    assert report["conforms"] is True
    assert [v["severity"] for v in report["violations"]] == ["Warning"]
    assert report["violations"][0]["path"] == "name"


def test_node_level_violation_has_no_path_and_the_value(graph):
    graph.import_turtle(PEOPLE)
    report = graph.validate_shapes(PREFIXES + "ex:S a sh:NodeShape ; sh:targetNode ex:ann ; sh:nodeKind sh:Literal .\n")
    [violation] = report["violations"]
    assert violation["path"] is None and violation["shape"] == "S"


def test_malformed_shapes_raise_with_line_and_column(graph):
    graph.import_turtle(PEOPLE)
    count = graph.node_count()
    with pytest.raises(RuntimeError, match=r"^RDF parse error: Turtle syntax error at line 2 column \d+: "):
        graph.validate_shapes(PREFIXES.splitlines()[0] + "\nex:S a sh:NodeShape ;; [\n")
    assert graph.node_count() == count


@pytest.mark.parametrize("predicate, stored", [
    ("rdfs:label", "rdfs_label"),
    ("rdfs:comment", "rdfs_comment"),
    ("ex:name", "name"),
])
def test_a_path_checks_the_property_the_import_stores_for_its_predicate(graph, predicate, stored):
    graph.import_turtle(PREFIXES + "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
                        f"ex:Person a owl:Class .\nex:ann a ex:Person ; {predicate} \"Ann\" .\n")
    shapes = (PREFIXES + "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
              f"ex:S a sh:NodeShape ; sh:targetClass ex:Person ; sh:property [ sh:path {predicate} ; {{}} ] .\n")
    assert graph.validate_shapes(shapes.format("sh:minLength 3"))["conforms"] is True
    report = graph.validate_shapes(shapes.format("sh:maxLength 2"))
    assert report["conforms"] is False and report["ignored"] == [] and len(report["warnings"]) == 1  # no `@prefix :`
    assert [(v["constraint"], v["path"], v["value"]) for v in report["violations"]] == [
        ("sh:MaxLengthConstraintComponent", stored, "Ann")]


def test_closed_graph(graph):
    graph.close()
    with pytest.raises(RuntimeError, match="^Graph is closed$"):
        graph.validate_shapes("")


def generated(rng, people=30):
    lines = [PREFIXES, "ex:Person a owl:Class .\n"]
    for i in range(people):
        props = [f"ex:p{i} a ex:Person"]
        for name in rng.sample(["Ann", "Bob", "Carla", "Dan", "Eve", "J"], rng.choice([0, 1, 1, 2, 3])):
            props.append(f'ex:name "{name}"')
        if rng.random() < 0.8:
            props.append(f"ex:age {rng.randint(0, 99)}")
        for j in rng.sample(range(people), rng.choice([0, 1, 2])):
            props.append(f"ex:knows ex:p{j}")
        lines.append(" ;\n  ".join(props) + " .\n")
    return "".join(lines)


def generated_shapes(rng):
    properties = [
        f"sh:property [ sh:path ex:name ; sh:minCount {rng.randint(0, 2)} ; sh:maxCount {rng.randint(1, 2)} ]",
        f"sh:property [ sh:path ex:name ; sh:minLength {rng.randint(1, 4)} ]",
        f"sh:property [ sh:path ex:age ; sh:minInclusive {rng.randint(0, 50)} ; sh:maxInclusive {rng.randint(40, 99)} ]",
        f"sh:property [ sh:path ex:knows ; sh:maxCount {rng.randint(0, 2)} ; sh:class ex:Person ]",
        f"sh:property [ sh:path ex:name ; sh:pattern \"^[A-D]\" ]",
    ]
    chosen = rng.sample(properties, rng.randint(1, 3))
    return PREFIXES + "ex:S a sh:NodeShape ; sh:targetClass ex:Person ;\n  " + " ;\n  ".join(chosen) + " .\n"


@pytest.mark.parametrize("seed", range(6))
def test_same_results_as_pyshacl(seed):
    pyshacl = pytest.importorskip("pyshacl")
    rdflib = pytest.importorskip("rdflib")
    import vetchdb
    rng = random.Random(seed)
    data, shapes = generated(rng), generated_shapes(rng)
    graph = vetchdb.Graph.in_memory()
    try:
        graph.import_turtle(data)
        report = graph.validate_shapes(shapes)
        iris = iri_of(graph)
        ours = {(iris[v["focus_node"]], v["path"], v["constraint"].removeprefix("sh:")) for v in report["violations"]}
    finally:
        graph.close()
    conforms, results, _ = pyshacl.validate(rdflib.Graph().parse(data=data, format="turtle"),
                                            shacl_graph=rdflib.Graph().parse(data=shapes, format="turtle"))
    sh = rdflib.Namespace("http://www.w3.org/ns/shacl#")
    theirs = set()
    for result in results.subjects(rdflib.RDF.type, sh.ValidationResult):
        path = results.value(result, sh.resultPath)
        theirs.add((str(results.value(result, sh.focusNode)), str(path).rsplit("/", 1)[-1] if path else None,
                    str(results.value(result, sh.sourceConstraintComponent)).rsplit("#", 1)[-1]))
    assert report["conforms"] == conforms
    assert ours == theirs
