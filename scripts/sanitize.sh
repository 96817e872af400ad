#!/usr/bin/env bash
# Builds the C++ tree with a sanitizer and runs the fast C++ suites under it.
#   scripts/sanitize.sh address|thread [component;component...] [ctest args...]
# "address" is AddressSanitizer with UndefinedBehaviorSanitizer. The Python module is left out
# (the interpreter is not instrumented), unless VETCH_SANITIZE_PYTHON=1: then the module is built
# too and the pytest suite runs in an interpreter with the sanitizer runtime preloaded (for
# "address" libstdc++ with it, or the runtime finds no C++ throw to forward to). Reports go to
# files under the build's sanitizer-logs/, since pytest captures the tests' output; any such file
# fails the run. VETCH_SANITIZE_PYTEST (default: the whole of tests/python) names what pytest
# runs. Under "thread" scripts/tsan.supp (C++ suites) and scripts/tsan-python.supp (pytest)
# suppress what uninstrumented libraries show (no frame of this project): libstdc++'s exception
# reference count, and for pytest the interpreter's own thread handling; under "address"
# scripts/lsan.supp does the same for oneTBB's observer proxy. For pytest the
# lock-order checker is off: a fork() in a test takes every lock of a peer library's allocator
# at once, more than the checker can hold (the C++ suites keep it on). The whole suite then
# takes about 17 minutes, the threaded files (VETCH_SANITIZE_PYTEST="test_concurrent_calls.py
# test_isolation.py test_api_misuse.py") about 5 (both pinned to 6 of 8 cores shared with other
# builds).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kind="${1:?usage: sanitize.sh address|thread [components] [ctest args]}"
components="${2:-}"
shift $(( $# >= 2 ? 2 : 1 ))
build="$root/build-$kind"
python="${VETCH_SANITIZE_PYTHON:-0}"
"$root/scripts/setup.sh"
source "$root/scripts/venv.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVETCH_SANITIZE="$kind" \
  -DVETCH_BUILD_PYTHON="$([ "$python" = 1 ] && echo ON || echo OFF)" -DVETCH_COMPONENTS="$components" \
  -DPython3_EXECUTABLE="$(command -v python3)" >/dev/null
cmake --build "$build" -j "${VETCH_JOBS:-$(nproc)}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1 suppressions=$root/scripts/tsan.supp}"
# Stack use after return is off by default in GCC 12: on, it catches a frame's address used by a
# deferred action or another thread after the frame returned.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1}"
# oneTBB's observer proxy, freed by its own workers, may still be held at exit (see lsan.supp).
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/scripts/lsan.supp}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1 halt_on_error=1}"
ctest --test-dir "$build" -LE slow --output-on-failure -j "$(nproc)" "$@"
if [ "$python" = 1 ]; then
  logs="$build/sanitizer-logs"
  rm -rf "$logs" && mkdir -p "$logs"
  tests=()
  for t in ${VETCH_SANITIZE_PYTEST:-.}; do tests+=("$root/tests/python/$t"); done
  if [ "$kind" = address ]; then
    # The interpreter's own allocations live until exit by design: no leak check there.
    preload="$(c++ -print-file-name=libasan.so) $(c++ -print-file-name=libstdc++.so)"
  else
    preload="$(c++ -print-file-name=libtsan.so)"
  fi
  # The interpreter itself (the virtual environment's link to it), never a launcher script such as
  # pyenv's shims, which would get the runtime too.
  interpreter="$(python3 -c 'import sys; print(sys.executable)')"
  LD_PRELOAD="$preload" \
    ASAN_OPTIONS="detect_leaks=0:log_path=$logs/asan" \
    TSAN_OPTIONS="detect_deadlocks=0 suppressions=$root/scripts/tsan-python.supp log_path=$logs/tsan" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan" \
    PYTHONPATH="$build/python" "$interpreter" -m pytest -q -p no:cacheprovider --basetemp="$build/pytest-tmp" "${tests[@]}" \
    && status=0 || status=$?
  if [ -n "$(ls -A "$logs")" ]; then
    cat "$logs"/*
    status=1
  fi
  exit "$status"
fi
