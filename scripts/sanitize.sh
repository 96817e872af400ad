#!/usr/bin/env bash
# Builds the C++ tree with a sanitizer and runs the fast C++ suites under it.
#   scripts/sanitize.sh address|thread [component;component...] [ctest args...]
# "address" is AddressSanitizer with UndefinedBehaviorSanitizer. The Python module is left out
# (the interpreter is not instrumented).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kind="${1:?usage: sanitize.sh address|thread [components] [ctest args]}"
components="${2:-}"
shift $(( $# >= 2 ? 2 : 1 ))
build="$root/build-$kind"
"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVETCH_SANITIZE="$kind" \
  -DVETCH_BUILD_PYTHON=OFF -DVETCH_COMPONENTS="$components" >/dev/null
cmake --build "$build" -j "${VETCH_JOBS:-$(nproc)}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1 halt_on_error=1}"
ctest --test-dir "$build" -LE slow --output-on-failure -j "$(nproc)" "$@"
