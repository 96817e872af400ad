"""FIND beside Cypher on one generated Person graph: median of 5 runs each and the ratio.

A seeded generator writes people.csv (id, name, age, city) and knows.csv (source, target, w)
with `--edges-per-node` random KNOWS edges per node; executor-bench loads them into vetchdb and
times the VTQL texts, Kùzu loads them with COPY and runs the Cypher texts. Ratio = vetchdb ÷ Kùzu
(wall time), and each side's processor time (every thread of its process) beside it. Both sides
get the same threads (`--threads`: Kùzu's max_num_threads, and the processors vetchdb's process
may run on).

Every row's result is checked as a multiset against Kùzu's: equal where the query fixes its
rows; where a LIMIT picks among ties, the rows must be a sub-multiset of the query's rows
without the LIMIT (and, under an ORDER BY, carry the same keys as Kùzu's). `--save-results`
writes vetchdb's row multisets per size and row to a JSON file, `--check-results` compares a run
with such a file (the same result before and after a change; not the rows a LIMIT picks among
ties, which follow the ids the loader draws anew every run); any difference exits 1.
"""
import argparse
import collections
import contextlib
import csv
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare_kuzu import copy_kuzu, kuzu_rows  # noqa: E402

CITIES = ["Oslo", "Rome", "Lima", "Pune", "Kyiv", "Baku", "Cork", "Graz"]

# (title, VTQL, Cypher); "CREATE INDEX" lines are set-up for the queries after them.
# LIMITED: for a row whose LIMIT picks among ties, the Cypher text of every row it may pick
# from, and the columns that must be the same as Kùzu's (the ORDER BY keys).
QUERIES = [
    ("lookup, no index", "FIND n.age FROM (n:Person) WHERE n.name = 'p777'",
     "MATCH (n:Person) WHERE n.name = 'p777' RETURN n.age"),
    ("age > 50 LIMIT 10", "FIND n.name FROM (n:Person) WHERE n.age > 50 LIMIT 10",
     "MATCH (n:Person) WHERE n.age > 50 RETURN n.name LIMIT 10"),
    ("ORDER BY age DESC LIMIT 10", "FIND n.name, n.age FROM (n:Person) ORDER BY n.age DESC LIMIT 10",
     "MATCH (n:Person) RETURN n.name, n.age ORDER BY n.age DESC LIMIT 10"),
    ("one hop from one node", "FIND b.name FROM (a:Person {name: 'p777'})-[:KNOWS]->(b)",
     "MATCH (a:Person {name: 'p777'})-[:KNOWS]->(b) RETURN b.name"),
    ("count of filtered one-hop matches", "FIND count(r) FROM (a:Person)-[r:KNOWS]->(b) WHERE r.w > 50",
     "MATCH (a:Person)-[r:KNOWS]->(b) WHERE r.w > 50 RETURN count(r)"),
    ("count, edge and neighbour filtered", "FIND count(r) FROM (a:Person)-[r:KNOWS]->(b) WHERE r.w > 50 AND b.age > 30",
     "MATCH (a:Person)-[r:KNOWS]->(b) WHERE r.w > 50 AND b.age > 30 RETURN count(r)"),
    ("count by city", "FIND n.city, count(n) FROM (n:Person) GROUP BY n.city",
     "MATCH (n:Person) RETURN n.city, count(n)"),
    ("KNOWS per source city", "FIND a.city, count(r) FROM (a:Person)-[r:KNOWS]->(b) GROUP BY a.city",
     "MATCH (a:Person)-[r:KNOWS]->(b) RETURN a.city, count(r)"),
    (None, "CREATE INDEX ON Person(name) TYPE hash", None),
    ("lookup, index (Kùzu: primary key)", "FIND n.age FROM (n:Person) WHERE n.name = 'p777'",
     "MATCH (n:Person {id: 777}) RETURN n.age"),
]
LIMITED = {
    "age > 50 LIMIT 10": ("MATCH (n:Person) WHERE n.age > 50 RETURN n.name", []),
    "ORDER BY age DESC LIMIT 10": ("MATCH (n:Person) RETURN n.name, n.age", [1]),
}


