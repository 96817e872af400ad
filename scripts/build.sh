#!/usr/bin/env bash
# Configures and builds the whole tree (tests included) into build/ (or $VETCH_BUILD_DIR), for
# the python3 on PATH (the test and example commands put their virtual environment first, whose
# packages CTest's Python tests use). Both commands build here with the same settings, so
# whichever runs second compiles nothing again.
# Built for the test run: -O1 without debug information, which compiles this template-heavy tree
# in less than half the time of -O2 -g while the suites run about as fast (benchmarks and the
# wheel configure their own optimised builds). VETCH_OPT=-O2 changes the level; VETCH_DEBUG_INFO=1
# adds debug information. The slow-label programs are built only when asked for
# (VETCH_SLOW_TESTS=ON), since the test command leaves them out anyway. VETCH_BUILD_TARGETS names
# the targets to build (default: all). Arguments go to CMake's configure step.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VETCH_BUILD_DIR:-$root/build}"
jobs="${VETCH_JOBS:-$(nproc)}"
flags="${VETCH_OPT:--O1} -DNDEBUG"
# The compiler cache keys paths below the checkout relative to it, so that another clone of the
# tree (a CI run, a second worktree) reuses what this one compiled.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
[ "${VETCH_DEBUG_INFO:-0}" = 1 ] && flags="$flags -g"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" \
  -DVETCH_BUILD_SLOW_TESTS="${VETCH_SLOW_TESTS:-OFF}" \
  -DPython3_EXECUTABLE="$(command -v python3)" "$@" >/dev/null
targets=()
for target in ${VETCH_BUILD_TARGETS:-}; do targets+=(--target "$target"); done
cmake --build "$build" -j "$jobs" "${targets[@]}"
