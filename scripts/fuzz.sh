#!/usr/bin/env bash
# Builds the libFuzzer drivers of the fuzz targets (fuzz_<name>, see cmake/VetchFuzzing.cmake)
# with clang, AddressSanitizer and UndefinedBehaviorSanitizer, seeds each with the valid inputs
# its fast test mutates, and fuzzes each for FUZZ_SECONDS (default 60).
#   scripts/fuzz.sh [name...]      (no names: every target)
# Only the drivers and the libraries they link are built, in $FUZZ_BUILD (default build-fuzz).
# Installs clang-16 and its runtime from Debian when missing. Exit status 0 when no target
# crashed, hung, leaked or failed a check; the inputs that did are left in $FUZZ_DIR/<name>/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${FUZZ_SECONDS:-60}"
build="${FUZZ_BUILD:-$root/build-fuzz}"
work="${FUZZ_DIR:-${TMPDIR:-/tmp}/vetch-fuzz-$$}"
mkdir -p "$work"

if ! command -v clang++-16 >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q clang-16 libclang-rt-16-dev >/dev/null
fi
CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" \
  -DVETCH_SANITIZE=address -DVETCH_LIBFUZZER=ON -DVETCH_BUILD_PYTHON=OFF -DVETCH_BUILD_SLOW_TESTS=OFF \
  -DPython3_EXECUTABLE="$(command -v python3)" >/dev/null

names=("$@")
if (( ${#names[@]} == 0 )); then
  mapfile -t names < <(ninja -C "$build" -t targets all | sed -n 's/^fuzz_\([a-z0-9_]*\): phony$/\1/p' | sort -u)
fi
cmake --build "$build" -j "${FUZZ_JOBS:-3}" --target "${names[@]/#/fuzz_}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/scripts/lsan.supp}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
status=0
for name in "${names[@]}"; do
  exe="$(find "$build" -name "fuzz_$name" -type f -perm -u+x | head -1)"
  dir="$work/$name"
  mkdir -p "$dir/corpus"
  echo "fuzzing $name for ${seconds}s"
  if ! (cd "$dir" && VETCH_FUZZ_SEED_DIR="$dir/corpus" "$exe" -max_total_time="$seconds" -max_len=65536 \
        -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 "$dir/corpus" > "$dir/log.txt" 2>&1); then
    echo "fuzz target $name failed; see $dir/log.txt"
    tail -60 "$dir/log.txt"
    status=1
  else
    grep -E "stat::number_of_executed_units" "$dir/log.txt" || true
  fi
done
exit $status
