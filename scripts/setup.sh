#!/usr/bin/env bash
# Installs everything the build and the tests need: the Debian packages of apt-packages.txt (as
# root, or through sudo) and the Python packages of pip-packages.txt into the virtual environment
# scripts/venv.sh chooses. Idempotent: installs only what is missing.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

read_list() { grep -v '^\s*#' "$1" | grep -v '^\s*$'; }

missing=()
while read -r pkg; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done < <(read_list "$here/apt-packages.txt")
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The Python packages go into a virtual environment (scripts/venv.sh), never into the system's
# Python, which Debian keeps for its own packages.
root="$(cd "$here/.." && pwd)"
source "$here/venv.sh"
if ! python3 -c 'import sys; sys.exit(sys.prefix == sys.base_prefix)'; then
  echo "setup: $(command -v python3) is not in a virtual environment; not installing into it" >&2
  exit 1
fi
python3 - "$here/pip-packages.txt" <<'PY' || python3 -m pip install -q --disable-pip-version-check -r "$here/pip-packages.txt"
import sys, importlib.metadata as md
names = [l.split('#')[0].strip() for l in open(sys.argv[1])]
names = [n for n in names if n]
missing = []
for n in names:
    base = n.split('=')[0].split('<')[0].split('>')[0].strip()
    try:
        md.version(base)
    except md.PackageNotFoundError:
        missing.append(n)
sys.exit(1 if missing else 0)
PY
