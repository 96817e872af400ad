#!/usr/bin/env bash
# Installs the peer of bench/hnsw: hnswlib 0.8.0 as pip has it. pip builds hnswlib from its
# source package with -O3 -march=native; the bench compiles the same headers with the same
# flags, so the peer runs as fast as a pip-installed hnswlib does. The headers are kept in
# ${VETCH_BENCH_CACHE:-$HOME/.cache/vetchdb-bench}/hnswlib-0.8.0.
set -euo pipefail
cache="${VETCH_BENCH_CACHE:-$HOME/.cache/vetchdb-bench}"
if [ ! -f "$cache/hnswlib-0.8.0/hnswlib/hnswlib.h" ]; then
  mkdir -p "$cache"
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  python3 -m pip download --quiet --no-deps --no-binary :all: --no-build-isolation \
    hnswlib==0.8.0 -d "$tmp"
  tar -xzf "$tmp/hnswlib-0.8.0.tar.gz" -C "$cache" hnswlib-0.8.0/hnswlib
fi
echo "hnswlib headers: $cache/hnswlib-0.8.0"
