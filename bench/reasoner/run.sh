#!/bin/sh
# Builds reasoner-bench and classifies generated ontologies of 10k and 100k classes, printing each
# run's figures and how time grows against the number of derived pairs. No peer: no other EL
# reasoner runs without a JVM, which the project does not pull in.
# Usage: bench/reasoner/run.sh [SMALL LARGE]
# REASONER_BENCH=/path/to/reasoner-bench runs that binary instead of building one; RUNS=N runs
# each size N times (default 5).
set -e
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="$root/build-bench-reasoner"
small=${1:-10000}
large=${2:-100000}
bench=${REASONER_BENCH:-$build/bench/reasoner/reasoner-bench}
if [ -z "$REASONER_BENCH" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVETCH_BUILD_TESTS=OFF \
    -DVETCH_BUILD_PYTHON=OFF -DVETCH_BUILD_BENCH=ON -DVETCH_COMPONENTS="src/types;src/index;src/rdf_owl;bench" >/dev/null
  cmake --build "$build" --target reasoner-bench -j3
fi
# Several runs per size (one process each, so peak memory is per size); the run with the least
# processor time counts, and the growth is taken in processor time, as the machine may be shared.
# The medians are printed too: on a loaded machine the short small run finds a quiet moment more
# easily than the large one, which makes the best-of growth swing by several points.
runs() { i=0; while [ "$i" -lt "${RUNS:-5}" ]; do "$bench" "$1"; i=$((i + 1)); done; }
a=$(runs "$small")
b=$(runs "$large")
echo "$a"
echo "$b"
python3 - "$a" "$b" <<'PY'
import json, math, statistics, sys
runs = lambda text: [json.loads(l) for l in text.splitlines()]
best = lambda text: min(runs(text), key=lambda r: r["classify_cpu_seconds"])
median = lambda text: statistics.median(r["classify_cpu_seconds"] for r in runs(text))
a, b = best(sys.argv[1]), best(sys.argv[2])
t = b["classify_cpu_seconds"] / a["classify_cpu_seconds"]
p = b["derived_pairs"] / a["derived_pairs"]
nlogn = p * math.log(b["derived_pairs"]) / math.log(a["derived_pairs"])
print(f"classify processor time: {a['classify_cpu_seconds']:.4f} s at {a['classes']}, {b['classify_cpu_seconds']:.4f} s at {b['classes']}")
print(f"classes/s (processor time): {a['classes'] / a['classify_cpu_seconds']:.0f} at {a['classes']}, {b['classes'] / b['classify_cpu_seconds']:.0f} at {b['classes']}")
print(f"classes/s (wall, same runs): {a['classes_per_second']:.0f} at {a['classes']}, {b['classes_per_second']:.0f} at {b['classes']}")
print(f"peak memory: {a['peak_rss_mib']:.0f} MiB at {a['classes']}, {b['peak_rss_mib']:.0f} MiB at {b['classes']}")
print(f"processor time x{t:.2f} for derived pairs x{p:.2f} (n log n in pairs would be x{nlogn:.2f})")
ma, mb = median(sys.argv[1]), median(sys.argv[2])
print(f"medians: {ma:.4f} s at {a['classes']}, {mb:.4f} s at {b['classes']}, processor time x{mb / ma:.2f}")
PY
