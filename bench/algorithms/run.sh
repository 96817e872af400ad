#!/bin/sh
# Builds algorithms-bench, installs the peers (setup.sh) and runs the benchmark.
# Extra arguments go to bench.py (e.g. --sizes 10000:50000).
set -e
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="$root/build-bench-algorithms"
"$here/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVETCH_BUILD_TESTS=OFF \
  -DVETCH_BUILD_PYTHON=OFF -DVETCH_BUILD_BENCH=ON -DVETCH_COMPONENTS="src/runtime;src/algorithms;bench" >/dev/null
cmake --build "$build" --target algorithms-bench -j8
"$root/bench/.venv/bin/python" "$here/bench.py" --binary "$build/bench/algorithms/algorithms-bench" "$@"
