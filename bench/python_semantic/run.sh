#!/bin/sh
# Installs the peers rdflib, pySHACL and pyarrow (and vetchdb from this checkout, unless
# VETCH_PYTHONPATH names a build's python/ folder to use instead) into bench/.venv and runs
# semantic_bench.py (extra arguments go to it, e.g. --triples 100000 --nodes 1000000).
set -e
here=$(cd "$(dirname "$0")" && pwd)
venv="$here/../.venv"
[ -x "$venv/bin/python" ] || python3 -m venv "$venv"
if [ -n "$VETCH_PYTHONPATH" ]; then
  "$venv/bin/pip" install -q rdflib pyshacl pyarrow
  PYTHONPATH="$VETCH_PYTHONPATH" exec "$venv/bin/python" "$here/semantic_bench.py" "$@"
fi
"$venv/bin/pip" install -q rdflib pyshacl pyarrow "$here/../.."
exec "$venv/bin/python" "$here/semantic_bench.py" "$@"
