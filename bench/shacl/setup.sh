#!/bin/sh
# Installs the peer of the SHACL benchmark (pySHACL from PyPI) into bench/.venv.
set -e
here=$(cd "$(dirname "$0")" && pwd)
venv="$here/../.venv"
if [ ! -x "$venv/bin/python" ]; then
  python3 -m venv "$venv"
fi
"$venv/bin/pip" install -q pyshacl
