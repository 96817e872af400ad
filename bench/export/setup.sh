#!/usr/bin/env bash
# Installs the peer of bench/export: pyarrow from PyPI.
set -euo pipefail
python3 -c "import pyarrow" 2>/dev/null || python3 -m pip install -q pyarrow
