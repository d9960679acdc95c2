#!/usr/bin/env bash
# Start-up of the desktop program beside a bare WebKitGTK program of our own
# (bench/bare_webview.c), under a private Xvfb. The two take turns in every
# round, and each figure is printed as min / median / max with the pairwise
# ratio.
#   bash bench/startup_bench.sh [build folder] [rounds] [what]
# what: any of fresh, existing, memory, backup (default: all four)
#   fresh     start -> page loaded with a new data folder every time
#   existing  start -> page loaded with the data folder of an earlier start
#   memory    RSS and anonymous PSS of each process tree 5 s after load
#   backup    a day's first start (checked backup of a 200 MB database) against
#             a normal start of the same data folder
set -euo pipefail
build=${1:-build}
rounds=${2:-10}
what=${3:-"fresh existing memory backup"}
here=$(cd "$(dirname "$0")" && pwd)
cmake --build "$build" -j4 --target quillbark bare_webview >/dev/null
quillbark=$(realpath "$build/src/quillbark")
bare=$(realpath "$build/bench/bare_webview")
scratch=$(mktemp -d /tmp/quillbark-startup-bench.XXXXXX)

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

# stats [decimals]: min median max of the numbers on stdin
stats() {
  sort -g | awk -v d="${1:-0}" '{v[NR]=$1} END {m = NR % 2 ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2;
    f = "%8." d "f %8." d "f %8." d "f"; printf f, v[1], m, v[NR]}'
}

report() {  # title, file of "ours theirs" pairs, unit
  local title=$1 file=$2 unit=$3
  printf '%s (%s, min / median / max over %d rounds)\n' "$title" "$unit" "$(wc -l <"$file")"
  printf '  %-22s %s\n' "$4" "$(awk '{print $1}' "$file" | stats)"
  printf '  %-22s %s\n' "$5" "$(awk '{print $2}' "$file" | stats)"
  printf '  %-22s %s\n' "ratio (pairwise)" "$(awk '{printf "%.4f\n", $1 / $2}' "$file" | stats 3)"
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
  report "start to page loaded, $mode data folder" "$pairs" ms quillbark "bare WebKitGTK"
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
  report "RSS of the process tree 5 s after load" "$rss" MiB quillbark "bare WebKitGTK"
  report "anonymous PSS of the process tree 5 s after load" "$pss" MiB quillbark "bare WebKitGTK"
  printf '  %-22s %s\n' "difference" "$(awk '{print $1 - $2}' "$pss" | stats)"
}

backup_rounds() {
  local home="$scratch/q-big" pairs="$scratch/backup.pairs" ready="$scratch/ready.pairs" r
  local db="$home/config/com.quillbark.studio/quillbark.db"
  run_one quillbark "$home" >/dev/null  # creates the database
  # About 200 MB of ledger rows, written once.
  sqlite3 "$db" "PRAGMA journal_mode = WAL;
    INSERT OR IGNORE INTO projects (id, name, path) VALUES ('bench', 'Bench', '/tmp/bench');
    WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 47500)
    INSERT INTO planning_ledger (project_id, event_type, actor, payload_json)
    SELECT 'bench', 'files_changed', 'developer', json_object('files', hex(randomblob(1024)))
    FROM n;
    PRAGMA wal_checkpoint(TRUNCATE);" >/dev/null
  printf 'database: %s MB\n' "$(( $(stat -c %s "$db") / 1000000 ))"
  : >"$pairs"; : >"$ready"
  for r in $(seq "$rounds"); do
    local first normal
    # A day's first start: no backup of today yet.
    rm -f "$home"/config/com.quillbark.studio/backups/quillbark.db.backup-*
    first=$(run_one quillbark "$home")
    normal=$(run_one quillbark "$home")
    echo "${first%% *} ${normal%% *}" >>"$pairs"
    echo "${first##* } ${normal##* }" >>"$ready"
  done
  report "start to page loaded, day's first start (200 MB backup) against a normal start" \
    "$pairs" ms "first start" "normal start"
  report "start to data opened (backup and checks passed)" "$ready" ms "first start" \
    "normal start"
}

for w in $what; do
  case $w in
    fresh | existing) timing_rounds "$w" ;;
    memory) memory_rounds ;;
    backup) backup_rounds ;;
    *) echo "unknown: $w" >&2; exit 2 ;;
  esac
done
