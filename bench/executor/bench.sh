#!/bin/sh
# Builds executor-bench, installs Kùzu (setup.sh) and prints FIND beside Cypher at 10k and 100k
# Person nodes (10 KNOWS edges each), median of 5 runs, with the ratio; exits 1 when a row's
# result differs from Kùzu's.
# Usage: bench/executor/bench.sh [--sizes 10000,100000] [--slow] [--repeat 5] [--threads N]
#   [--save-results F] [--check-results F] [--kuzu-pool-mib 1024] [--workdir D]; --slow adds 1M
# nodes (10M edges); --kuzu-pool-mib also runs Kùzu with a buffer pool of that size (vetchdb's
# Default profile caches 1 GiB; Kùzu's default pool is most of the memory) and prints both;
# --workdir keeps the CSV files and Kùzu's databases for later runs. VETCH_BUILD_DIR picks the
# build directory.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${VETCH_BUILD_DIR:-$root/build-bench-executor}
"$here/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DVETCH_BUILD_BENCH=ON -DVETCH_BUILD_TESTS=ON -DVETCH_BUILD_PYTHON=OFF \
  -DVETCH_COMPONENTS="yardage;tangle;kiln;wendex;src/runtime;src/types;src/storage/kv;src/storage;src/algorithms;src/query;src/planner;src/schema;src/lock_manager;src/wal;src/transaction;src/graph;src/index;src/embeddings;src/rdf_owl;src/query/vtql/executor;bench" \
  >/dev/null
cmake --build "$build" -j3 --target executor-bench vtql-run >/dev/null
"$root/bench/.venv/bin/python" "$here/bench.py" --binary "$build/bench/executor/executor-bench" "$@"
