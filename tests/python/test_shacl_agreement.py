"""SHACL validation agrees with pySHACL on the common subset.

Generated people (names, ages, scores, flags, `knows` links) are written as Turtle; each of
the generated shapes documents is validated by the database (through the `shacl-check` tool,
which imports the Turtle and runs the validation) and by pySHACL on the same Turtle. Both must
give the same `conforms` and the same set of (focus IRI, path local name, component) results.

The subset: one namespace for paths; counts, numeric ranges (also met by texts: pySHACL
compares booleans as numbers, the validator fails them as no numbers), lengths and simple patterns on literals, literal sh:in, sh:hasValue, sh:class through a
subclass hierarchy, sh:nodeKind (blank nodes included) and datatypes of the data's own;
sh:targetClass of classes without subclasses, and sh:targetNode. Three seeds run by default,
fifty more as a slow run.
"""
import json
import os
import random
import subprocess
import sys
from pathlib import Path

import pytest

pyshacl = pytest.importorskip("pyshacl")
rdflib = pytest.importorskip("rdflib")

EX = "http://example.org/"
SH = "http://www.w3.org/ns/shacl#"
PREFIXES = (
    "@prefix ex: <http://example.org/> .\n"
    "@prefix sh: <http://www.w3.org/ns/shacl#> .\n"
    "@prefix xsd: <http://www.w3.org/2001/XMLSchema#> .\n"
    "@prefix owl: <http://www.w3.org/2002/07/owl#> .\n"
    "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
)


def shacl_check_binary():
    """The tool: $VETCH_SHACL_CHECK, or src/shacl/shacl-check of the build on sys.path."""
    given = os.environ.get("VETCH_SHACL_CHECK")
    if given:
        return given
    for entry in sys.path:
        candidate = Path(entry).parent / "src" / "shacl" / "shacl-check"
        if entry.endswith("python") and candidate.exists():
            return str(candidate)
    pytest.skip("shacl-check not built (set VETCH_SHACL_CHECK)")


def generate_data(rng, people=60):
    names = ["Ann", "Bob", "Carla", "Dan", "Eve", "Fermín", "Gu", "añ", "Ida", "J"]
    lines = [PREFIXES, "ex:Person a owl:Class .\n", "ex:Pet a owl:Class .\n",
             # Pets and cats are animals, animals beings: sh:class follows the hierarchy.
             "ex:Pet rdfs:subClassOf ex:Animal .\n", "ex:Cat rdfs:subClassOf ex:Animal .\n",
             "ex:Animal rdfs:subClassOf ex:Being .\n"]
    ages = [lambda: str(rng.randint(0, 99)), lambda: f'"{rng.randint(0, 99)}.5"^^xsd:decimal',
            lambda: '"30.0"^^xsd:decimal', lambda: '"old"']
    for i in range(people):
        props = [f"ex:p{i} a ex:Person"]
        # Distinct names: a repeated triple is one RDF triple but two stored list elements.
        for name in rng.sample(names, rng.choice([0, 1, 1, 1, 2, 3])):
            props.append(f'ex:name "{name}"')
        if rng.random() < 0.85:
            props.append(f"ex:age {rng.choice(ages[:1] * 8 + ages[1:])()}")
        if rng.random() < 0.7:
            props.append(f'ex:score "{rng.randint(0, 100) / 4}"^^xsd:decimal')
        if rng.random() < 0.5:
            props.append(f"ex:active {rng.choice(['true', 'false'])}")
        for j in rng.sample(range(people), rng.choice([0, 1, 1, 2])):
            props.append(f"ex:knows ex:p{j}")
        if rng.random() < 0.05:
            props.append(f'ex:knows [ ex:name "anon{i}" ]')
        if rng.random() < 0.3:
            props.append(f"ex:owns ex:pet{i}")
            kind = rng.choice(["ex:Pet", "ex:Pet", "ex:Cat", "ex:Animal"])
            lines.append(f'ex:pet{i} a {kind} ; ex:name "{rng.choice(names)}" .\n')
        lines.append(" ;\n  ".join(props) + " .\n")
    return "".join(lines)


