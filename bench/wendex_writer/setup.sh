#!/bin/sh
# Installs the peer of the index-writer benchmark: Xapian's C++ library (Debian's libxapian-dev).
set -e
if ! dpkg -s libxapian-dev >/dev/null 2>&1; then
  apt-get install -y libxapian-dev
fi
