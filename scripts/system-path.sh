# Sourced (never run): makes this shell look like a new Debian 12 machine's, where the only
# Python is the system's /usr/bin/python3 (which refuses `pip install` outside a virtual
# environment): PATH holds the system's directories alone, and no virtual environment or other
# Python setting is active. Stops with an error when another python3 is still found.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
unset VIRTUAL_ENV PYTHONPATH PYTHONHOME PYTHONUSERBASE CONDA_PREFIX PYENV_VERSION
hash -r
if [ "$(command -v python3)" != /usr/bin/python3 ] || [ -e /usr/local/bin/python3 ]; then
  echo "system-path: python3 is $(command -v python3), not only /usr/bin/python3" >&2
  exit 1
fi
