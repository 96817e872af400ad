#!/bin/sh
# kiln_bench --dir DIR runs in a subdirectory it makes and removes: DIR and what it held stay, and
# nothing of the run is left in it.
set -eu
bench="$1"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
echo keep > "$dir/precious"
"$bench" --n 200 --batch 50 --only kiln --dir "$dir" > /dev/null
test "$(cat "$dir/precious")" = keep
test "$(ls -A "$dir")" = precious
