"""Quantified path expansion at depth 3, 4 and 5 beside Kùzu's variable-length match.

The same seeded KNOWS forest as compare_kuzu.py (vetchdb loads it through vtql-run, Kùzu with
COPY). Each depth runs FIND a.name, b.name FROM (a:Person)-[:KNOWS]->{1,d}(b) in its own vtql-run
process (time and peak RSS of that process) and MATCH (a)-[:KNOWS*1..d]->(b) in Kùzu (time and the
growth of this process's peak RSS); the row multisets must be equal. Exits 1 on a difference.

    bench/.venv/bin/python bench/executor/paths_kuzu.py --vtql-run BUILD/src/query/vtql/executor/vtql-run \
        [--nodes 20000] [--seed 7]
"""
import argparse
import collections
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare_kuzu import generate, kuzu_rows, load_kuzu, load_vetchdb  # noqa: E402


def timed_vtql(binary, db, statement):
    """One statement in its own process: (answer, wall ms, peak RSS MiB of that process)."""
    start = time.perf_counter()
    proc = subprocess.Popen([binary, "--db", db, "--timing"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)
    proc.stdin.write(statement + "\n")
    proc.stdin.close()
    out = proc.stdout.read()
    _, _, usage = os.wait4(proc.pid, 0)  # reaped here, so the usage is this child's alone
    proc.returncode = 0
    wall = (time.perf_counter() - start) * 1000
    return json.loads(out.splitlines()[0]), wall, usage.ru_maxrss / 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--vtql-run", required=True)
    parser.add_argument("--nodes", type=int, default=20000)
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args()
    people, chains, edges = generate(args.seed, args.nodes)
    with tempfile.TemporaryDirectory() as root:
        db = os.path.join(root, "vetch")
        load_vetchdb(args.vtql_run, db, people, chains)
        kdb, conn = load_kuzu(root, people, edges)

        print(f"{args.nodes} nodes, {len(edges)} KNOWS edges, seed {args.seed}")
        differences = 0
        for depth in (3, 4, 5):
            statement = f"FIND a.name, b.name FROM (a:Person)-[:KNOWS]->{{1,{depth}}}(b:Person)"
            answer, ours_ms, ours_mib = timed_vtql(args.vtql_run, db, statement)
            if "error" in answer:
                print(f"depth {depth}: vetchdb error {answer['error']}")
                differences += 1
                continue
            ours = collections.Counter((row.get("a.name"), row.get("b.name")) for row in answer["rows"])
            before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
            theirs, kuzu_ms = kuzu_rows(conn, f"MATCH (a:Person)-[:KNOWS*1..{depth}]->(b:Person) RETURN a.name, b.name")
            kuzu_growth = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024 - before
            same = ours == theirs
            differences += not same
            print(f"depth {depth}: {sum(ours.values())} rows, {'same' if same else 'DIFFERENT'}; "
                  f"vetchdb {ours_ms:.0f} ms wall ({answer.get('ms', 0):.0f} ms query), peak RSS {ours_mib:.0f} MiB; "
                  f"kuzu {kuzu_ms:.0f} ms, peak RSS growth {kuzu_growth:.0f} MiB; "
                  f"ratio {answer.get('ms', 0) / max(kuzu_ms, 0.001):.1f}x")
    sys.exit(1 if differences else 0)


if __name__ == "__main__":
    main()
