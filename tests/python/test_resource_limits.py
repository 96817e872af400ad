"""Resource limits met inside the module: each must be an exception that leaves the process able
to go on, never a dead interpreter, and what was acknowledged before it must be read back after
a reopen.

Each case runs in a child interpreter that lowers one of its own limits (address space, threads,
descriptors) part way through and prints a JSON summary; the test reopens the database here and
checks it against that summary.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap

import pytest

import vetchdb

PRELUDE = textwrap.dedent("""
    import json, os, resource, sys, vetchdb
    db = sys.argv[1]

    def attempt(f):
        try:
            return f(), None
        except Exception as e:
            return None, f"{type(e).__name__}: {e}"

    def tasks():
        return len(os.listdir("/proc/self/task"))

    def descriptors():
        return len(os.listdir("/proc/self/fd"))

    def vm_size():
        with open("/proc/self/status") as status:
            line = next(l for l in status if l.startswith("VmSize"))
        return int(line.split()[1]) * 1024

    def count(g, label):
        return g.execute_vtql(f"FIND count(n) AS c FROM (n:{label})")[0]["c"]
""")

# A large commit applied with a little more address space than the process holds: staging it
# or applying it in the engine runs out of memory. The commit must fail, and stay failed after
# a reopen (the log held it; a lost Abort record let the next open apply it), with the commit
# before it intact.
LARGE_COMMIT = """
    os.sched_setaffinity(0, {{0}})
    g = vetchdb.Graph.open(db)
    tx = g.begin_transaction()
    for k in range(20_000):
        tx.add_node("N", {{"k": k, "pad": "p" * 100}})
    tx.commit()
    acked = 20_000
    tx = g.begin_transaction()
    for k in range(300_000):
        tx.add_node("N", {{"k": acked + k, "pad": "p" * 100}})
    resource.setrlimit(resource.RLIMIT_AS, (vm_size() + {headroom}, resource.RLIM_INFINITY))
    _, error = attempt(tx.commit)
    if error is None:
        acked += 300_000  # memory ran out only after the write landed: it is reported done
    tx = None
    attempt(g.close)
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    print(json.dumps({{"error": error, "nodes": {{"N": acked}}}}))
"""

# The vector index is built on a pool of threads; here the OS refuses all but a few of them
# (the per-user process limit of an unprivileged user). The build must finish on the threads
# it got.
VECTOR_INDEX_THREADS_REFUSED = """
    import random
    g = vetchdb.Graph.open(db)
    loader = g.bulk_loader(1000)
    ids = [loader.add_node("V", {{"k": k}}) for k in range(3000)]
    loader.finish()
    rnd = random.Random(3)
    for node in ids:
        g.add_node_embedding(node, [rnd.random() for _ in range(16)], "m")
    os.setgid(65534)
    os.setuid(65534)
    limit = tasks() + {extra}
    resource.setrlimit(resource.RLIMIT_NPROC, (limit, resource.getrlimit(resource.RLIMIT_NPROC)[1]))
    found, error = attempt(lambda: g.knn_nodes([0.5] * 16, 5, "m"))
    print(json.dumps({{"error": error, "found": None if found is None else len(found), "nodes": {{"V": 3000}}}}))
    g.close()
"""

# No descriptor left for a full-text index's files: the index is refused, the graph goes on, and
# the next open lists no such index ("indexes": what the reopen must list).
FULLTEXT_WITHOUT_DESCRIPTORS = """
    g = vetchdb.Graph.open(db)
    g.execute_vtql("ADD (n:Doc {{k: 0, t: 'first'}})")
    resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors() + {extra}, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    _, error = attempt(lambda: g.create_index("Doc", "t", "fulltext"))
    g.execute_vtql("ADD (n:Doc {{k: 1, t: 'second'}})")
    g.close()
    print(json.dumps({{"error": error, "nodes": {{"Doc": 2}}, "indexes": []}}))
"""

# No descriptor left to open with: the open fails, and succeeds in the same process once one
# is free again.
OPEN_WITHOUT_DESCRIPTORS = """
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors(), hard))
    _, error = attempt(lambda: vetchdb.Graph.open(db))
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    g = vetchdb.Graph.open(db)
    g.execute_vtql("ADD (n:N {{k: 1}})")
    g.close()
    print(json.dumps({{"error": error, "nodes": {{"N": 1}}}}))
