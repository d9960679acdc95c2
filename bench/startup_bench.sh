#!/usr/bin/env bash
# Start-up of the desktop program beside bare programs of our own, under a
# private Xvfb. The two sides take turns in every round; each figure is the
# median of the pairwise ratios against its goal (bench_verdict prints the
# PASS or FAIL line).
#   bash bench/startup_bench.sh [--check] [--rounds N] [--build DIR] [what...]
# what: any of fresh, existing, memory, data (default: all four)
#   fresh     start -> page loaded with a new data folder every time, against
#             a bare WebKitGTK program loading our page (bench/bare_webview.c)
#   existing  the same with the data folder of an earlier start
#   memory    anonymous PSS of each process tree 5 s after load
#   data      a day's first start (the checked backup) of a database of many
#             small ledger rows at 50, 160 and 500 MB: start -> data opened,
#             against a bare program that copies the same file and runs
#             PRAGMA quick_check on the copy (bench/backup_floor.c)
# Run by qb_bench_check, QB_BENCH_BUILD names the build folder, whose
# programs are built already.
set -euo pipefail
check=""
rounds=11
build=${QB_BENCH_BUILD:-build}
what=()
while [ $# -gt 0 ]; do
  case $1 in
    --check) check=--check ;;
    --rounds) rounds=$2; shift ;;
    --build) build=$2; shift ;;
    *) what+=("$1") ;;
  esac
  shift
