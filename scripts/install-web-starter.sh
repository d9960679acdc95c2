#!/usr/bin/env bash
# Fills an npm cache with the packages of the web starter a new project gets
# (scripts/web-starter: its package.json and the lock pinning every package),
# so that the tests can install and run a real starter project offline. Prints
# the cache folder on stdout (messages go to stderr):
#
#   export QUILLBARK_WEB_STARTER_CACHE="$(bash scripts/install-web-starter.sh)"
#
# The folder is ${XDG_CACHE_HOME:-~/.cache}/quillbark/web-starter/<first 16 hex
# digits of the lock's SHA-256>/npm-cache: a changed lock gets a fresh one.
# `npm ci` checks every package against the lock's integrity hashes.
#
# QUILLBARK_SKIP_WEB_STARTER=1 skips it (the tests that need it then skip), except
# under CI=true.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
say() { printf 'web starter: %s\n' "$*" >&2; }

in_ci=false
[ "${CI:-}" = true ] && in_ci=true
if [ "${QUILLBARK_SKIP_WEB_STARTER:-}" = 1 ] && ! $in_ci; then
  say "skipped (QUILLBARK_SKIP_WEB_STARTER=1); the tests that run the starter will skip"
  exit 0
fi
command -v npm > /dev/null || { say "npm is needed on PATH"; exit 1; }

hash=$(sha256sum "$here/web-starter/package-lock.json" | cut -c1-16)
dest=${XDG_CACHE_HOME:-$HOME/.cache}/quillbark/web-starter/$hash
if [ -f "$dest/done" ]; then
  echo "$dest/npm-cache"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$here/web-starter/package.json" "$here/web-starter/package-lock.json" "$work/"
mkdir -p "$dest"
say "filling $dest/npm-cache"
(cd "$work" && npm ci --cache "$dest/npm-cache" --no-audit --no-fund --ignore-scripts >&2)
touch "$dest/done"
echo "$dest/npm-cache"