"""

# A bulk loader asked for a batch of 2**64-1 entries buffers what it is given, no more.
HUGE_BATCH_SIZE = """
    g = vetchdb.Graph.open(db)
    loader = g.bulk_loader(2**64 - 1)
    for k in range(1000):
        loader.add_node("N", {{"k": k}})
    _, error = attempt(loader.finish)
    rows, limit_error = attempt(lambda: len(list(g.execute_vtql("FIND n.k FROM (n:N) LIMIT 1000000000000000000"))))
    g.close()
    print(json.dumps({{"error": error or limit_error, "rows": rows, "nodes": {{"N": 1000}}}}))
"""

# An address-space cap leaves a sanitizer no room for its shadow memory.
NO_ROOM_FOR_A_SANITIZER = (pytest.mark.not_under_address_sanitizer("an address-space cap"),
                           pytest.mark.not_under_thread_sanitizer("an address-space cap"))

CASES = [
    pytest.param(LARGE_COMMIT.format(headroom=50_000_000), "out of memory", {}, False,
                 marks=NO_ROOM_FOR_A_SANITIZER, id="commit-staged-out-of-memory"),
    # With a little more room, threads start while the commit runs and meet the cap first.
    *[pytest.param(LARGE_COMMIT.format(headroom=headroom), "out of memory", {}, False,
                   marks=NO_ROOM_FOR_A_SANITIZER, id=f"commit-staged-out-of-memory-{headroom // 1_000_000}M")
      for headroom in (100_000_000, 150_000_000)],
    # Memory may run out while the commit is applied or only after it landed (then it stands).
    pytest.param(LARGE_COMMIT.format(headroom=1_000_000_000), ("out of memory", None), {}, False,
                 marks=NO_ROOM_FOR_A_SANITIZER, id="commit-applied-out-of-memory"),
    pytest.param(VECTOR_INDEX_THREADS_REFUSED.format(extra=2), None, {"found": 5}, True,
                 id="vector-index-threads-refused"),
    pytest.param(FULLTEXT_WITHOUT_DESCRIPTORS.format(extra=0), "Too many open files", {}, False,
                 id="fulltext-index-without-descriptors"),
    pytest.param(OPEN_WITHOUT_DESCRIPTORS.format(), "Too many open files", {}, False, id="open-without-descriptors"),
    pytest.param(HUGE_BATCH_SIZE.format(), None, {"rows": 1000}, False, id="batch-size-2**64-1"),
]


@pytest.fixture
def shared_dir():
    """A database directory that an unprivileged user may write to as well."""
    top = tempfile.mkdtemp(prefix="vetch-limits-")
    os.chmod(top, 0o777)
    yield os.path.join(top, "db")
    shutil.rmtree(top, ignore_errors=True)


@pytest.mark.not_under_address_sanitizer("the sanitizer reserves far more address space than a limit leaves")
@pytest.mark.parametrize("body, error_text, expected, needs_root", CASES)
def test_a_resource_limit_gives_an_error_and_keeps_what_was_acknowledged(
        shared_dir, body, error_text, expected, needs_root):
    if needs_root and os.geteuid() != 0:
        pytest.skip("the per-user process limit binds only an unprivileged user, which needs root to become")
    code = PRELUDE + textwrap.dedent(body)
    child = subprocess.run([sys.executable, "-c", code, shared_dir], capture_output=True, text=True,
                           timeout=300)
    assert child.returncode == 0, f"child ended with {child.returncode}:\n{child.stdout}\n{child.stderr}"
    seen = json.loads(child.stdout.strip().splitlines()[-1])

    g = vetchdb.Graph.open(shared_dir)
    try:
        for label, acknowledged in seen["nodes"].items():
            assert g.execute_vtql(f"FIND count(n) AS c FROM (n:{label})")[0]["c"] == acknowledged, seen
        if "indexes" in seen:
            assert g.list_indexes() == seen["indexes"]
    finally:
        g.close()

    # The error texts the case accepts; None stands for success.
    accepted = error_text if isinstance(error_text, tuple) else (error_text,)
    assert any(seen["error"] is None if text is None else seen["error"] is not None and text in seen["error"]
               for text in accepted), seen
    for key, value in expected.items():
        assert seen[key] == value, seen
