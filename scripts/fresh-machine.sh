#!/usr/bin/env bash
# Runs the README's two commands as a new user would: in a new clone of this checkout's committed
# state (under $FRESH_DIR, default a temporary folder, removed afterwards when both passed), with
# the system's /usr/bin/python3 as the only Python on PATH. That is what CI does in its own clone
# (.ci/run), so this script runs .ci/run in the new clone.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
parent="${FRESH_DIR:-${TMPDIR:-/tmp}}"
mkdir -p "$parent"
dir="$(mktemp -d "$parent/vetchdb-fresh.XXXXXX")"
git clone -q "$root" "$dir/vetchdb"
cd "$dir/vetchdb"
start=$SECONDS
if bash .ci/run; then
  echo "fresh-machine: both commands passed in a new clone with $(/usr/bin/python3 --version)" \
       "in $(( (SECONDS - start) / 60 )) min; virtual environment: $(grep '^home' .venv/pyvenv.cfg)"
  rm -rf "$dir"
else
  echo "fresh-machine: failed; the clone is kept in $dir/vetchdb" >&2
  exit 1
fi
