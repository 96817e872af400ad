#!/bin/sh
# Installs the peer of the regex benchmark: RE2 from Debian.
set -e
if [ ! -f /usr/include/re2/re2.h ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q libre2-dev >/dev/null
fi
