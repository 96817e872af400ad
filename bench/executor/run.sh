#!/bin/sh
# Builds vtql-run, installs Kùzu (setup.sh) and compares one-hop pattern rows and GROUP BY
# counts with Kùzu on one seeded graph (compare_kuzu.py); exits 1 when any row multiset differs.
# Usage: bench/executor/run.sh [--nodes 2000] [--seed 7]; VETCH_BUILD_DIR picks the build directory.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${VETCH_BUILD_DIR:-$root/build-bench-executor}
"$here/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DVETCH_BUILD_TESTS=ON -DVETCH_BUILD_PYTHON=OFF \
  -DVETCH_COMPONENTS="yardage;tangle;kiln;wendex;src/runtime;src/types;src/storage/kv;src/storage;src/algorithms;src/query;src/planner;src/schema;src/lock_manager;src/wal;src/transaction;src/graph;src/index;src/embeddings;src/rdf_owl;src/query/vtql/executor" \
  >/dev/null
cmake --build "$build" -j3 --target vtql-run >/dev/null
"$root/bench/.venv/bin/python" "$here/compare_kuzu.py" --vtql-run "$build/src/query/vtql/executor/vtql-run" "$@"