def generate(root, nodes, per_node, seed):
    rng = random.Random(seed)
    with open(os.path.join(root, "people.csv"), "w", newline="") as f:
        w = csv.writer(f)
        for i in range(nodes):
            w.writerow((i, f"p{i}", rng.randint(18, 80), rng.choice(CITIES)))
    with open(os.path.join(root, "knows.csv"), "w", newline="") as f:
        w = csv.writer(f)
        for i in range(nodes):
            for _ in range(per_node):
                w.writerow((i, rng.randrange(nodes), rng.randint(1, 100)))


def kuzu_times(root, repeat, threads, buffer_pool_bytes=0):
    """Per titled query: (median wall ms, median processor ms, row multiset, rows it may pick from).
    `buffer_pool_bytes`: Kùzu's buffer pool (0: its default)."""
    db, conn = copy_kuzu(root, threads, buffer_pool_bytes, f"kuzu-{buffer_pool_bytes}")
    out = []
    for title, _, cypher in QUERIES:
        if title is None:
            continue
        times, cpu, rows = [], [], None
        for _ in range(repeat):
            cpu_start = time.process_time()
            got, ms = kuzu_rows(conn, cypher)
            times.append(ms)
            cpu.append((time.process_time() - cpu_start) * 1000)
            rows = rows or got
        pool = kuzu_rows(conn, LIMITED[title][0])[0] if title in LIMITED else None
        out.append((statistics.median(times), statistics.median(cpu), rows, pool))
    return out


def multiset(answer):
    """The rows of one executor-bench JSON result line as a multiset of tuples in column order,
    without the node ids a grouped node query adds (none of the texts asks for an id, and the
    loader draws new ids every run)."""
    columns = [c for c in answer["columns"] if not c.endswith(".id")]
    return collections.Counter(tuple(row.get(c) for c in columns) for row in answer["rows"])


def check(title, ours, theirs, pool):
    """What is wrong with vetchdb's rows beside Kùzu's, or None."""
    if pool is None:
        if ours == theirs:
            return None
        return f"only vetchdb {list((ours - theirs).items())[:3]}, only kuzu {list((theirs - ours).items())[:3]}"
    if sum(ours.values()) != sum(theirs.values()):
        return f"{sum(ours.values())} rows, kuzu {sum(theirs.values())}"
    if ours - pool:
        return f"rows the query cannot give: {list((ours - pool).items())[:3]}"
    keys = LIMITED[title][1]
    def keyed(rows):
        return collections.Counter(tuple(row[k] for k in keys) for row in rows.elements())
    if keys and keyed(ours) != keyed(theirs):
        return f"ORDER BY keys {sorted(keyed(ours))} against kuzu {sorted(keyed(theirs))}"
    return None


