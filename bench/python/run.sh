#!/bin/sh
# Installs vetchdb (from this checkout) and the peer Kùzu into bench/.venv and runs the Python
# benchmarks of this folder (extra arguments go to writes.py, e.g. --nodes 10000 --edges 10000;
# writes_at_scale.py compares with SQLite, which Python carries).
set -e
here=$(cd "$(dirname "$0")" && pwd)
venv="$here/../.venv"
[ -x "$venv/bin/python" ] || python3 -m venv "$venv"
"$venv/bin/pip" install -q kuzu "$here/../.."
"$venv/bin/python" "$here/open_close.py"
"$venv/bin/python" "$here/writes.py" "$@"
"$venv/bin/python" "$here/writes_at_scale.py"
