#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Run as root on Debian 12.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
  build-essential g++ cmake ninja-build ccache pkg-config git ca-certificates \
  libboost1.81-dev \
  libfmt-dev libre2-dev libssl-dev libcurl4-openssl-dev libsodium-dev \
  libbrotli-dev zlib1g-dev \
  libgtest-dev libgmock-dev googletest libbenchmark-dev \
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth dbus-x11 \
  procps >/dev/null

# Node.js and npm build the front end and fetch the SQLite amalgamation. A machine
# may already carry a newer Node.js from another source; only install when absent.
if ! command -v npm >/dev/null 2>&1; then
  $SUDO apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi
# The front end's build tool needs Node.js 20.19 or newer; Debian 12's own is 18.
node_major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
if [ "$node_major" -lt 20 ]; then
  echo "install-deps: Node.js $(node --version 2>/dev/null || echo '(none)') is too old to build the" \
    "front end; install Node.js 20.19 or newer and run this again." >&2
  exit 1
fi
bash "$(dirname "$0")/fetch-sqlite.sh"
