#!/bin/sh
# Builds and runs vtql-bench (FIND on the scan road over 100,000 nodes). No peer to install:
# the Kùzu comparison comes with the pattern and aggregation roads.
# Usage: bench/vtql/run.sh [nodes] [repeat]; VETCH_BUILD_DIR picks the build directory.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${VETCH_BUILD_DIR:-$root/build-bench-vtql}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DVETCH_BUILD_BENCH=ON -DVETCH_BUILD_TESTS=OFF \
  -DVETCH_BUILD_PYTHON=OFF \
  -DVETCH_COMPONENTS="kiln;src/runtime;src/types;src/storage/kv;src/storage;src/query;src/schema;src/lock_manager;src/wal;src/transaction;src/graph;src/index;src/rdf_owl;src/query/vtql/executor;bench" \
  >/dev/null
cmake --build "$build" -j3 --target vtql-bench >/dev/null
"$build/bench/vtql/vtql-bench" "$@"
