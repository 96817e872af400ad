"""Turtle import, SHACL validation and Arrow export from Python, each beside a peer in the same run
on the same data.

  - import: Graph.import_turtle of a generated ontology (--triples, about 10 triples per class and
    individual) into an on-disk database, beside rdflib's Graph.parse of the same text;
  - validate: Graph.validate_shapes of three property shapes over that data, beside pySHACL's
    validate on the rdflib graph (--shacl-triples, a smaller document: pySHACL is slow);
  - to_arrow: Graph.to_arrow() of --nodes nodes (loaded with a BulkLoader beforehand, not timed),
    beside pyarrow writing the same three-column table (id, label, property_count) as an IPC
    stream from Python lists.
Ratios are vetchdb time / peer time (below 1: vetchdb is faster). Each side runs --repeat times
(the import once per fresh database) and the best wall time counts, so that a busy machine's
scheduling stalls do not decide the ratio; the process CPU time of that best run is printed too
(vetchdb's includes its write threads). Run through run.sh, or by hand with PYTHONPATH pointing at
a build's python/ folder and rdflib, pyshacl and pyarrow installed.
"""
import argparse
import io
import os
import random
import tempfile
import time

import pyarrow as pa
import pyarrow.ipc
import pyshacl
import rdflib

import vetchdb

PREFIXES = ("@prefix : <http://example.org/b#> .\n@prefix owl: <http://www.w3.org/2002/07/owl#> .\n"
            "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n@prefix sh: <http://www.w3.org/ns/shacl#> .\n")

SHAPES = PREFIXES + """:S a sh:NodeShape ; sh:targetClass :C0 ;
  sh:property [ sh:path :name ; sh:minCount 1 ; sh:maxCount 1 ] ;
  sh:property [ sh:path :age ; sh:minInclusive 0 ; sh:maxInclusive 90 ] ;
  sh:property [ sh:path :knows ; sh:maxCount 2 ] .
"""


def ontology(triples, seed=7):
    """About `triples` triples: 50 classes (C0 alone, the others in a tree), then individuals with 5 to 6 triples each."""
    rng = random.Random(seed)
    lines = [PREFIXES]
    for c in range(50):
        # C0 stands alone (the shapes' target: pySHACL also targets instances of subclasses).
        lines.append(f":C{c} a owl:Class" + (f" ; rdfs:subClassOf :C{rng.randrange(1, c)}" if c > 1 else "") + " .\n")
    people = max(1, (triples - 100) // 5)
    for i in range(people):
        knows = " , ".join(f":p{rng.randrange(people)}" for _ in range(rng.randint(1, 3)))
        lines.append(f':p{i} a :C{rng.randrange(50) if i % 4 else 0} ; :name "n{i}" ; :age {rng.randint(0, 99)} ;'
                     f" :knows {knows} .\n")
    return "".join(lines)


class Timing:
    """Best wall time of the runs, and the process CPU time of that run."""

    def __init__(self):
        self.wall = float("inf")
        self.cpu = 0.0

    def add(self, wall, cpu):
        if wall < self.wall:
            self.wall, self.cpu = wall, cpu


def timed(fn, timing=None):
    """Runs fn once; adds its wall and CPU time to `timing` (a new Timing when None)."""
    timing = timing or Timing()
    start, cpu = time.perf_counter(), time.process_time()
    value = fn()
    timing.add(time.perf_counter() - start, time.process_time() - cpu)
    return timing, value


def best_of(fn, repeat):
    timing = Timing()
    value = None
    for _ in range(repeat):
        _, value = timed(fn, timing)
    return timing, value


def line(what, ours, peer, peer_name, unit=None):
    extra = f"  ({unit / ours.wall:,.0f}/s vs {unit / peer.wall:,.0f}/s)" if unit else ""
    print(f"{what:<12} vetchdb {ours.wall:8.3f} s   {peer_name} {peer.wall:8.3f} s   ratio {ours.wall / peer.wall:5.2f}{extra}")
    print(f"{'':12} cpu     {ours.cpu:8.3f} s   {peer_name} {peer.cpu:8.3f} s   ratio {ours.cpu / peer.cpu:5.2f}")


def bench_import(triples, repeat):
    text = ontology(triples)
    ours = Timing()
    for _ in range(repeat):
        with tempfile.TemporaryDirectory() as folder:
            with vetchdb.Graph.open(os.path.join(folder, "db")) as graph:
                timed(lambda: graph.import_turtle(text), ours)
    peer, rdf = best_of(lambda: rdflib.Graph().parse(data=text, format="turtle"), repeat)
    count = len(rdf)
    line("import", ours, peer, "rdflib.parse", count)
    print(f"{'':12} {count:,} triples")


def bench_validate(triples, repeat):
    text = ontology(triples)
    with vetchdb.Graph.in_memory() as graph:
        graph.import_turtle(text)
        ours, report = best_of(lambda: graph.validate_shapes(SHAPES), repeat)
    data = rdflib.Graph().parse(data=text, format="turtle")
    shapes = rdflib.Graph().parse(data=SHAPES, format="turtle")
    peer, (conforms, results, _) = best_of(lambda: pyshacl.validate(data, shacl_graph=shapes), repeat)
    line("validate", ours, peer, "pySHACL", None)
    print(f"{'':12} {len(data):,} triples, {len(report['violations'])} violations "
          f"(pySHACL: {len(list(results.subjects(rdflib.RDF.type, rdflib.URIRef('http://www.w3.org/ns/shacl#ValidationResult'))))})")


def bench_arrow(nodes, repeat):
    with vetchdb.Graph.in_memory() as graph:
        loader = graph.bulk_loader(batch_size=50_000)
        for i in range(nodes):
            loader.add_node("Item", {"id": i, "grp": f"g{i % 10}"} if i % 2 else {"id": i})
        loader.finish()
        ours, data = best_of(graph.to_arrow, repeat)
    table = pa.ipc.open_stream(data).read_all()
    ids, labels, counts = (table.column(name).to_pylist() for name in ("id", "label", "property_count"))

    def peer_write():
        batch = pa.record_batch([pa.array(ids, pa.utf8()), pa.array(labels, pa.utf8()), pa.array(counts, pa.int64())],
                                schema=table.schema)
        sink = io.BytesIO()
        with pa.ipc.new_stream(sink, batch.schema) as writer:
            writer.write_batch(batch)
        return sink.getvalue()

    peer, _ = best_of(peer_write, repeat)
    line("to_arrow", ours, peer, "pyarrow", nodes)
    print(f"{'':12} {nodes:,} nodes, {len(data):,} bytes")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--triples", type=int, default=100_000)
    parser.add_argument("--shacl-triples", type=int, default=20_000)
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3, help="runs of each side; the best wall time counts")
    parser.add_argument("--only", choices=("import", "validate", "arrow"), action="append",
                        help="run only this step (repeatable); all three by default")
    args = parser.parse_args()
    steps = args.only or ("import", "validate", "arrow")
    if "import" in steps:
        bench_import(args.triples, args.repeat)
    if "validate" in steps:
        bench_validate(args.shacl_triples, args.repeat)
    if "arrow" in steps:
        bench_arrow(args.nodes, args.repeat)


if __name__ == "__main__":
    main()
