#!/bin/sh
# Builds export-bench and runs it beside pyarrow on the same table: an Arrow IPC stream of N
# nodes and a CSV export of N rows, MB/s and time ratios.
# Usage: bench/export/run.sh [N (default 1000000)]; VETCH_BUILD_DIR picks the build directory.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${VETCH_BUILD_DIR:-$root/build-bench-export}
"$root/bench/export/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DVETCH_BUILD_BENCH=ON -DVETCH_BUILD_TESTS=OFF \
  -DVETCH_BUILD_PYTHON=OFF \
  -DVETCH_COMPONENTS="kiln;wendex;src/runtime;src/types;src/storage/kv;src/storage;src/algorithms;src/query;src/planner;src/schema;src/lock_manager;src/wal;src/transaction;src/graph;src/index;src/rdf_owl;src/query/vtql/executor;src/arrow_export;bench" \
  >/dev/null
cmake --build "$build" -j3 --target export-bench >/dev/null
python3 "$root/bench/export/compare.py" "$build/bench/export/export-bench" "${1:-1000000}"
