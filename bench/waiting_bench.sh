#!/usr/bin/env bash
# CPU of a waiting turn's status line, under a private Xvfb: a bare WebKitGTK
# program (bench/bare_webview.c) shows the chat's status line with the front
# end's own style sheet, beside the same line standing still in the same
# round. The figure is what the waiting line adds, in percent of one core; the
# same line with the endless spinner it replaced is measured beside it. Both
# with WebKit's compositing on (as the program runs) and off.
#   bash bench/waiting_bench.sh [--check] [--rounds N] [--build DIR]
# Run by qb_bench_check, QB_BENCH_BUILD names the build folder, whose
# programs are built already.
set -euo pipefail
check=""
rounds=11
seconds=${QB_BENCH_WAIT_SECONDS:-4}
build=${QB_BENCH_BUILD:-build}
while [ $# -gt 0 ]; do
  case $1 in
    --check) check=--check ;;
    --rounds) rounds=$2; shift ;;
    --build) build=$2; shift ;;
    *) echo "unknown: $1" >&2; exit 2 ;;
  esac
  shift
done
if [ -z "${QB_BENCH_BUILD:-}" ]; then
  cmake --build "$build" -j 4 --target bare_webview bench_verdict >/dev/null
fi
here=$(cd "$(dirname "$0")" && pwd)
bare=$(realpath "$build/bench/bare_webview")
verdict=$(realpath "$build/bench/bench_verdict")
scratch=$(mktemp -d /tmp/quillbark-waiting-bench.XXXXXX)
failed=0

display=:$((140 + RANDOM % 50))
Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true; rm -rf "$scratch"' EXIT
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.05; done

# The chat's status line while a turn waits, as ChatView renders it: the
# turn's seconds counted once a second, the indicator stepping with them.
# The still page shows the same line without either.
cp "$here/../frontend/src/styles.css" "$scratch/styles.css"
page() {  # name indicator-markup [style]
  cat >"$scratch/$1.html" <<EOF
<!doctype html><html><head><link rel="stylesheet" href="styles.css"><style>${3:-}</style></head>
<body><div class="status-line" role="status">$2 <span id="clock">Working · 0s</span></div>
<script>
  let seconds = 0;
  const clock = document.getElementById("clock");
  const spinner = document.querySelector(".spinner[data-step]");
  if ("$1" !== "still")
    setInterval(() => {
      seconds += 1;
      clock.textContent = "Working · " + seconds + "s";
      if (spinner) spinner.dataset.step = String(seconds % 4);
    }, 1000);
</script></body></html>
EOF
}
page still ''
page ours '<span class="spinner" data-step="0" aria-hidden="true"></span>'
page endless '<span class="spinner endless" aria-hidden="true"></span>' \
  '.endless { animation: endless 0.9s linear infinite; }
   @keyframes endless { to { transform: rotate(360deg); } }'

tree_of() {
  local all=$1 frontier=$1 next f
  while [ -n "$frontier" ]; do
    next=""
    for f in $frontier; do next="$next $(pgrep -P "$f" || true)"; done
    frontier=$(echo $next)
    all="$all $frontier"
  done
  echo $all
}

# Clock ticks of user and system time over a process tree.
tree_ticks() {
  local sum=0 p v
  for p in $(tree_of "$1"); do
    v=$(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || true)
    sum=$((sum + ${v:-0}))
  done
  echo $sum
}

# run_one PAGE COMPOSITING(0|1): percent of a core the tree used over the
# measured seconds, once the page has loaded and settled.
run_one() {
  local home="$scratch/home-$1" out="$scratch/$1.out" pid before after
  mkdir -p "$home"
  : >"$out"
  local envs=(PATH="$PATH" HOME="$home" DISPLAY="$display" XDG_RUNTIME_DIR="$home"
    XDG_CACHE_HOME="$home/cache" XDG_DATA_HOME="$home/data")
  [ "$2" = 0 ] && envs+=(WEBKIT_DISABLE_COMPOSITING_MODE=1)
  env -i "${envs[@]}" "$bare" "$scratch/$1.html" >"$out" 2>&1 &
  pid=$!
  for _ in $(seq 2000); do grep -q '^loaded ' "$out" && break; sleep 0.005; done
  grep -q '^loaded ' "$out" || { echo "no page load of $1" >&2; cat "$out" >&2; exit 1; }
  sleep 1
  before=$(tree_ticks "$pid")
  sleep "$seconds"
  after=$(tree_ticks "$pid")
  kill $(tree_of "$pid") 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v s="$seconds" \
    'BEGIN { printf "%.2f\n", 100 * t / hz / s }'
}

for compositing in 1 0; do
  mode=$([ $compositing = 1 ] && echo on || echo off)
  added="$scratch/added-$mode" endless="$scratch/endless-$mode"
  : >"$added"; : >"$endless"
  for r in $(seq "$rounds"); do
    # Alternate which page goes first.
    if [ $((r % 2)) = 0 ]; then
      o=$(run_one ours $compositing); i=$(run_one still $compositing)
      e=$(run_one endless $compositing)
    else
      e=$(run_one endless $compositing); i=$(run_one still $compositing)
      o=$(run_one ours $compositing)
    fi
    awk -v o="$o" -v i="$i" 'BEGIN { print o - i }' >>"$added"
    awk -v e="$e" -v i="$i" 'BEGIN { print e - i }' >>"$endless"
  done
  sort -n "$endless" | awk -v m="$mode" '{ v[NR] = $1 } END {
    printf "INFO the same line with the endless spinner it replaced, compositing %s: %s %s %s %% of a core over the still page (min median max)\n",
      m, v[1], v[int((NR + 1) / 2)], v[NR] }'
  "$verdict" --figure "CPU a waiting turn's status line (seconds and indicator) adds to a still page, compositing $mode" \
    --unit "% of a core" --goal '<=2' --absolute $check <"$added" || failed=1
done
exit $failed
