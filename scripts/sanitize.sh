#!/usr/bin/env bash
# Builds the C++ tree with a sanitizer and runs the fast C++ suites under it.
#   scripts/sanitize.sh address|thread [component;component...] [ctest args...]
# "address" is AddressSanitizer with UndefinedBehaviorSanitizer. The Python module is left out
# (the interpreter is not instrumented), unless VETCH_SANITIZE_PYTHON=1 with "address": then the
# module is built too and the pytest suite runs in an interpreter with the sanitizer runtimes
# preloaded (libstdc++ with them, or the runtime finds no C++ throw to forward to). Reports go
# to files under the build's sanitizer-logs/, since pytest captures the tests' output; any such
# file fails the run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kind="${1:?usage: sanitize.sh address|thread [components] [ctest args]}"
components="${2:-}"
shift $(( $# >= 2 ? 2 : 1 ))
build="$root/build-$kind"
python="${VETCH_SANITIZE_PYTHON:-0}"
if [ "$python" = 1 ] && [ "$kind" != address ]; then
  echo "VETCH_SANITIZE_PYTHON=1 needs the address kind" >&2
  exit 2
fi
"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVETCH_SANITIZE="$kind" \
  -DVETCH_BUILD_PYTHON="$([ "$python" = 1 ] && echo ON || echo OFF)" -DVETCH_COMPONENTS="$components" \
  -DPython3_EXECUTABLE="$(command -v python3)" >/dev/null
cmake --build "$build" -j "${VETCH_JOBS:-$(nproc)}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}"
# Stack use after return is off by default in GCC 12: on, it catches a frame's address used by a
# deferred action or another thread after the frame returned.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1 halt_on_error=1}"
ctest --test-dir "$build" -LE slow --output-on-failure -j "$(nproc)" "$@"
if [ "$python" = 1 ]; then
  logs="$build/sanitizer-logs"
  rm -rf "$logs" && mkdir -p "$logs"
  # The interpreter's own allocations live until exit by design: no leak check there.
  LD_PRELOAD="$(c++ -print-file-name=libasan.so) $(c++ -print-file-name=libstdc++.so)" \
    ASAN_OPTIONS="detect_leaks=0:log_path=$logs/asan" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan" \
    PYTHONPATH="$build/python" python3 -m pytest -q -p no:cacheprovider "$root/tests/python" \
    && status=0 || status=$?
  if [ -n "$(ls -A "$logs")" ]; then
    cat "$logs"/*
    status=1
  fi
  exit "$status"
fi
