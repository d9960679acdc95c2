#!/usr/bin/env bash
# Runs clang-tidy's check that coroutines take no reference parameters over
# every source file of the program and the tool server. A coroutine reads its
# reference parameters after it first suspends, when the caller's objects may
# be gone. A new finding fails the run.
#
# Usage: scripts/tidy.sh [build-dir]   (default: build-tidy)
# The build folder is configured without precompiled headers (clang reads
# neither g++'s precompiled headers nor some of its flags); only the generated
# headers the sources include are built in it.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${1:-build-tidy}
tidy=${CLANG_TIDY:-clang-tidy-16}
if ! command -v "$tidy" >/dev/null 2>&1; then
  echo "tidy: $tidy not found (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

cmake -S . -B "$dir" -G Ninja -DQB_PCH=OFF -DQB_BUILD_TESTS=OFF >/dev/null
# The headers generated from the catalogues, which some sources include.
cmake --build "$dir" --target \
  src/generated/catalogue.stamp \
  src/generated/core/mcp/tool_catalogue.inc >/dev/null

checks='-*,cppcoreguidelines-avoid-reference-coroutine-parameters'
# clang 16 calls C++23 c++2b and does not know every g++ warning flag the
# build passes; libstdc++ offers std::expected only to compilers announcing
# C++20's final concepts, which clang 16 implements without announcing them.
extra=(--extra-arg=-std=c++2b --extra-arg=-Wno-unknown-warning-option
  --extra-arg=-Wno-unused-command-line-argument --extra-arg=-Wno-macro-redefined
  --extra-arg=-D__cpp_concepts=202002L --extra-arg=-ferror-limit=0)

report=$(mktemp)
trap 'rm -f "$report"' EXIT
# clang-tidy's own exit status is not read: its check also reports parameters
# of lambdas and local classes written inside a coroutine, which the reader
# below drops. A file clang cannot compile fails the run.
find src quillbark-mcp/src -name '*.cpp' -print0 | sort -z |
  xargs -0 -n 8 -P "$(nproc)" "$tidy" -p "$dir" --quiet "--checks=$checks" "${extra[@]}" \
    >"$report" 2>/dev/null || true
if grep -q 'clang-diagnostic-error' "$report"; then
  grep -A2 'clang-diagnostic-error' "$report" >&2
  echo "tidy: clang could not compile the files above" >&2
  exit 1
fi
# Coroutines that took references before this check ran are listed in
# scripts/tidy-known.txt; take a line out when its coroutine is fixed.
python3 scripts/tidy_findings.py scripts/tidy-known.txt <"$report"
echo "tidy: no new coroutine takes a reference parameter"
