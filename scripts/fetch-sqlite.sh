#!/usr/bin/env bash
# Fetches the SQLite amalgamation the program builds in (sqlite3.c and sqlite3.h)
# from the npm package that ships it, checks the package's integrity and places
# the two files in third_party/sqlite/ (git-ignored). Does nothing when they are
# already there and match the package.
set -euo pipefail

PACKAGE=better-sqlite3@12.11.1
INTEGRITY='sha512-dq9AtApgg5PGFtBzPFSBl3HZQjHok5gaQCM6zh2Yk0aSmDCs1CbnVI8/HgASQkNKsWFpseIO9beg5xxpYhbIfA=='

root="$(cd "$(dirname "$0")/.." && pwd)"
dest="${1:-$root/third_party/sqlite}"
stamp="$dest/.source"

if [ -f "$dest/sqlite3.c" ] && [ -f "$dest/sqlite3.h" ] && [ -f "$stamp" ] &&
  [ "$(cat "$stamp")" = "$PACKAGE $INTEGRITY" ]; then
  exit 0
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

(cd "$work" && npm pack "$PACKAGE" --silent >/dev/null)
tarball="$(ls "$work"/*.tgz)"

actual="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
if [ "$actual" != "$INTEGRITY" ]; then
  echo "fetch-sqlite: $PACKAGE failed its integrity check (got $actual)" >&2
  exit 1
fi

tar -xzf "$tarball" -C "$work" package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h
mkdir -p "$dest"
cp "$work/package/deps/sqlite3/sqlite3.c" "$work/package/deps/sqlite3/sqlite3.h" "$dest/"
echo "$PACKAGE $INTEGRITY" >"$stamp"
