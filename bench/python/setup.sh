#!/bin/sh
# Installs the benchmarks' peer (Kùzu, pip package `kuzu`) into bench/.venv, and with --vetchdb
# also vetchdb from this checkout (an optimised wheel build; without it, point PYTHONPATH at a
# build's python/ folder, e.g. one configured with VETCH_OPT=-O2). Prints the venv's python.
set -e
here=$(cd "$(dirname "$0")" && pwd)
venv="$here/../.venv"
[ -x "$venv/bin/python" ] || python3 -m venv "$venv"
"$venv/bin/pip" install -q kuzu
[ "${1:-}" = --vetchdb ] && "$venv/bin/pip" install -q "$here/../.."
echo "$venv/bin/python"
