#!/usr/bin/env bash
# Runs every benchmark given with --check and fails when any of them failed
# a goal (or could not run). Each prints its own PASS/FAIL line per figure.
#   run_bench_check.sh program-or-script...
# QB_BENCH_ROUNDS sets the rounds of each (default: the bench's own, 11).
set -uo pipefail
extra=()
[ -n "${QB_BENCH_ROUNDS:-}" ] && extra=(--rounds "$QB_BENCH_ROUNDS")
failed=()
for bench in "$@"; do
  name=$(basename "$bench")
  echo "== $name"
  if [[ $bench == *.sh ]]; then
    bash "$bench" --check "${extra[@]}"
  else
    "$bench" --check "${extra[@]}"
  fi
  status=$?
  [ "$status" = 0 ] || failed+=("$name (exit $status)")
done
if [ "${#failed[@]}" -gt 0 ]; then
  printf 'benchmarks that failed their goal: %s\n' "${failed[*]}"
  exit 1
fi
echo "every benchmark met its goal ($# run)"
