# shellcheck shell=bash
# Sourced by the server's benchmarks: a scratch folder removed at exit, and
# serve_start FOLDER [options] to run pcdtool serve on a free loopback port
# (sets pid and port; the server is stopped at exit). Commands in
# serve_prefix (e.g. taskset -c 0-3) go before the program; pids added to
# also_stop are stopped at exit too, with their children.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
dir=$(mktemp -d)
pid=
serve_prefix=()
also_stop=()
# Stops process $1 and its children, and reaps it.
stop_tree() {
  local kids
  mapfile -t kids < <(pgrep -P "$1" || true)
  kill "$1" "${kids[@]}" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  local p
  [ -n "$pid" ] && stop_tree "$pid"
  for p in "${also_stop[@]}"; do stop_tree "$p"; done
  rm -rf "$dir"
}
trap cleanup EXIT
serve_start() {
  "${serve_prefix[@]}" "$build/tools/pcdtool" serve "$@" --port 0 >"$dir/out" 2>"$dir/err" &
  pid=$!
  for _ in $(seq "${serve_wait:-300}"); do grep -q http "$dir/out" 2>/dev/null && break; sleep 0.1; done
  port=$(sed -n 's|.*http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$dir/out")
}
serve_stop() {
  stop_tree "$pid"
  pid=
}
# What "$@" PID prints (a number) summed over process $tree_root (default:
# the server) and its children.
serve_sum() {
  local t=0 p v
  for p in "${tree_root:-$pid}" $(pgrep -P "${tree_root:-$pid}" || true); do
    v=$("$@" "$p" 2>/dev/null || true)
    t=$((t + ${v:-0}))
  done
  echo $t
}
rss_of() { sed -n 's/^VmRSS:\s*\([0-9]*\) kB/\1/p' "/proc/$1/status"; }
pss_of() { awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup"; }
peak_of() { sed -n 's/^VmHWM:\s*\([0-9]*\) kB/\1/p' "/proc/$1/status"; }
cpu_of() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# Resident kilobytes of the server's processes together.
serve_rss() { serve_sum rss_of; }
# Their proportional set size in kilobytes (shared pages counted once).
serve_pss() { serve_sum pss_of; }
# CPU time they have used, in clock ticks (a figure less swayed by other
# load on the machine than wall times).
serve_cpu() { serve_sum cpu_of; }
hz=$(getconf CLK_TCK)
# Runs "$@" in the background, sampling the server's resident memory every
# 20 ms until it ends: sets peak (kilobytes) and secs (its wall time).
serve_peak_during() {
  local r start load
  peak=0
  "$@" &
  load=$!
  start=$(date +%s.%N)
  while kill -0 $load 2>/dev/null; do
    r=$(serve_rss)
    [ "$r" -gt "$peak" ] && peak=$r
    sleep 0.02
  done
  wait $load || true
  secs=$(echo "$(date +%s.%N) - $start" | bc)
}
# The median of the numbers on standard input, one a line.
median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
