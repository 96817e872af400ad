"""Graph.to_arrow and Graph.edges_to_arrow beside pyarrow building the same tables.

Usage: PYTHONPATH=build/python python3 bench/export/arrow_peer.py [N (default 1000000)]

Bulk-loads N Person nodes (name, age, city, score) and N KNOWS edges (the bulk loader's edges carry no property) into a
fresh database, then times each export from the open graph to its IPC stream bytes. The peer
gets the very values of our table as Python lists (read back from our stream) and times
pa.Table.from_pydict over them plus writing the IPC stream. Best of three, wall and processor
time; pyarrow is given as many threads as the machine has, which is as many as our scan may use.
"""
import os
import random
import sys
import tempfile
import time

# numpy, which pyarrow loads, would otherwise start an OpenBLAS pool spinning beside the runs.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import pyarrow as pa  # noqa: E402
import pyarrow.ipc  # noqa: E402

import vetchdb  # noqa: E402

CITIES = ["Berlin", "Paris", "Rome", "Madrid", "Oslo", "Vienna", "Lisbon", "Prague"]


def best_of(runs, fn):
    wall = cpu = float("inf")
    out = None
    for _ in range(runs):
        w0, c0 = time.perf_counter(), time.process_time()
        out = fn()
        wall = min(wall, time.perf_counter() - w0)
        cpu = min(cpu, time.process_time() - c0)
    return wall, cpu, out


def load(graph, n, seed=7):
    rng = random.Random(seed)
    with graph.bulk_loader(100_000) as loader:
        ids = [loader.add_node("Person", {"name": f"p{i}", "age": rng.randint(18, 80),
                                          "city": rng.choice(CITIES), "score": rng.random()})
               for i in range(n)]
        for i in range(n):
            loader.add_edge(ids[i], ids[rng.randrange(n)], "KNOWS")


def peer(stream):
    table = pa.ipc.open_stream(stream).read_all()
    values = table.to_pydict()
    schema = table.schema

    def build_and_write():
        t = pa.Table.from_pydict(values, schema=schema)
        sink = pa.BufferOutputStream()
        with pa.ipc.new_stream(sink, schema) as writer:
            writer.write_table(t)
        return sink.getvalue()

    return build_and_write


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    pa.set_cpu_count(os.cpu_count())
    with tempfile.TemporaryDirectory() as root:
        graph = vetchdb.Graph.open(os.path.join(root, "db"))
        start = time.perf_counter()
        load(graph, n)
        print(f"{n} nodes and {n} edges loaded in {time.perf_counter() - start:.1f} s")
        rows = [
            ("to_arrow()", lambda: graph.to_arrow()),
            ("to_arrow('Person')", lambda: graph.to_arrow("Person")),
            ("edges_to_arrow()", lambda: graph.edges_to_arrow()),
        ]
        print(f"{'export':22} {'vetchdb wall/cpu ms':>22} {'pyarrow wall/cpu ms':>22} {'ratio (wall)':>12}")
        for name, ours in rows:
            wall, cpu, stream = best_of(3, ours)
            p_wall, p_cpu, p_stream = best_of(3, peer(stream))
            assert pa.ipc.open_stream(stream).read_all().equals(pa.ipc.open_stream(p_stream).read_all())
            print(f"{name:22} {wall * 1e3:10.0f} /{cpu * 1e3:9.0f}  {p_wall * 1e3:10.0f} /{p_cpu * 1e3:9.0f}"
                  f"  {wall / p_wall:10.2f}x")
        graph.close()


if __name__ == "__main__":
    main()
