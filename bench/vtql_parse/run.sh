#!/bin/sh
# Builds vtql-parse-bench from this tree and, with a revision given, from that revision too
# (its sources exported to /tmp, the bench source taken from this tree since it uses only the
# parser's public entries), then runs them one after the other on the same statements.
# Usage: bench/vtql_parse/run.sh [REVISION] [ITERATIONS]
#   VETCH_BUILD_DIR picks this tree's build directory (default build-bench-vtql-parse).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${VETCH_BUILD_DIR:-$root/build-bench-vtql-parse}
revision=${1:-}
iterations=${2:-20000}

configure_and_build() {  # source dir, build dir
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DVETCH_BUILD_BENCH=ON -DVETCH_BUILD_TESTS=OFF \
    -DVETCH_BUILD_PYTHON=OFF -DVETCH_COMPONENTS="src/types;src/query;bench" >/dev/null
  cmake --build "$2" -j3 --target vtql-parse-bench >/dev/null
}

if [ -n "$revision" ]; then
  short=$(git -C "$root" rev-parse --short "$revision")
  old=/tmp/vtql-parse-bench-$short
  if [ ! -d "$old/src" ]; then
    mkdir -p "$old"
    git -C "$root" archive "$revision" | tar -x -C "$old"
  fi
  cp "$root/bench/vtql_parse/vtql_parse_bench.cpp" "$root/bench/vtql_parse/CMakeLists.txt" "$old/bench/vtql_parse/"
  configure_and_build "$old" "$old/build"
fi
configure_and_build "$root" "$build"

if [ -n "$revision" ]; then
  echo "== $short (before)"
  "$old/build/bench/vtql_parse/vtql-parse-bench" "$iterations"
  echo "== this tree"
fi
"$build/bench/vtql_parse/vtql-parse-bench" "$iterations"
