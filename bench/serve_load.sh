#!/usr/bin/env bash
# Load on pcdtool serve over the loopback address only: 64 connections fetch
# random 512 x 512 JPEG tiles for DURATION (default 30s) from a 16Base
# picture, then from a 64Base one (extension files); wrk reports throughput,
# median and 99th-percentile latency; the server's peak memory (all its
# processes) follows. The tile cache is off: every tile is decoded.
#   bench/serve_load.sh [BUILD] [extra serve options]
source "$(dirname "$0")/serve_common.sh"
duration=${DURATION:-30s}
"$build/tests/pcdwrite" sample "$dir/disc" >/dev/null
"$build/tests/pcdwrite" pack "$dir/b16.pcd" --highest 5 --seed 7
serve_start "$dir" --cache 0 "$@"
cat "$dir/out"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for c in "16Base b16 3072 2048" "64Base PCDTEST00001-0001 6144 4096"; do
  set -- $c
  echo "== $1: 64 connections, $duration"
  before=$(serve_cpu)
  wrk -t8 -c64 -d"$duration" --latency -s bench/serve_tiles.lua "http://127.0.0.1:$port" -- "$2" "$3" "$4" \
    >"$dir/wrk"
  grep -E "tiles/s|Non-2xx|Socket errors" "$dir/wrk"
  n=$(sed -n 's/^ *\([0-9]*\) requests in.*/\1/p' "$dir/wrk")
  echo "server CPU per tile: $(( ( $(serve_cpu) - before) * 1000000 / hz / (n > 0 ? n : 1) )) us"
done
echo "peak memory (sum of the processes' peaks): $(( $(serve_sum peak_of) / 1024 )) MB"
