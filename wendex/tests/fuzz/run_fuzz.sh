#!/usr/bin/env bash
# Builds the libFuzzer targets of the term structures (FST, term dictionary, postings blocks,
# bit packer) with clang, AddressSanitizer and UndefinedBehaviorSanitizer, seeds each with valid
# inputs written by the smoke test, and runs each for FUZZ_SECONDS (default 60).
# Installs clang-16 and its runtime from Debian when missing. Exit status 0 when no target
# crashed; crash inputs are left in $FUZZ_DIR/<target>/.
# Usage: run_fuzz.sh [build-dir-with-seed-tool]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
seconds="${FUZZ_SECONDS:-60}"
work="${FUZZ_DIR:-${TMPDIR:-/tmp}/wendex-fuzz-$$}"
mkdir -p "$work"

if ! command -v clang++-16 >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q clang-16 libclang-rt-16-dev >/dev/null
fi

# What the targets reach and nothing more: the postings writers need the whole indexing side.
sources=(
  "$root"/base/src/*.cpp
  "$root"/wendex/common/*.cpp
  "$root"/wendex/bitpacker/src/*.cpp
  "$root"/wendex/fst/src/*.cpp
  "$root"/wendex/termdict/*.cpp
  "$root"/wendex/postings/block_segment_postings.cpp
)
# libstdc++ 12 guards std::expected behind the C++20 concepts level that clang 16 does not
# announce although it implements what <expected> needs.
flags=(-std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -Wno-macro-redefined -D__cpp_concepts=202002L -I"$root" -I"$root/base/include")

# The library sources are compiled once (in parallel); each target adds only its driver.
objects="$work/objects"
mkdir -p "$objects"
i=0
pids=()
for src in "${sources[@]}"; do
  i=$((i + 1))
  clang++-16 "${flags[@]/-fsanitize=fuzzer,address,undefined/-fsanitize=fuzzer-no-link,address,undefined}" \
    -c "$src" -o "$objects/$i.o" &
  pids+=($!)
  if (( ${#pids[@]} >= ${FUZZ_JOBS:-4} )); then wait "${pids[0]}"; pids=("${pids[@]:1}"); fi
done
for pid in "${pids[@]}"; do wait "$pid"; done

status=0
for target in fst termdict postings bitpacker regex; do
  exe="$work/fuzz_$target"
  clang++-16 "${flags[@]}" -DWENDEX_FUZZ_TARGET="$target" \
    "$root/wendex/tests/fuzz/libfuzzer_main.cpp" "$objects"/*.o -lfmt -licuuc -lpthread -o "$exe"
  corpus="$work/$target/corpus"
  mkdir -p "$corpus"
  if [[ -n "${FUZZ_SEEDS:-}" && -d "$FUZZ_SEEDS/$target" ]]; then
    cp "$FUZZ_SEEDS/$target"/* "$corpus"/ 2>/dev/null || true
  fi
  echo "fuzzing $target for ${seconds}s"
  if ! (cd "$work/$target" && "$exe" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=4096 \
        -print_final_stats=1 "$corpus" > "$work/$target/log.txt" 2>&1); then
    echo "fuzz target $target failed; see $work/$target/log.txt"
    tail -40 "$work/$target/log.txt"
    status=1
  else
    grep -E "stat::number_of_executed_units" "$work/$target/log.txt" || true
  fi
done
exit $status
