#!/bin/sh
# Installs vetchdb (from this checkout) and the peer Kùzu into bench/.venv (setup.sh) and runs the
# Python benchmarks of this folder (extra arguments go to writes.py, e.g. --nodes 10000 --edges 10000;
# writes_at_scale.py compares with SQLite, which Python carries).
set -e
here=$(cd "$(dirname "$0")" && pwd)
python=$("$here/setup.sh" --vetchdb | tail -n 1)
"$python" "$here/open_close.py"
"$python" "$here/writes.py" "$@"
"$python" "$here/writes_at_scale.py"
