#!/usr/bin/env bash
# Sets up, installs the module with pip and runs the example program.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
python3 -m pip install -q --disable-pip-version-check "$root"
cd "$root/examples" && python3 quickstart.py
