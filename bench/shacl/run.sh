#!/bin/sh
# Builds shacl-bench, installs the peer (setup.sh) and runs the benchmark.
# Extra arguments go to bench.py (e.g. --people 20000).
set -e
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="$root/build-bench-shacl"
"$here/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVETCH_BUILD_TESTS=OFF \
  -DVETCH_BUILD_PYTHON=OFF -DVETCH_BUILD_BENCH=ON \
  -DVETCH_COMPONENTS="kiln;wendex;src/runtime;src/types;src/storage/kv;src/storage;src/schema;src/lock_manager;src/wal;src/transaction;src/graph;src/index;src/rdf_owl;src/shacl;bench" >/dev/null
cmake --build "$build" --target shacl-bench -j3
"$root/bench/.venv/bin/python" "$here/bench.py" --binary "$build/bench/shacl/shacl-bench" "$@"
