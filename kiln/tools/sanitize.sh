#!/usr/bin/env bash
# Builds kiln and its tests under ThreadSanitizer and AddressSanitizer (with UBSan), each in its
# own build directory, and runs the fast tests in both.
#
#   kiln/tools/sanitize.sh [thread|address]...   (default: both)
#   KILN_SANITIZE_LABELS=slow ... also runs the slow tests (set to an empty string).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
kinds=("$@")
[ ${#kinds[@]} -eq 0 ] && kinds=(thread address)
exclude="${KILN_SANITIZE_LABELS-slow}"
for kind in "${kinds[@]}"; do
  build="$root/build-kiln-$kind"
  cmake -S "$root" -B "$build" -G Ninja -DVETCH_COMPONENTS=kiln -DVETCH_BUILD_PYTHON=OFF \
    -DVETCH_SANITIZE="$kind" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j"${JOBS:-8}"
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  if [ -n "$exclude" ]; then
    ctest --test-dir "$build" -LE "$exclude" --output-on-failure -j"${JOBS:-8}"
  else
    ctest --test-dir "$build" --output-on-failure -j"${JOBS:-8}"
  fi
done
