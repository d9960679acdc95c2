#!/usr/bin/env bash
# Times the desktop program from start to its window's page loaded, under a
# private Xvfb, and reads the idle memory of its process tree.
#   bash bench/startup_bench.sh [build folder] [runs]
set -euo pipefail
build=${1:-build}
runs=${2:-7}
program=$(realpath "$build/src/quillbark")
display=:$((90 + RANDOM % 50))
Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true' EXIT
sleep 1

times=()
for i in $(seq "$runs"); do
  home=$(mktemp -d)
  start=$(date +%s%N)
  env -i PATH="$PATH" HOME="$home" DISPLAY="$display" WEBKIT_DISABLE_COMPOSITING_MODE=1 \
    XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home" \
    QUILLBARK_LOG=info "$program" >/dev/null 2>&1 &
  pid=$!
  log=""
  for _ in $(seq 600); do
    log=$(ls "$home"/data/Quillbark/logs/quillbark.log.* 2>/dev/null | head -1 || true)
    if [ -n "$log" ] && grep -q "finished loading its page" "$log"; then break; fi
    sleep 0.01
  done
  end=$(date +%s%N)
  times+=($(( (end - start) / 1000000 )))
  if [ "$i" = "$runs" ]; then
    sleep 3
    kb=0
    tree=$pid
    frontier=$pid
    while [ -n "$frontier" ]; do
      next=""
      for f in $frontier; do next="$next $(pgrep -P "$f" || true)"; done
      frontier=$(echo $next)
      tree="$tree $frontier"
    done
    for p in $tree; do
      v=$(awk '/^VmRSS/ {print $2}' /proc/$p/status 2>/dev/null || echo 0)
      kb=$((kb + v))
    done
    echo "idle memory of the process tree: $((kb / 1024)) MiB"
  fi
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$home"
done
sorted=$(printf '%s\n' "${times[@]}" | sort -n)
echo "start to page loaded (ms): $(echo $sorted)"
echo "median: $(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p") ms"
