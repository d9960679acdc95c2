#!/usr/bin/env bash
# Installs the Node.js releases the GSD kit's tests run (one new enough for the
# kit, one too old), at the versions pinned in scripts/test-node/package-lock.json,
# into a cache folder outside the checkout, and prints that folder on stdout
# (messages go to stderr):
#
#   export QUILLBARK_TEST_NODE_DIR="$(bash scripts/install-test-node.sh)"
#
# The folder is $QUILLBARK_TEST_NODE_DIR when set, else
# ${XDG_CACHE_HOME:-~/.cache}/quillbark/test-node/<first 16 hex digits of the lock's SHA-256>,
# where the tests look for it. `npm ci` checks each package against the lock's
# integrity hash; no install script runs. The tests that need a release skip,
# saying so, when it is not installed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lock_dir=$here/test-node
say() { printf 'test node: %s\n' "$*" >&2; }

if [ "$(uname -m)" != x86_64 ]; then
  say "only x86_64 releases are pinned; the tests that need them will skip"
  exit 0
fi
command -v npm > /dev/null || { say "npm is needed on PATH"; exit 1; }

hash=$(sha256sum "$lock_dir/package-lock.json" | cut -c1-16)
dest=${QUILLBARK_TEST_NODE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/quillbark/test-node/$hash}

# alias in node_modules, the version `node --version` must print
releases=("node24 v24.17.0" "node22 v22.24.0")

complete() {
  local dir=$1 entry alias want
  cmp -s "$lock_dir/package-lock.json" "$dir/package-lock.json" || return 1
  for entry in "${releases[@]}"; do
    read -r alias want <<< "$entry"
    [ "$("$dir/node_modules/$alias/bin/node" --version 2> /dev/null)" = "$want" ] || return 1
  done
}

if complete "$dest"; then
  printf '%s\n' "$dest"
  exit 0
fi

mkdir -p "$(dirname "$dest")"
exec 9> "$dest.lock"
flock 9
if complete "$dest"; then
  printf '%s\n' "$dest"
  exit 0
fi

staging=$(mktemp -d "$dest.staging.XXXXXX")
trap 'rm -rf "$staging"' EXIT
cp "$lock_dir/package.json" "$lock_dir/package-lock.json" "$staging/"
say "installing into $dest"
if ! (cd "$staging" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error > npm-ci.log 2>&1); then
  tail -20 "$staging/npm-ci.log" >&2
  say "npm ci failed"
  exit 1
fi
rm -f "$staging/npm-ci.log"
complete "$staging" || { say "a pinned release does not run here"; exit 1; }
rm -rf "$dest"
mv "$staging" "$dest"
trap - EXIT
printf '%s\n' "$dest"
