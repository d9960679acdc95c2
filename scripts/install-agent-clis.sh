#!/usr/bin/env bash
# Installs the agent programs the interop tests drive (Claude Code, Codex, Gemini CLI, Copilot CLI)
# and the MCP reference peers (SDK client, both Inspector CLIs, the conformance suite)
# at the versions pinned in scripts/agent-clis/package-lock.json, into a cache folder outside the
# checkout, and prints that folder on stdout (messages go to stderr):
#
#   export QUILLBARK_AGENT_CLIS_DIR="$(bash scripts/install-agent-clis.sh)"
#
# The folder is $QUILLBARK_AGENT_CLIS_DIR when set, else
# ${XDG_CACHE_HOME:-~/.cache}/quillbark/agent-clis/<first 16 hex digits of the lock's SHA-256>,
# so a changed lock gets a fresh folder and the tests find the one matching this checkout.
# `npm ci` checks every package against the lock's integrity hashes. Install scripts are not run,
# except Claude Code's own, which puts its native program in place.
#
# QUILLBARK_SKIP_AGENT_CLIS=1 skips the install (the interop tests then skip too), except under
# CI=true, where a program that cannot be installed fails the run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lock_dir=$here/agent-clis
say() { printf 'agent CLIs: %s\n' "$*" >&2; }

in_ci=false
[ "${CI:-}" = true ] && in_ci=true
if [ "${QUILLBARK_SKIP_AGENT_CLIS:-}" = 1 ]; then
  if $in_ci; then
    say "QUILLBARK_SKIP_AGENT_CLIS=1 is ignored under CI=true: the interop tests must run there"
  else
    say "skipped (QUILLBARK_SKIP_AGENT_CLIS=1); the interop tests will skip"
    exit 0
  fi
fi

fail() {
  say "$*"
  $in_ci || say "set QUILLBARK_SKIP_AGENT_CLIS=1 to run the tests without them"
  exit 1
}

# name in node_modules/.bin, package, pinned version (read from the lock)
programs=(
  "claude @anthropic-ai/claude-code"
  "codex @openai/codex"
  "gemini @google/gemini-cli"
  "copilot @github/copilot"
)
# The MCP reference peers the tool server's tests speak to; the tests run them
# with the pinned Node.js (third_party/node), so they are only checked by version.
mcp_peers=(
  @modelcontextprotocol/sdk
  @modelcontextprotocol/inspector
  @modelcontextprotocol/inspector-2
  @modelcontextprotocol/conformance
)

command -v node > /dev/null && command -v npm > /dev/null || fail "node and npm are needed on PATH"
major=$(node -p 'process.versions.node.split(".")[0]')
[ "$major" -ge 20 ] || fail "node 20 or later is needed (found $(node --version))"

hash=$(sha256sum "$lock_dir/package-lock.json" | cut -c1-16)
dest=${QUILLBARK_AGENT_CLIS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/quillbark/agent-clis/$hash}

pinned() { node -p 'require(process.argv[1]).packages["node_modules/" + process.argv[2]].version' \
  "$lock_dir/package-lock.json" "$1"; }

installed_version() { node -p 'require(process.argv[1]).version' "$1/node_modules/$2/package.json" 2> /dev/null; }

# True when every program is in place at its pinned version.
complete() {
  local dir=$1 entry name package
  cmp -s "$lock_dir/package-lock.json" "$dir/package-lock.json" || return 1
  for entry in "${programs[@]}"; do
    read -r name package <<< "$entry"
    [ -x "$dir/node_modules/.bin/$name" ] || return 1
    [ "$(node -p 'require(process.argv[1]).version' "$dir/node_modules/$package/package.json" 2> /dev/null)" \
      = "$(pinned "$package")" ] || return 1
  done
  for package in "${mcp_peers[@]}"; do
    [ "$(installed_version "$dir" "$package")" = "$(pinned "$package")" ] || return 1
  done
  [ -f "$dir/.installed" ]
}

if complete "$dest"; then
  say "already installed in $dest"
  printf '%s\n' "$dest"
  exit 0
fi

mkdir -p "$(dirname "$dest")"
# One installer at a time per folder: parallel test runs share the cache.
exec 9> "$dest.lock"
flock 9
if complete "$dest"; then
  say "already installed in $dest"
  printf '%s\n' "$dest"
  exit 0
fi

started=$(date +%s)
staging=$(mktemp -d "$dest.staging.XXXXXX")
trap 'rm -rf "$staging"' EXIT
cp "$lock_dir/package.json" "$lock_dir/package-lock.json" "$staging/"
say "installing into $dest"
if ! (cd "$staging" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error > npm-ci.log 2>&1); then
  tail -20 "$staging/npm-ci.log" >&2
  fail "npm ci failed"
fi
if ! (cd "$staging/node_modules/@anthropic-ai/claude-code" && node install.cjs > /dev/null 2>&1); then
  fail "Claude Code's native program could not be put in place"
fi
# Each program must start; a home of its own keeps what it writes out of the user's.
mkdir -p "$staging/home"
for entry in "${programs[@]}"; do
  read -r name package <<< "$entry"
  want=$(pinned "$package")
  got=$(HOME=$staging/home timeout 60 "$staging/node_modules/.bin/$name" --version < /dev/null 2> /dev/null | head -1 || true)
  case "$got" in *"$want"*) ;; *) fail "$name does not run or is not $want (it says: ${got:-nothing})" ;; esac
done
rm -rf "$staging/home"
for package in "${mcp_peers[@]}"; do
  want=$(pinned "$package")
  got=$(installed_version "$staging" "$package" || true)
  [ "$got" = "$want" ] || fail "$package is not $want (found ${got:-nothing})"
done
touch "$staging/.installed"
rm -rf "$dest"
mv "$staging" "$dest"
trap - EXIT
say "installed in $(($(date +%s) - started)) s: $(for e in "${programs[@]}"; do read -r n p <<< "$e"; printf '%s@%s ' "$p" "$(pinned "$p")"; done)$(for p in "${mcp_peers[@]}"; do printf '%s@%s ' "$p" "$(pinned "$p")"; done)"
printf '%s\n' "$dest"
