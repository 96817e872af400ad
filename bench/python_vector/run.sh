#!/bin/sh
# Installs the peer hnswlib (and vetchdb from this checkout, unless VETCH_PYTHONPATH names a
# build's python/ folder to use instead) into bench/.venv and runs vector_bench.py (extra
# arguments go to it, e.g. --points 20000 --docs 20000). SQLite's FTS5 comes with Python's
# sqlite3 module; NumPy is installed beside hnswlib.
set -e
here=$(cd "$(dirname "$0")" && pwd)
venv="$here/../.venv"
[ -x "$venv/bin/python" ] || python3 -m venv "$venv"
if [ -n "$VETCH_PYTHONPATH" ]; then
  "$venv/bin/pip" install -q numpy hnswlib
  PYTHONPATH="$VETCH_PYTHONPATH" exec "$venv/bin/python" "$here/vector_bench.py" "$@"
fi
"$venv/bin/pip" install -q numpy hnswlib "$here/../.."
exec "$venv/bin/python" "$here/vector_bench.py" "$@"
