#!/bin/sh
# Installs the peer of the boolean-query benchmark: Xapian's C++ library (Debian's libxapian-dev).
set -e
if ! dpkg -s libxapian-dev >/dev/null 2>&1; then
  apt-get install -y libxapian-dev
fi
