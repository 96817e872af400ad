"""Runs export-bench and pyarrow on the same table and prints MB/s and ratios.

Usage: compare.py EXPORT_BENCH N. The table is the one export-bench wrote as an Arrow stream
(id, label, age, city, name, score for N nodes); pyarrow reads it back and writes it as an IPC
stream and as CSV (quoting only where needed, like ours), best of three each.
"""
import io
import json
import subprocess
import sys
import tempfile
import time

import pyarrow as pa
import pyarrow.csv
import pyarrow.ipc


def best_of(runs, fn):
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    tool, n = sys.argv[1], int(sys.argv[2])
    with tempfile.TemporaryDirectory() as out:
        ours = json.loads(subprocess.check_output([tool, str(n), out]))
        with open(f"{out}/nodes.arrow", "rb") as f:
            table = pa.ipc.open_stream(f.read()).read_all()
    assert table.num_rows == n

    def ipc():
        sink = pa.BufferOutputStream()
        with pa.ipc.new_stream(sink, table.schema) as writer:
            writer.write_table(table)
        return sink.getvalue()

    rows = table.select(["name", "age", "city", "score"])

    def csv():
        buf = io.BytesIO()
        pa.csv.write_csv(rows, buf, pa.csv.WriteOptions(quoting_style="needed"))
        return buf

    ipc_s = best_of(3, ipc)
    csv_s = best_of(3, csv)
    ipc_bytes = len(ipc())
    csv_bytes = len(csv().getvalue())

    mb = 1e6
    ours_stream = ours["build_s"] + ours["write_s"]
    print(f"{n} nodes, Arrow IPC stream ({ours['stream_bytes'] / mb:.1f} MB ours, {ipc_bytes / mb:.1f} MB pyarrow):")
    print(f"  vetchdb nodes -> batch -> stream  {ours_stream:8.3f} s  {ours['stream_bytes'] / mb / ours_stream:8.1f} MB/s")
    print(f"  vetchdb batch -> stream only      {ours['write_s']:8.3f} s  {ours['stream_bytes'] / mb / ours['write_s']:8.1f} MB/s")
    print(f"  pyarrow table -> stream           {ipc_s:8.3f} s  {ipc_bytes / mb / ipc_s:8.1f} MB/s")
    print(f"  ratio (time, vetchdb whole / pyarrow): {ours_stream / ipc_s:.2f}x;"
          f" writer only: {ours['write_s'] / ipc_s:.2f}x")
    print(f"{n} rows, CSV ({ours['csv_bytes'] / mb:.1f} MB ours, {csv_bytes / mb:.1f} MB pyarrow):")
    print(f"  vetchdb EXPORT csv render         {ours['csv_s']:8.3f} s  {ours['csv_bytes'] / mb / ours['csv_s']:8.1f} MB/s")
    print(f"  pyarrow write_csv                 {csv_s:8.3f} s  {csv_bytes / mb / csv_s:8.1f} MB/s")
    print(f"  ratio (time, vetchdb / pyarrow): {ours['csv_s'] / csv_s:.2f}x")


if __name__ == "__main__":
    main()
