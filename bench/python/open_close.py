"""Opening and closing a database from Python, beside Kùzu (pip package `kuzu`) in the same run.

Measures, per second: open + close of an empty directory (a fresh directory each time, then
reopening one existing directory) and an in-memory database + close. Kùzu's figure is
`kuzu.Database(path)` + `kuzu.Connection(db)` and their release. Run through bench/python/run.sh,
which installs vetchdb and Kùzu into bench/.venv.
"""
import argparse
import gc
import os
import tempfile
import time

import vetchdb

try:
    import kuzu
except ImportError:  # the peer is optional when run by hand
    kuzu = None


def rate(fn, seconds):
    """Calls fn(i) for about `seconds` and returns calls per second."""
    start = time.perf_counter()
    n = 0
    while time.perf_counter() - start < seconds:
        fn(n)
        n += 1
    return n / (time.perf_counter() - start)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=3.0)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as root:
        rows = []

        def vetch_fresh(i):
            vetchdb.Graph.open(os.path.join(root, f"v{i}")).close()

        existing = os.path.join(root, "vetch-existing")
        vetchdb.Graph.open(existing).close()

        def vetch_reopen(i):
            vetchdb.Graph.open(existing).close()

        def vetch_memory(i):
            vetchdb.Graph.in_memory().close()

        row = {"case": "open+close, new directory", "vetchdb": rate(vetch_fresh, args.seconds)}
        rows.append(row)
        rows.append({"case": "open+close, existing directory", "vetchdb": rate(vetch_reopen, args.seconds)})
        rows.append({"case": "in-memory + close", "vetchdb": rate(vetch_memory, args.seconds)})

        if kuzu is not None:
            def kuzu_open(path):
                db = kuzu.Database(path)
                conn = kuzu.Connection(db)
                del conn
                del db
                gc.collect()

            kuzu_existing = os.path.join(root, "kuzu-existing")
            kuzu_open(kuzu_existing)
            rows[0]["kuzu"] = rate(lambda i: kuzu_open(os.path.join(root, f"k{i}")), args.seconds)
            rows[1]["kuzu"] = rate(lambda i: kuzu_open(kuzu_existing), args.seconds)
            rows[2]["kuzu"] = rate(lambda i: kuzu_open(":memory:"), args.seconds)

    print(f"{'case':34} {'vetchdb/s':>10} {'kuzu/s':>10} {'ratio':>7}")
    for row in rows:
        peer = row.get("kuzu")
        ratio = f"{row['vetchdb'] / peer:7.2f}" if peer else "      -"
        peer_text = f"{peer:10.1f}" if peer else "         -"
        print(f"{row['case']:34} {row['vetchdb']:10.1f} {peer_text} {ratio}")


if __name__ == "__main__":
    main()
