#!/usr/bin/env bash
# Configures and builds the whole tree (tests included) into build/ (or $VETCH_BUILD_DIR).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VETCH_BUILD_DIR:-$root/build}"
jobs="${VETCH_JOBS:-$(nproc)}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPython3_EXECUTABLE="$(command -v python3)" "$@" >/dev/null
cmake --build "$build" -j "$jobs"
