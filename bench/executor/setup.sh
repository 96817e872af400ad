#!/bin/sh
# Installs the peer of the executor comparison (kuzu from PyPI) into the benchmarks' virtual
# environment at bench/.venv.
set -e
here=$(cd "$(dirname "$0")" && pwd)
venv="$here/../.venv"
if [ ! -x "$venv/bin/python" ]; then
  python3 -m venv "$venv"
fi
"$venv/bin/pip" install -q kuzu
