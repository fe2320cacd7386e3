#!/usr/bin/env bash
# Peak and idle resident memory of pcdtool serve under whole-picture load,
# over the loopback address only: 16 clients ask 48 different whole 64Base
# pictures (6144 x 4096; the sample disc's 64Base pack in 48 copies, hard
# links, so that no answer repeats), against one process with 16 threads, a
# budget of 256 MB and a 1 MB cache. Resident memory of the server's
# processes together is sampled every 20 ms; the idle figure is taken 5 s
# after the last answer.
#   bench/serve_memory.sh [BUILD] [extra serve options]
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
"$build/tests/pcdwrite" sample "$dir/one" >/dev/null
mkdir "$dir/root"
for i in $(seq -w 1 48); do cp -al "$dir/one" "$dir/root/copy$i"; done
"$build/tools/pcdtool" serve "$dir/root" --port 0 --workers 1 --threads 16 --memory 256 --cache 1 "$@" \
  >"$dir/out" 2>"$dir/err" &
pid=$!
for _ in $(seq 300); do grep -q http "$dir/out" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's|.*http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$dir/out")
rss() {
  local t=0
  for p in "$pid" $(pgrep -P "$pid" || true); do
    t=$((t + $(sed -n 's/^VmRSS:\s*\([0-9]*\) kB/\1/p' "/proc/$p/status" 2>/dev/null || echo 0)))
  done
  echo $t
}
echo "idle before: $(( $(rss) / 1024 )) MB"
curl -s "http://127.0.0.1:$port/api/images.json" |
  python3 -c 'import json, sys; [print(i["id"]) for i in json.load(sys.stdin)["images"] if i["width"] == 6144]' |
  sed "s|.*|http://127.0.0.1:$port/iiif/3/&/full/max/0/default.jpg|" >"$dir/urls"
peak=0
( xargs -P 16 -n 1 curl -s -o /dev/null -w "%{http_code}\n" <"$dir/urls" >"$dir/codes" ) &
load=$!
start=$(date +%s.%N)
while kill -0 $load 2>/dev/null; do
  r=$(rss)
  [ "$r" -gt "$peak" ] && peak=$r
  sleep 0.02
done
end=$(date +%s.%N)
echo "answers: $(sort "$dir/codes" | uniq -c | tr '\n' ' ')"
echo "48 whole 64Base pictures in $(echo "$end - $start" | bc) s"
echo "peak resident: $((peak / 1024)) MB (--memory 256 --cache 1)"
sleep 5
echo "idle after 5 s: $(( $(rss) / 1024 )) MB"
