"""SHACL benchmark: this library beside pySHACL on one generated data graph.

--people Person nodes (100,000 by default) with a name, an age, an e-mail, a score and a
`knows` link; 10% of them break one of the ten constraints of one node shape (sh:targetClass
ex:Person) over the five paths. `shacl-bench` imports the Turtle into a new on-disk database
and validates it (only the validation is compared); pySHACL validates the same Turtle (parsed
by rdflib beforehand, also not counted). Prints focus nodes per second and the ratio.

Usage: bench.py --binary PATH [--people 100000] [--seed 1]
"""

import argparse
import json
import os
import random
import subprocess
import tempfile
import time

import pyshacl
import rdflib

PREFIXES = (
    "@prefix ex: <http://example.org/> .\n"
    "@prefix sh: <http://www.w3.org/ns/shacl#> .\n"
    "@prefix xsd: <http://www.w3.org/2001/XMLSchema#> .\n"
    "@prefix owl: <http://www.w3.org/2002/07/owl#> .\n"
)

SHAPES = PREFIXES + """
ex:PersonShape a sh:NodeShape ; sh:targetClass ex:Person ;
  sh:property [ sh:path ex:name ; sh:minCount 1 ; sh:maxCount 1 ; sh:datatype xsd:string ; sh:minLength 2 ] ;
  sh:property [ sh:path ex:age ; sh:minInclusive 0 ; sh:maxInclusive 120 ] ;
  sh:property [ sh:path ex:email ; sh:pattern "^[a-z0-9.]+@[a-z]+\\\\.org$" ] ;
  sh:property [ sh:path ex:score ; sh:datatype xsd:decimal ] ;
  sh:property [ sh:path ex:knows ; sh:maxCount 3 ; sh:class ex:Person ] .
"""


def generate(people, seed):
    rng = random.Random(seed)
    out = [PREFIXES, "ex:Person a owl:Class .\n"]
    broken = 0
    for i in range(people):
        name = f'"Person {i}"'
        age = str(rng.randrange(90))
        email = f'"p{i}@example.org"'
        score = f'"{rng.randrange(1000) / 10}"^^xsd:decimal'
        knows = [f"ex:p{rng.randrange(people)}"]
        if rng.random() < 0.10:
            broken += 1
            fault = rng.randrange(5)
            if fault == 0:
                name = '"X"'
            elif fault == 1:
                age = "150"
            elif fault == 2:
                email = f'"P{i} at example"'
            elif fault == 3:
                score = '"high"'
            else:
                knows = [f"ex:p{rng.randrange(people)}" for _ in range(4)]
        out.append(f"ex:p{i} a ex:Person ; ex:name {name} ; ex:age {age} ; ex:email {email} ; "
                   f"ex:score {score} ; ex:knows {', '.join(knows)} .\n")
    return "".join(out), broken


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--people", type=int, default=100_000)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()

    data, broken = generate(args.people, args.seed)
    with tempfile.TemporaryDirectory() as tmp:
        data_path = os.path.join(tmp, "data.ttl")
        shapes_path = os.path.join(tmp, "shapes.ttl")
        with open(data_path, "w", encoding="utf-8") as f:
            f.write(data)
        with open(shapes_path, "w", encoding="utf-8") as f:
            f.write(SHAPES)
        proc = subprocess.run([args.binary, data_path, shapes_path, os.path.join(tmp, "db")],
                              capture_output=True, text=True)
        if proc.returncode != 0:
            raise SystemExit(proc.stderr)
        ours = json.loads(proc.stdout)

    data_graph = rdflib.Graph().parse(data=data, format="turtle")
    shapes_graph = rdflib.Graph().parse(data=SHAPES, format="turtle")
    t0 = time.perf_counter()
    conforms, report, _ = pyshacl.validate(data_graph, shacl_graph=shapes_graph, inference="none")
    theirs_s = time.perf_counter() - t0
    theirs_results = len(set(report.subjects(rdflib.RDF.type, rdflib.URIRef("http://www.w3.org/ns/shacl#ValidationResult"))))

    n = args.people
    print(f"{n} Person nodes, {broken} broken on purpose; ours: {ours['violations']} results "
          f"(conforms {ours['conforms']}), pySHACL: {theirs_results} results (conforms {conforms})")
    print(f"import (not compared): {ours['import_s']:.2f} s")
    print(f"{'engine':10} {'seconds':>9} {'focus/s':>12}")
    print(f"{'vetchdb':10} {ours['validate_s']:9.3f} {n / ours['validate_s']:12,.0f}")
    print(f"{'pySHACL':10} {theirs_s:9.3f} {n / theirs_s:12,.0f}")
    print(f"ratio (pySHACL time / ours): {theirs_s / ours['validate_s']:.1f}x")


if __name__ == "__main__":
    main()
