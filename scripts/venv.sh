# Sourced (never run) by the scripts that need Python: puts a virtual environment first on PATH,
# so that `python3` and `python3 -m pip` below mean that environment's.
#   - A virtual environment already active (VIRTUAL_ENV set) is used as it is.
#   - Otherwise the checkout's own .venv (ignored by git), made with the `python3` found on PATH
#     (on Debian 12 the system's /usr/bin/python3, which needs the python3-venv package and
#     refuses `pip install` outside an environment) the first time, and again when the
#     interpreter it was made from is gone.
# Expects `root` (the checkout) to be set. Installs nothing but the environment itself:
# scripts/setup.sh installs the packages.
if [ -z "${VIRTUAL_ENV:-}" ]; then
  VIRTUAL_ENV="$root/.venv"
  if ! "$VIRTUAL_ENV/bin/python3" -c '' 2>/dev/null; then
    if ! python3 -c 'import sys; sys.exit(sys.version_info < (3, 11))'; then
      echo "vetchdb needs Python 3.11 or newer; python3 on PATH is $(python3 --version 2>&1)" >&2
      exit 1
    fi
    echo "setup: creating the virtual environment $VIRTUAL_ENV" >&2
    rm -rf "$VIRTUAL_ENV"
    python3 -m venv "$VIRTUAL_ENV"
  fi
fi
export VIRTUAL_ENV
case ":$PATH:" in
  "$VIRTUAL_ENV/bin:"*) ;;
  *) export PATH="$VIRTUAL_ENV/bin:$PATH" ;;
esac
# Python's own marker of an active environment; a shell's activate script would unset it.
unset PYTHONHOME
