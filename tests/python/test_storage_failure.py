"""A commit that fails while the storage engine applies it, because the disk takes no more.

The child caps the size of any file it writes (RLIMIT_FSIZE): the engine's data file reaches the
cap while a large transaction is being applied, as it reaches the end of a full volume, and the
commit fails with the engine's IO error. Readers must see exactly the acknowledged commits, at
once and after a reopen. The database so left must open again once a little room is freed, and an
open must not multiply the size of its data file.
"""
import json
import os
import textwrap
import time

import pytest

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


def fill_until_full(db_dir, python_child, cap):
    """Commits 1,000-node transactions in a child until the data file meets `cap`; returns the
    number of acknowledged nodes. The engine loses the tail it had not written, acknowledged
    commits included: the next open redoes them from the graph's log."""
    out = python_child(textwrap.dedent(f"""
        import resource, signal, vetchdb
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, ({cap}, {cap}))
        g = vetchdb.Graph.open({db_dir!r})
        acked = 0
        while acked < 100_000:
            tx = g.begin_transaction()
            for j in range(1000):
                tx.add_node("N", {{"k": acked + j, "pad": "p" * 200}})
            try:
                tx.commit()
            except Exception:
                break
            acked += 1000
        print(acked)
    """))
    acked = int(out.stdout.strip().splitlines()[-1])
    assert acked > 0
    return acked


def data_file_size(db_dir):
    return os.path.getsize(os.path.join(db_dir, "db"))


# The redo of the lost commits used to take one engine unit per node, tens of kilobytes each,
# and an open with 2.4 MB of room (more than the whole file) still failed. With 150 KB the redo
# fits, but moving pages out of the segments it left half empty did not, and close() failed
# with "File too large".
@pytest.mark.parametrize("extra_room", [150_000, 600_000])
def test_a_database_left_by_a_full_disk_opens_and_closes_once_a_little_room_is_freed(
        db_dir, python_child, extra_room):
    acked = fill_until_full(db_dir, python_child, 2_000_000)
    room = data_file_size(db_dir) + extra_room
    out = python_child(textwrap.dedent(f"""
        import json, resource, signal, vetchdb
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, ({room}, {room}))
        seen = {{}}
        try:
            g = vetchdb.Graph.open({db_dir!r})
            seen["count"] = g.execute_vtql("FIND count(n) AS c FROM (n:N)")[0]["c"]
            g.close()
            seen["closed"] = True
        except Exception as e:
            seen["error"] = str(e)
        print(json.dumps(seen))
    """))
    seen = json.loads(out.stdout.strip().splitlines()[-1])
    assert seen == {"count": acked, "closed": True}

    g = vetchdb.Graph.open(db_dir)
    try:
        assert g.execute_vtql("FIND count(n) AS c FROM (n:N)")[0]["c"] == acked
    finally:
        g.close()


def test_an_idle_open_does_not_multiply_the_data_file(db_dir, python_child):
    # It used to grow a 2 MB file to 13-31 MB: one engine unit per redone node, and whole
    # segments zeroed past the end of the file.
    acked = fill_until_full(db_dir, python_child, 2_000_000)
    before = data_file_size(db_dir)
    g = vetchdb.Graph.open(db_dir)
    try:
        time.sleep(0.5)
        assert g.node_count() == acked
    finally:
        g.close()
    # 1.03-1.16x here; once, on a machine loaded fifty-fold, the engine's compaction running
    # beside the redo left 2.05x.
    assert data_file_size(db_dir) < 2.5 * before