done
[ ${#what[@]} -gt 0 ] || what=(fresh existing memory data)
if [ -z "${QB_BENCH_BUILD:-}" ]; then
  cmake --build "$build" -j 4 --target quillbark bare_webview ledger_fill backup_floor \
    bench_verdict >/dev/null
fi
quillbark=$(realpath "$build/src/quillbark")
bare=$(realpath "$build/bench/bare_webview")
fill=$(realpath "$build/bench/ledger_fill")
floor=$(realpath "$build/bench/backup_floor")
verdict=$(realpath "$build/bench/bench_verdict")
scratch=$(mktemp -d /tmp/quillbark-startup-bench.XXXXXX)
failed=0

display=:$((90 + RANDOM % 50))
Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true; rm -rf "$scratch"' EXIT
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.05; done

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

# Sums a field of smaps_rollup (kB) over a process tree.
tree_kib() {
  local field=$1 pid=$2 sum=0 v p
  for p in $(tree_of "$pid"); do
    v=$(awk -v f="$field:" '$1 == f {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || true)
    sum=$((sum + ${v:-0}))
  done
  echo $sum
}

# The time stamp (ns) of the first line matching $2 logged in folder $1 at
# or after $3 (ns).
log_time_ns() {
  local line t
  while IFS= read -r line; do
    t=$(date -d "${line%%Z*}Z" +%s%N)
    if [ "$t" -ge "$3" ]; then
      echo "$t"
      return 0
    fi
  done < <(grep -h "$2" "$1"/data/Quillbark/logs/quillbark.log.* 2>/dev/null || true)
  return 1
}

# run_one quillbark|bare HOME [memory]: prints "ms" or "ms rss_kib pss_anon_kib"
# (and for quillbark the ms until the data opened, or -).
run_one() {
  local kind=$1 home=$2 memory=${3:-} out="$2/stdout" start end pid ready="-"
  mkdir -p "$home"
  : >"$out"
  local envs=(PATH="$PATH" HOME="$home" DISPLAY="$display" WEBKIT_DISABLE_COMPOSITING_MODE=1
    XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache"
    XDG_RUNTIME_DIR="$home" QUILLBARK_LOG=info)
  start=$(date +%s%N)
  if [ "$kind" = quillbark ]; then
    env -i "${envs[@]}" "$quillbark" >"$out" 2>&1 &
  else
    env -i "${envs[@]}" "$bare" >"$out" 2>&1 &
  fi
  pid=$!
  end=""
  for _ in $(seq 3000); do
    if [ "$kind" = quillbark ]; then
      end=$(log_time_ns "$home" "finished loading its page" "$start" || true)
    else
      end=$(awk '/^loaded / {print $2; exit}' "$out")
    fi
    [ -n "$end" ] && break
    sleep 0.005
  done
  [ -n "$end" ] || { echo "no page load from $kind" >&2; cat "$out" >&2; exit 1; }
  if [ "$kind" = quillbark ]; then
    for _ in $(seq 3000); do
      ready=$(log_time_ns "$home" "migration checksum repair" "$start" || true)
      [ -n "$ready" ] && break
      sleep 0.005
    done
    ready=$(( (ready - start) / 1000000 ))
  fi
  local result="$(( (end - start) / 1000000 ))"
  if [ -n "$memory" ]; then
    sleep 5
    result="$result $(tree_kib Rss "$pid") $(tree_kib Pss_Anon "$pid")"
  fi
  kill $(tree_of "$pid") 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "$result $ready"
}

# judge FIGURE UNIT GOAL OURS BASE < "ours base" pairs
judge() {
  "$verdict" --figure "$1" --unit "$2" --goal "$3" --ours "$4" --base "$5" $check || failed=1
}

timing_rounds() {  # fresh|existing
  local mode=$1 pairs="$scratch/$1.pairs" q b r
  : >"$pairs"
  if [ "$mode" = existing ]; then
    run_one quillbark "$scratch/q-existing" >/dev/null
    run_one bare "$scratch/b-existing" >/dev/null
  fi
  for r in $(seq "$rounds"); do
    local qh="$scratch/q-existing" bh="$scratch/b-existing"
    if [ "$mode" = fresh ]; then qh="$scratch/q-$r"; bh="$scratch/b-$r"; fi
    # Alternate which program goes first.
    if [ $((r % 2)) = 0 ]; then
      q=$(run_one quillbark "$qh"); b=$(run_one bare "$bh")
    else
      b=$(run_one bare "$bh"); q=$(run_one quillbark "$qh")
    fi
    echo "${q%% *} ${b%% *}" >>"$pairs"
    [ "$mode" = fresh ] && rm -rf "$qh" "$bh"
  done
  judge "start to page loaded, $mode data folder" ms '<=1.05' quillbark "bare WebKitGTK" <"$pairs"
}

memory_rounds() {
  local rss="$scratch/rss.pairs" pss="$scratch/pss.pairs" q b r
  : >"$rss"; : >"$pss"
  run_one quillbark "$scratch/q-mem" >/dev/null
  run_one bare "$scratch/b-mem" >/dev/null
  for r in $(seq "$rounds"); do
    if [ $((r % 2)) = 0 ]; then
      q=$(run_one quillbark "$scratch/q-mem" memory); b=$(run_one bare "$scratch/b-mem" memory)
    else
      b=$(run_one bare "$scratch/b-mem" memory); q=$(run_one quillbark "$scratch/q-mem" memory)
    fi
    read -r _ qr qp _ <<<"$q"
    read -r _ br bp _ <<<"$b"
    echo "$((qr / 1024)) $((br / 1024))" >>"$rss"
    echo "$((qp / 1024)) $((bp / 1024))" >>"$pss"
  done
  "$verdict" --figure "anonymous PSS of the process tree 5 s after load, over bare WebKitGTK" \
    --unit MiB --goal '<=8' --absolute $check < <(awk '{print $1 - $2}' "$pss") || failed=1
}

# Milliseconds of one run of the floor: copy the file, quick_check the copy.
floor_ms() {
  local start end
  rm -f "$2"
  start=$(date +%s%N)
  "$floor" "$1" "$2"
  end=$(date +%s%N)
  rm -f "$2"
  echo $(( (end - start) / 1000000 ))
}

data_rounds() {
  local mb r first base
  for mb in ${QB_BENCH_DATA_SIZES:-50 160 500}; do
    local home="$scratch/q-data-$mb" pairs="$scratch/data-$mb.pairs"
    local db="$home/config/com.quillbark.studio/quillbark.db"
    run_one quillbark "$home" >/dev/null  # creates the database
    "$fill" "$db" "$mb" >"$scratch/fill.out"
    printf 'database: %s\n' "$(cat "$scratch/fill.out")"
    : >"$pairs"
    for r in $(seq "$rounds"); do
      # A day's first start after a clean exit: no backup of today, an empty log.
      rm -f "$home"/config/com.quillbark.studio/backups/quillbark.db.backup-*
      "$fill" "$db" 0 >/dev/null
      if [ $((r % 2)) = 0 ]; then
        first=$(run_one quillbark "$home"); base=$(floor_ms "$db" "$scratch/floor-copy.db")
      else
        base=$(floor_ms "$db" "$scratch/floor-copy.db"); first=$(run_one quillbark "$home")
      fi
      echo "${first##* } $base" >>"$pairs"
    done
    judge "data opened on the day's first start, $mb MB of ledger rows" ms '<=1.5' \
      "first start" "copy + quick_check" <"$pairs"
    rm -rf "$home"
  done
}

for w in "${what[@]}"; do
  case $w in
    fresh | existing) timing_rounds "$w" ;;
    memory) memory_rounds ;;
    data) data_rounds ;;
    *) echo "unknown: $w" >&2; exit 2 ;;
  esac
done
exit $failed
