#!/usr/bin/env bash
# Sets up, builds and runs every fast test: the C++ suites through CTest (label "slow" excluded)
# and the Python suite through pytest against the module just built, in the virtual environment
# of scripts/venv.sh.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VETCH_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"
source "$root/scripts/venv.sh"
"$root/scripts/build.sh"
ctest --test-dir "$build" -LE slow --output-on-failure -j "$(nproc)" --timeout 300
# The tests' folders live under the build directory: a second run beside this one (another
# checkout, a sanitizer run) has its own, so neither run's clean-up can take the other's.
PYTHONPATH="$build/python" python3 -m pytest -q --basetemp="$build/pytest-tmp" "$root/tests/python"
