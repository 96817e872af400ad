#!/usr/bin/env bash
# Builds a wheel of the module, repairs it with auditwheel to the manylinux tag its symbols allow
# (manylinux_2_35_x86_64: glibc 2.35 and libstdc++'s GLIBCXX_3.4.30, which Debian 12's ICU already
# needs), checks that the repaired wheel carries that tag, installs it into a fresh virtual
# environment and checks that it stands on its own: every shared library the module loads is
# either bundled in the wheel or one of the C/C++ runtimes every Linux has, and the examples run
# from the installed wheel. Leaves the repaired wheel in dist/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
source "$root/scripts/venv.sh"
plat="manylinux_2_35_x86_64"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

CMAKE_BUILD_PARALLEL_LEVEL="${VETCH_JOBS:-$(nproc)}" python3 -m pip wheel -q --no-deps --disable-pip-version-check -w "$work/built" "$root"
auditwheel repair --plat "$plat" -w "$work/dist" "$work"/built/vetchdb-*.whl
wheel="$(ls "$work"/dist/vetchdb-*.whl)"
show="$(auditwheel show "$wheel")"
echo "$show"
status=0
if [[ "$(basename "$wheel")" != *"$plat"* ]] || [[ "$show" != *"\"$plat\""* ]]; then
  echo "check-wheel: $(basename "$wheel") does not carry the tag $plat" >&2
  status=1
fi

# A new environment from the interpreter the checkout's environment was made from.
python3 -m venv "$work/venv"
"$work/venv/bin/python3" -m pip install -q --disable-pip-version-check "$wheel"
# What the examples import beside the module.
"$work/venv/bin/python3" -m pip install -q --disable-pip-version-check pyarrow pandas rdflib
site="$("$work/venv/bin/python3" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')"
module="$(ls "$site"/vetchdb*.so)"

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
  "$work/venv/bin/python3" "$example" > /dev/null
done
mkdir -p "$root/dist"
cp "$wheel" "$root/dist/"
echo "check-wheel: $root/dist/$(basename "$wheel")"
exit "$status"
