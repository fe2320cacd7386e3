# Sourced by the server's benchmarks: a scratch folder removed at exit, and
# serve_start FOLDER [options] to run pcdtool serve on a free loopback port
# (sets pid and port; the server is stopped at exit).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
dir=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
serve_start() {
  "$build/tools/pcdtool" serve "$@" --port 0 >"$dir/out" 2>"$dir/err" &
  pid=$!
  for _ in $(seq "${serve_wait:-300}"); do grep -q http "$dir/out" 2>/dev/null && break; sleep 0.1; done
  port=$(sed -n 's|.*http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$dir/out")
}
# What "$@" PID prints (a number) summed over the server's processes.
serve_sum() {
  local t=0 p
  for p in "$pid" $(pgrep -P "$pid" || true); do
    t=$((t + $("$@" "$p" 2>/dev/null || echo 0)))
  done
  echo $t
}
rss_of() { sed -n 's/^VmRSS:\s*\([0-9]*\) kB/\1/p' "/proc/$1/status"; }
pss_of() { awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup"; }
# Resident kilobytes of the server's processes together.
serve_rss() { serve_sum rss_of; }
# Their proportional set size in kilobytes (shared pages counted once).
serve_pss() { serve_sum pss_of; }
