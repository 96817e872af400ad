#!/usr/bin/env bash
# Sets up, builds the module into build/ (the build the test command uses, so whichever of the
# two runs second compiles nothing again) and runs every example program in examples/ with it,
# in the virtual environment of scripts/venv.sh.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VETCH_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"
source "$root/scripts/venv.sh"
VETCH_BUILD_TARGETS=vetchdb_module "$root/scripts/build.sh"
export PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}"
cd "$root/examples"
for example in *.py; do
  echo "== $example"
  python3 "$example"
done
