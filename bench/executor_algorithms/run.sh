#!/bin/sh
# Builds executor-algorithms-bench, installs igraph (setup.sh) and runs the benchmark: FIND
# queries with pagerank(n) and community(n) over 100,000 nodes and 1,000,000 edges beside the
# bare routines and igraph on the same edge list.
# Usage: bench/executor_algorithms/run.sh [--sizes 100000:1000000] [--repeats 3];
# VETCH_BUILD_DIR picks the build directory.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${VETCH_BUILD_DIR:-$root/build-bench-executor-algorithms}
"$here/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DVETCH_BUILD_BENCH=ON -DVETCH_BUILD_TESTS=OFF \
  -DVETCH_BUILD_PYTHON=OFF \
  -DVETCH_COMPONENTS="yardage;tangle;kiln;wendex;src/runtime;src/types;src/storage/kv;src/storage;src/algorithms;src/query;src/planner;src/schema;src/lock_manager;src/wal;src/transaction;src/graph;src/index;src/embeddings;src/rdf_owl;src/query/vtql/executor;bench" \
  >/dev/null
cmake --build "$build" -j3 --target executor-algorithms-bench >/dev/null
"$root/bench/.venv/bin/python" "$here/bench.py" --binary "$build/bench/executor_algorithms/executor-algorithms-bench" "$@"
