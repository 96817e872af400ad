#!/bin/sh
# Builds storage-graph-bench, installs Kùzu (setup.sh) and runs both on the same generated graph.
# Extra arguments go to bench.py (e.g. --nodes 10000 --edges 50000).
set -e
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="$root/build-bench-storage"
"$here/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVETCH_BUILD_TESTS=OFF \
  -DVETCH_BUILD_PYTHON=OFF -DVETCH_BUILD_BENCH=ON \
  -DVETCH_COMPONENTS="kiln;src/runtime;src/types;src/storage/kv;src/storage;bench" >/dev/null
cmake --build "$build" --target storage-graph-bench -j3
"$root/bench/.venv/bin/python" "$here/bench.py" --binary "$build/bench/storage/storage-graph-bench" "$@"
