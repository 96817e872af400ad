#!/bin/sh
# Installs the peers of the index-writer benchmark: Xapian's C++ library and SQLite with FTS5 (Debian's
# libxapian-dev and libsqlite3-dev).
set -e
for package in libxapian-dev libsqlite3-dev; do
  if ! dpkg -s "$package" >/dev/null 2>&1; then
    apt-get install -y "$package"
  fi
done