# Property constraints: (path, constraint text); every pair stays inside the common subset.
CONSTRAINTS = [
    ("name", "sh:minCount 1"), ("name", "sh:maxCount 1"), ("name", "sh:maxCount 2"),
    ("name", "sh:minLength 3"), ("name", "sh:maxLength 3"), ("name", 'sh:pattern "^[A-E]"'),
    ("name", 'sh:pattern "n"'), ("name", 'sh:pattern "a$"'), ("name", 'sh:in ( "Ann" "Bob" "Eve" )'),
    ("name", 'sh:hasValue "Ann"'), ("name", "sh:datatype xsd:string"), ("name", "sh:nodeKind sh:Literal"),
    ("name", "sh:nodeKind sh:IRI"),
    ("age", "sh:minCount 1"), ("age", "sh:minInclusive 18"), ("age", "sh:maxInclusive 65"),
    ("age", "sh:minExclusive 10"), ("age", "sh:maxExclusive 90"), ("age", "sh:datatype xsd:integer"),
    ("age", "sh:in ( 20 30 40 )"), ("age", "sh:hasValue 42"),
    ("score", "sh:datatype xsd:decimal"), ("score", 'sh:minInclusive "2.5"^^xsd:decimal'),
    ("score", "sh:maxExclusive 20"), ("score", "sh:maxCount 1"),
    ("active", "sh:datatype xsd:boolean"), ("active", "sh:in ( true )"), ("active", "sh:minCount 1"),
    ("knows", "sh:minCount 1"), ("knows", "sh:maxCount 1"), ("knows", "sh:class ex:Person"),
    ("knows", "sh:nodeKind sh:IRI"), ("knows", "sh:nodeKind sh:Literal"), ("knows", "sh:hasValue ex:p3"),
    ("owns", "sh:class ex:Pet"), ("owns", "sh:class ex:Person"), ("owns", "sh:maxCount 0"),
    ("owns", "sh:class ex:Animal"), ("owns", "sh:class ex:Being"), ("owns", "sh:class ex:Cat"),
    ("age", "sh:datatype xsd:decimal"), ("age", 'sh:in ( 20 "30.0"^^xsd:decimal "old" )'),
    ("age", "sh:maxInclusive 50.5"), ("age", "sh:nodeKind sh:IRIOrLiteral"),
    ("knows", "sh:nodeKind sh:BlankNodeOrIRI"), ("knows", "sh:nodeKind sh:BlankNode"),
    ("knows", "sh:nodeKind sh:BlankNodeOrLiteral"), ("name", "sh:minCount 2"), ("name", "sh:maxLength 0"),
]


def generate_shapes(rng, count=48):
    docs = []
    for k in range(count):
        if k % 6 == 5:
            nodes = " , ".join(f"ex:p{rng.randint(0, 59)}" for _ in range(3))
            target = f"sh:targetNode {nodes}"
        elif k % 8 == 7:
            target = "sh:targetClass ex:Pet"
        else:
            target = "sh:targetClass ex:Person"
        chosen = rng.sample(CONSTRAINTS, rng.randint(1, 3))
        props = " ;\n  ".join(f"sh:property [ sh:path ex:{path} ; {c} ]" for path, c in chosen)
        docs.append(f"{PREFIXES}ex:S{k} a sh:NodeShape ; {target} ;\n  {props} .\n")
    return docs


def pyshacl_results(data_graph, shapes_text):
    shapes = rdflib.Graph().parse(data=shapes_text, format="turtle")
    conforms, report, _ = pyshacl.validate(data_graph, shacl_graph=shapes, inference="none",
                                           advanced=False, allow_warnings=True)
    found = set()
    sh = rdflib.Namespace(SH)
    for result in report.subjects(rdflib.RDF.type, sh.ValidationResult):
        focus = str(report.value(result, sh.focusNode))
        path = report.value(result, sh.resultPath)
        component = str(report.value(result, sh.sourceConstraintComponent))
        found.add((focus, str(path)[len(EX):] if path is not None else "", "sh:" + component[len(SH):]))
    return conforms, found


def agreement_case(tmp_path, seed):
    binary = shacl_check_binary()
    rng = random.Random(seed)
    data = generate_data(rng)
    shapes = generate_shapes(rng)
    assert len(shapes) >= 40
    (tmp_path / "data.ttl").write_text(data, encoding="utf-8")
    paths = []
    for k, text in enumerate(shapes):
        p = tmp_path / f"shapes{k}.ttl"
        p.write_text(text, encoding="utf-8")
        paths.append(str(p))
    proc = subprocess.run([binary, str(tmp_path / "data.ttl"), *paths], capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    ours = [json.loads(line) for line in proc.stdout.splitlines()]
    assert len(ours) == len(shapes)

    data_graph = rdflib.Graph().parse(data=data, format="turtle")
    disagreements = []
    violated = 0
    for text, mine in zip(shapes, ours):
        theirs_conforms, theirs = pyshacl_results(data_graph, text)
        mine_set = {(f, p, c) for f, p, c, severity in mine["results"] if severity == "Violation"}
        violated += not mine["conforms"]
        if mine["conforms"] != theirs_conforms or mine_set != theirs:
            disagreements.append((text, mine["conforms"], theirs_conforms,
                                  sorted(mine_set - theirs)[:5], sorted(theirs - mine_set)[:5]))
    assert not disagreements, disagreements[:3]
    # The corpus is not trivially conforming (or trivially failing).
    assert violated > 5 and len(shapes) - violated >= 3


@pytest.mark.parametrize("seed", [7, 8, 9])
def test_shacl_agrees_with_pyshacl(tmp_path, seed):
    agreement_case(tmp_path, seed)


# Fifty more seeds with VETCH_SLOW_TESTS=1 (otherwise the range is empty).
@pytest.mark.parametrize("seed", range(10, 60 if os.environ.get("VETCH_SLOW_TESTS") == "1" else 10))
def test_shacl_agrees_with_pyshacl_long(tmp_path, seed):
    agreement_case(tmp_path, seed)
