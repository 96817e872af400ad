#!/bin/sh
# Builds fst-regex-bench, installs the peer (setup.sh) and runs the benchmark.
# Arguments go to the benchmark: [number of terms] (default 1000000).
set -e
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="$root/build-bench-fst-regex"
"$here/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVETCH_BUILD_TESTS=OFF \
  -DVETCH_BUILD_PYTHON=OFF -DVETCH_BUILD_BENCH=ON -DVETCH_COMPONENTS="wendex;bench" >/dev/null
cmake --build "$build" --target fst-regex-bench -j8
"$build/bench/fst_regex/fst-regex-bench" "$@"
