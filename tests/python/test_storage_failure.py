"""A commit that fails while the storage engine applies it, because the disk takes no more.

The child caps the size of any file it writes (RLIMIT_FSIZE): the engine's data file reaches the
cap while a large transaction is being applied, as it reaches the end of a full volume, and the
commit fails with the engine's IO error. Readers must see exactly the acknowledged commits, at
once and after a reopen.
"""
import json
import textwrap

import vetchdb


def test_a_commit_failing_on_a_full_disk_is_never_visible(db_dir, python_child):
    # Commits of 1,000 nodes: the cap is met part way through applying one of them (an
    # engine's undo that could not be written left hundreds of its nodes visible).
    out = python_child(textwrap.dedent(f"""
        import json, resource, signal, vetchdb
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (2_000_000, 2_000_000))
        g = vetchdb.Graph.open({db_dir!r})
        acked = 0
        error = None
        while error is None and acked < 100_000:
            tx = g.begin_transaction()
            for j in range(1000):
                tx.add_node("N", {{"k": acked + j, "pad": "p" * 200}})
            try:
                tx.commit()
                acked += 1000
            except Exception as e:
                error = str(e)
        keys = [row["n.k"] for row in g.execute_vtql("FIND n.k FROM (n:N)")]
        seen = {{
            "acked": acked,
            "error": error,
            "count": g.execute_vtql("FIND count(n) AS c FROM (n:N)")[0]["c"],
            "scan": len(keys),
            "failed_keys": len([k for k in keys if k >= acked]),
            "filtered": len(list(g.execute_vtql(f"FIND n.k FROM (n:N) WHERE n.k >= {{acked}}"))),
            "node_count": g.node_count(),
        }}
        try:
            g.execute_vtql("ADD (n:N {{k: -1}})")
            seen["later_write"] = "ok"
        except Exception as e:
            seen["later_write"] = str(e)
        print(json.dumps(seen))
    """))
    seen = json.loads(out.stdout.strip().splitlines()[-1])
    assert seen["error"] is not None and seen["error"].startswith("Storage error: IO error"), seen
    assert "File too large" in seen["error"], seen
    assert seen["acked"] > 0, seen
    expected = {"count": seen["acked"], "scan": seen["acked"], "failed_keys": 0, "filtered": 0,
                "node_count": seen["acked"]}
    assert {k: seen[k] for k in expected} == expected, seen
    assert "reopen the database" in seen["later_write"], seen

    g = vetchdb.Graph.open(db_dir)
    try:
        assert g.execute_vtql("FIND count(n) AS c FROM (n:N)")[0]["c"] == seen["acked"]
        assert len(list(g.execute_vtql(f"FIND n.k FROM (n:N) WHERE n.k >= {seen['acked']}"))) == 0
    finally:
        g.close()
