#!/usr/bin/env bash
# Configures and builds the whole tree (tests included) into build/ (or $VETCH_BUILD_DIR).
# Optimised and without debug information, which more than halves the compile time of this
# template-heavy tree; set VETCH_DEBUG_INFO=1 to keep it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VETCH_BUILD_DIR:-$root/build}"
jobs="${VETCH_JOBS:-$(nproc)}"
flags="-O2 -DNDEBUG"
[ "${VETCH_DEBUG_INFO:-0}" = 1 ] && flags="-O2 -g -DNDEBUG"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" \
  -DPython3_EXECUTABLE="$(command -v python3)" "$@" >/dev/null
cmake --build "$build" -j "$jobs"
