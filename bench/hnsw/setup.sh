#!/usr/bin/env bash
# Installs the peer of bench/hnsw: hnswlib's headers from Debian.
set -euo pipefail
if ! dpkg-query -W -f='${Status}' libhnswlib-dev 2>/dev/null | grep -q "install ok installed"; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends libhnswlib-dev
fi
