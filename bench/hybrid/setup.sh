#!/usr/bin/env bash
# Installs the peers of bench/hybrid: hnswlib 0.8.0 (the headers bench/hnsw/setup.sh fetches)
# and SQLite with FTS5 (Debian's libsqlite3-dev).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$here/../hnsw/setup.sh"
if ! dpkg-query -W -f='${Status}' libsqlite3-dev 2>/dev/null | grep -q "install ok installed"; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends libsqlite3-dev
fi
echo "bench/hybrid peers ready: configure with -DVETCH_BUILD_BENCH=ON and build hybrid_bench"