def canonical(rows):
    """A row multiset as JSON-comparable sorted [row, count] pairs."""
    return sorted(([list(row), n] for row, n in rows.items()), key=lambda item: json.dumps(item))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--sizes", default="10000,100000")
    parser.add_argument("--slow", action="store_true",
                        help="also 1,000,000 nodes (10M edges: about 6 minutes and 6 GB here)")
    parser.add_argument("--edges-per-node", type=int, default=10)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--seed", type=int, default=3)
    parser.add_argument("--threads", type=int, default=min(8, len(os.sched_getaffinity(0))),
                        help="threads of each side (default: the processors allowed, at most 8)")
    parser.add_argument("--kuzu-pool-mib", type=int, default=0,
                        help="also run Kùzu with a buffer pool of this many MiB (vetchdb's Default profile "
                             "caches 1024) and print its times and ratio beside those of its default pool")
    parser.add_argument("--workdir", help="keep each size's CSV files and Kùzu databases in this directory and "
                        "reuse them in later runs (vetchdb loads anew every run)")
    parser.add_argument("--save-results", help="write vetchdb's row multisets to this JSON file")
    parser.add_argument("--check-results", help="compare vetchdb's row multisets with this JSON file")
    args = parser.parse_args()
    saved = {}
    expected = None
    if args.check_results:
        with open(args.check_results) as f:
            expected = json.load(f)
    failures = 0
    allowed = sorted(os.sched_getaffinity(0))
    cpus = set(allowed[:args.threads])
    sizes = [int(s) for s in args.sizes.split(",")]
    if args.slow and 1000000 not in sizes:
        sizes.append(1000000)
    for size in sizes:
        with contextlib.ExitStack() as stack:
            if args.workdir:
                root = os.path.join(args.workdir, f"{size}-{args.edges_per_node}-{args.seed}")
                if not os.path.exists(os.path.join(root, "done")):
                    os.makedirs(root, exist_ok=True)
                    generate(root, size, args.edges_per_node, args.seed)
                    open(os.path.join(root, "done"), "w").close()
            else:
                root = stack.enter_context(tempfile.TemporaryDirectory())
                generate(root, size, args.edges_per_node, args.seed)
            with open(os.path.join(root, "queries.txt"), "w") as f:
                f.write("\n".join(q[1] for q in QUERIES) + "\n")
            env = dict(os.environ, EXECUTOR_BENCH_ROWS="1", EXECUTOR_BENCH_CPU="process")
            proc = subprocess.run([args.binary, os.path.join(root, "people.csv"), os.path.join(root, "knows.csv"),
                                   os.path.join(root, "queries.txt"), str(args.repeat)],
                                  capture_output=True, text=True, check=True, env=env,
                                  preexec_fn=lambda: os.sched_setaffinity(0, cpus))
            ours = [line.split("\t") for line in proc.stdout.splitlines()]
            answers = [json.loads(line) for line in proc.stderr.splitlines() if line.startswith("{")]
            cpu = [float(line.split()[1]) for line in proc.stderr.splitlines() if line.startswith("cpu ")]
            theirs = kuzu_times(root, args.repeat, args.threads)
            pooled = (kuzu_times(root, args.repeat, args.threads, args.kuzu_pool_mib << 20) if args.kuzu_pool_mib
                      else [None] * len(theirs))
            print(f"{size} Person nodes, {size * args.edges_per_node} KNOWS edges, median of {args.repeat}, "
                  f"{args.threads} threads each; wall ms (processor ms)")
            titles = [q[0] for q in QUERIES if q[0] is not None]
            for title, (ms, rows, _), answer, our_cpu, (kms, kcpu, krows, pool), small in zip(
                    titles, ours, answers, cpu, theirs, pooled):
                mine = multiset(answer)
                wrong = check(title, mine, krows, pool)
                # A LIMIT that picks among ties picks by id, and the loader draws new ids every run.
                if expected is not None and title not in LIMITED:
                    before = expected.get(str(size), {}).get(title)
                    if before is not None and before != canonical(mine):
                        wrong = (wrong + "; " if wrong else "") + "differs from the saved result"
                saved.setdefault(str(size), {})[title] = canonical(mine)
                failures += wrong is not None
                print(f"  {title:36s} vetchdb {float(ms):9.2f} ({our_cpu:9.2f}) ms {int(rows):3d} rows"
                      f"  kuzu {kms:8.2f} ({kcpu:8.2f}) ms  ratio {float(ms) / kms:7.2f}x"
                      f"  {'same rows' if wrong is None else 'DIFFERENT: ' + wrong}")
                if small is not None:
                    pms, pcpu, prows, _ = small
                    same = prows == krows or title in LIMITED
                    failures += not same
                    print(f"  {'':36s} kuzu, {args.kuzu_pool_mib} MiB pool {pms:8.2f} ({pcpu:8.2f}) ms"
                          f"  ratio {float(ms) / pms:7.2f}x  {'same rows' if same else 'DIFFERENT from its default pool'}")
            sys.stdout.flush()
    if args.save_results:
        with open(args.save_results, "w") as f:
            json.dump(saved, f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
