#!/bin/sh
# Profiles the queries of one executor-bench run, not its load: starts the bench, waits for its
# "loaded" line, then attaches perf until it ends and prints the flat profile.
# Usage: bench/executor/profile.sh BINARY PEOPLE_CSV KNOWS_CSV QUERIES [repeat] [perf.data]
set -eu
binary=$1 people=$2 knows=$3 queries=$4 repeat=${5:-5} data=${6:-perf.data}
log=$(mktemp)
"$binary" "$people" "$knows" "$queries" "$repeat" 2>"$log" &
pid=$!
while ! grep -q '^loaded' "$log"; do
  kill -0 "$pid" 2>/dev/null || { cat "$log"; exit 1; }
  sleep 0.2
done
perf record -o "$data" -p "$pid" 2>/dev/null &
perf_pid=$!
wait "$pid"
kill -INT "$perf_pid"
wait "$perf_pid" || true
rm -f "$log"
perf report -i "$data" --no-children --percent-limit 0.7 --stdio 2>/dev/null | grep -v '^#' | grep -v '^$' | cut -c1-200
