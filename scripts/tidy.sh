#!/usr/bin/env bash
# Runs clang-tidy's check that coroutines take no reference parameters over
# every source file of the program and the tool server, and over the headers
# of both, where coroutines are defined too. A coroutine reads its reference
# parameters after it first suspends, when the caller's objects may be gone.
# Any finding fails the run, and so does a file clang-tidy could not get
# through (a compile error or a crash of clang-tidy itself).
#
# Usage: scripts/tidy.sh [build-dir]   (default: build-tidy)
#        scripts/tidy.sh --self-test     (the fixture's part alone)
# The build folder is configured without precompiled headers (clang reads
# neither g++'s precompiled headers nor some of its flags); only the generated
# headers the sources include are built in it.
#
# Before the sources, the check runs on scripts/tidy-fixture/, whose
# coroutines it must find (a header's, one with a trailing return type), and
# the runner is shown a clang-tidy that crashes, which must fail it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

dir=${1:-build-tidy}
tidy=${CLANG_TIDY:-clang-tidy-16}
if ! command -v "$tidy" >/dev/null 2>&1; then
  echo "tidy: $tidy not found (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

checks='-*,cppcoreguidelines-avoid-reference-coroutine-parameters'
# clang 16 calls C++23 c++2b and does not know every g++ warning flag the
# build passes; libstdc++ offers std::expected only to compilers announcing
# C++20's final concepts, which clang 16 implements without announcing them.
extra=(--extra-arg=-std=c++2b --extra-arg=-Wno-unknown-warning-option
  --extra-arg=-Wno-unused-command-line-argument --extra-arg=-Wno-macro-redefined
  --extra-arg=-D__cpp_concepts=202002L --extra-arg=-ferror-limit=0)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs the command given as arguments on each NUL-separated file of stdin, in
# parallel, the file in place of the argument @FILE@, keeping each file's
# output and exit status in folder $1.
run_each() {
  local out=$1
  shift
  mkdir -p "$out"
  xargs -0 -n 1 -P "$(nproc)" bash -c '
    out=$1 file=${!#}
    set -- "${@:2:$#-2}"
    args=()
    for arg in "$@"; do
      if [ "$arg" = @FILE@ ]; then args+=("$file"); else args+=("$arg"); fi
    done
    log="$out/$(printf %s "$file" | md5sum | cut -c1-32)"
    printf %s "$file" >"$log.file"
    status=0
    "${args[@]}" >"$log.out" 2>"$log.err" || status=$?
    echo "$status" >"$log.status"' _ "$out" "$@"
}

# Fails, naming each file, when clang-tidy stopped on one: a non-zero exit
# (it exits 0 with findings, which are warnings) or its own words for a file
# it could not process. Otherwise prints every file's findings.
check_runs() {
  local out=$1 failed=0 log file status
  for log in "$out"/*.status; do
    log=${log%.status}
    file=$(cat "$log.file")
    status=$(cat "$log.status")
    if grep -q 'clang-diagnostic-error' "$log.out"; then
      grep -A2 'clang-diagnostic-error' "$log.out" >&2
      echo "tidy: clang could not compile $file" >&2
      failed=1
    elif [ "$status" != 0 ] || grep -qs 'Error while processing' "$log.out" "$log.err"; then
      tail -n 20 "$log.err" >&2
      echo "tidy: clang-tidy failed on $file (exit status $status)" >&2
      failed=1
    fi
  done
  [ "$failed" = 0 ] || return 1
  cat "$out"/*.out
}

# The header filter: headers under these folders of this checkout.
headers_under() {
  local escaped
  escaped=$(printf %s "$root" | sed 's/[.[\*^$()+?{|]/\\&/g')
  local IFS='|'
  printf '^%s/(%s)/' "$escaped" "$*"
}

self_test() {
  local fixture=scripts/tidy-fixture got want
  printf '%s\0' "$root/$fixture/use.cpp" |
    run_each "$work/fixture" "$tidy" --quiet "--checks=$checks" \
      "--header-filter=$(headers_under "$fixture")" @FILE@ -- -std=c++2b -I "$root/$fixture"
  got=$(check_runs "$work/fixture" | python3 scripts/tidy_findings.py |
    sed -E 's/^([^:]*):[0-9]+:[0-9]+: coroutine ([^ ]*) .*/\1: \2/' | sort) || true
  want=$(printf '%s\n' \
    "$fixture/coroutines.h: leading_size(name)" \
    "$fixture/coroutines.h: trailing_size(name)" \
    "$fixture/use.cpp: by_reference(n)" | sort)
  if [ "$got" != "$want" ]; then
    printf 'tidy: the check missed its fixture; expected\n%s\ngot\n%s\n' "$want" "$got" >&2
    return 1
  fi
  # A clang-tidy that crashes, or gives up on a file, fails the run.
  local crash
  for crash in 'kill -SEGV $$' 'echo "Error while processing $0." >&2'; do
    rm -rf "$work/crash"
    printf '%s\0' "$fixture/use.cpp" | run_each "$work/crash" bash -c "$crash" @FILE@ 2>/dev/null
    if check_runs "$work/crash" >/dev/null 2>&1; then
      echo "tidy: a clang-tidy that stopped ($crash) went unnoticed" >&2
      return 1
    fi
  done
}

self_test
[ "$dir" = --self-test ] && exit 0

cmake -S . -B "$dir" -G Ninja -DQB_PCH=OFF -DQB_BUILD_TESTS=OFF >/dev/null
# The headers generated from the catalogues, which some sources include.
cmake --build "$dir" --target \
  src/generated/catalogue.stamp \
  src/generated/core/mcp/tool_catalogue.inc >/dev/null

find src quillbark-mcp/src -name '*.cpp' -print0 | sort -z |
  run_each "$work/sources" "$tidy" -p "$dir" --quiet "--checks=$checks" \
    "--header-filter=$(headers_under src quillbark-mcp/src)" "${extra[@]}" @FILE@
check_runs "$work/sources" >"$work/report"
python3 scripts/tidy_findings.py <"$work/report"
echo "tidy: no coroutine takes a reference parameter"
