#!/usr/bin/env bash
# Installs the peers of bench/fulltext_index: Xapian's Python binding (Debian's python3-xapian);
# SQLite FTS5 comes with Python's own sqlite3 module.
set -euo pipefail
if ! /usr/bin/python3 -c "import xapian" 2>/dev/null; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends python3-xapian
fi
/usr/bin/python3 -c "import sqlite3; sqlite3.connect(':memory:').execute('create virtual table t using fts5(x)')"
