#!/bin/sh
# Installs the peer Kùzu (and vetchdb from this checkout, unless VETCH_PYTHONPATH names a build's
# python/ folder to use instead) into bench/.venv and runs schema_bench.py (extra arguments go to
# it, e.g. --nodes 100000 --docs 10000). SQLite's FTS5 comes with Python's sqlite3 module.
set -e
here=$(cd "$(dirname "$0")" && pwd)
venv="$here/../.venv"
[ -x "$venv/bin/python" ] || python3 -m venv "$venv"
if [ -n "$VETCH_PYTHONPATH" ]; then
  "$venv/bin/pip" install -q kuzu
  PYTHONPATH="$VETCH_PYTHONPATH" exec "$venv/bin/python" "$here/schema_bench.py" "$@"
fi
"$venv/bin/pip" install -q kuzu "$here/../.."
exec "$venv/bin/python" "$here/schema_bench.py" "$@"
