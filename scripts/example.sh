#!/usr/bin/env bash
# Sets up, installs the module with pip and runs every example program in examples/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
python3 -m pip install -q --disable-pip-version-check "$root"
cd "$root/examples"
for example in *.py; do
  echo "== $example"
  python3 "$example"
done
