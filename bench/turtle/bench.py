"""Turtle benchmark: this library beside rdflib on one generated document.

The document: a class hierarchy, typed individuals with literal properties (strings, integers,
decimals, booleans, language tags) and links between individuals, about --triples triples.
The C++ binary `turtle-bench` times the Turtle reader alone (parse only), the import into a new
on-disk database and the export of the whole graph; rdflib's Graph.parse and serialize run on
the same document in the same run. Prints seconds, triples per second and ratios (rdflib time /
ours). With --repeat N each side runs N times and every figure is the least of its N (a busy
machine slows runs, it never speeds them up).

Usage: bench.py --binary PATH [--triples 200000] [--large] [--seed 1] [--repeat 1]
"""

import argparse
import json
import os
import random
import subprocess
import tempfile
import time

import rdflib

PREFIXES = (
    "@prefix ex: <http://example.org/onto#> .\n"
    "@prefix owl: <http://www.w3.org/2002/07/owl#> .\n"
    "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
    "@prefix xsd: <http://www.w3.org/2001/XMLSchema#> .\n"
    "@prefix : <http://example.org/data#> .\n"
)


def generate(triples, seed):
    rng = random.Random(seed)
    classes = 200
    out = [PREFIXES]
    count = 0
    for c in range(classes):
        line = f"ex:C{c} a owl:Class"
        count += 1
        if c > 0:
            line += f" ;\n\trdfs:subClassOf ex:C{rng.randrange(c)}"
            count += 1
        out.append(line + " .\n")
    # About 8 triples per individual.
    individuals = max(1, (triples - count) // 8)
    for i in range(individuals):
        props = [
            f":i{i} a ex:C{rng.randrange(classes)}",
            f':i{i} ex:name "Name {i}"',
            f":i{i} ex:age {rng.randrange(100)}",
            f':i{i} ex:score "{rng.randrange(10000) / 100}"^^xsd:decimal',
            f":i{i} ex:active {'true' if rng.random() < 0.5 else 'false'}",
            f':i{i} rdfs:label "individuo {i}"@es',
            f":i{i} ex:knows :i{rng.randrange(individuals)}",
            f":i{i} ex:likes :i{rng.randrange(individuals)}",
        ]
        out.append(" .\n".join(props) + " .\n")
        count += len(props)
    return "".join(out), count


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--triples", type=int, default=200_000)
    ap.add_argument("--large", action="store_true", help="1,000,000 triples")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--repeat", type=int, default=1, help="runs per side; the least time of each step is kept")
    args = ap.parse_args()
    n = 1_000_000 if args.large else args.triples

    text, count = generate(n, args.seed)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "doc.ttl")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        ours = None
        for _ in range(max(1, args.repeat)):
            proc = subprocess.run([args.binary, path, os.path.join(tmp, "db")], capture_output=True, text=True)
            if proc.returncode != 0:
                raise SystemExit(proc.stderr)
            run = json.loads(proc.stdout)
            ours = run if ours is None else {k: min(v, run[k]) if k.endswith("_s") else v for k, v in ours.items()}

        rdflib_parse = rdflib_parse_cpu = rdflib_serialize = rdflib_serialize_cpu = float("inf")
        for _ in range(max(1, args.repeat)):
            g = None  # the previous run's graph goes before the next one is read
            t0, c0 = time.perf_counter(), time.process_time()
            g = rdflib.Graph()
            g.parse(path, format="turtle")
            rdflib_parse = min(rdflib_parse, time.perf_counter() - t0)
            rdflib_parse_cpu = min(rdflib_parse_cpu, time.process_time() - c0)
            t0, c0 = time.perf_counter(), time.process_time()
            g.serialize(format="turtle")
            rdflib_serialize = min(rdflib_serialize, time.perf_counter() - t0)
            rdflib_serialize_cpu = min(rdflib_serialize_cpu, time.process_time() - c0)

    triples = ours["triples"]
    print(f"document: {triples} triples ({len(text.encode()) / 1e6:.1f} MB), rdflib read {len(g)} triples")
    print(f"import counts: classes {ours['classes']}, individuals {ours['instances']}, edges {ours['edges']}, "
          f"placeholders {ours['placeholders']}; export {ours['exported_triples']} triples, "
          f"{ours['export_bytes'] / 1e6:.1f} MB")
    rows = [
        ("parse only", "parse", rdflib_parse, rdflib_parse_cpu, "Graph.parse"),
        ("import (on-disk database)", "import", rdflib_parse, rdflib_parse_cpu, "Graph.parse"),
        ("export", "export", rdflib_serialize, rdflib_serialize_cpu, "Graph.serialize"),
    ]
    # Wall time, then process CPU time (ours counts every thread: the import's writes run on the
    # database's write thread), which a busy machine disturbs less.
    print(f"{'step':28} {'ours s':>9} {'triples/s':>12} {'rdflib s':>9} {'rdflib op':>16} {'ratio':>7}"
          f" {'ours cpu':>9} {'rdflib cpu':>10} {'cpu ratio':>9}")
    for name, key, theirs, theirs_cpu, op in rows:
        mine, mine_cpu = ours[f"{key}_s"], ours[f"{key}_cpu_s"]
        print(f"{name:28} {mine:9.3f} {triples / mine:12,.0f} {theirs:9.3f} {op:>16} {theirs / mine:6.1f}x"
              f" {mine_cpu:9.3f} {theirs_cpu:10.3f} {theirs_cpu / mine_cpu:8.1f}x")


if __name__ == "__main__":
    main()
