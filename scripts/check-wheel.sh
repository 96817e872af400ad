#!/usr/bin/env bash
# Builds a wheel of the module, installs it into a fresh virtual environment and checks that it
# stands on its own: every shared library the module loads is either bundled in the wheel or
# one of the C/C++ runtimes every Linux has, and the examples run from the installed wheel.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

python3 -m pip wheel -q --no-deps --disable-pip-version-check -w "$work/dist" "$root"
python3 -m venv "$work/venv"
"$work/venv/bin/pip" install -q --disable-pip-version-check "$work"/dist/vetchdb-*.whl
# What the examples import beside the module.
"$work/venv/bin/pip" install -q --disable-pip-version-check pyarrow pandas rdflib
site="$("$work/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')"
module="$(ls "$site"/vetchdb*.so)"

status=0
while read -r line; do
  name="${line%% *}"
  case "$name" in
    linux-vdso.so.*|libc.so.*|libm.so.*|libgcc_s.so.*|libstdc++.so.*|/lib64/ld-linux*|ld-linux*) ;;
    *)
      if [[ "$line" != *"=> $site/vetchdb.libs/"* ]]; then
        echo "check-wheel: the module loads $line from outside the wheel" >&2
        status=1
      fi ;;
  esac
done < <(ldd "$module" | sed 's/^[[:space:]]*//')

cd "$work"
for example in "$root"/examples/*.py; do
  "$work/venv/bin/python" "$example" > /dev/null
done
exit "$status"
