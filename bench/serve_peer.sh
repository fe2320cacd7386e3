#!/usr/bin/env bash
# pcdtool serve against a common IIIF server on the same pictures, over the
# loopback address only. The peer is iipsrv (FastCGI behind lighttpd)
# reading a tiled pyramid that vips builds from the TIFF our tool writes of
# the pack; vips and the peer never see a .pcd file. Neither server keeps
# tiles (our --cache 0, its MAX_IMAGE_CACHE_SIZE=0); both are pinned to the
# same cores and loaded one at a time, alternating round by round.
#
# Throughput: wrk, 8 connections, cycles through the whole grid of every
# scale factor a viewer asks (the 256 x 256 grid with the peer's scale
# factors, the 512 x 512 grid with ours), the same list of tile URLs for
# both, at 16Base and at 64Base (extension files). Every URL is first
# checked to answer 200 with a JPEG on both servers. Medians over the rounds
# of tiles/s, p99 latency and server CPU per tile (its processes' time in
# /proc: ours with its workers, the peer's lighttpd with its iipsrv).
#
# Cold first view: a fresh start of a server, then info.json and the tiles
# of the level a 1280 x 800 viewer shows first (the smallest covering the
# picture as shown, on the server's own tile grid), 8 at a time on
# keep-alive connections; median of STARTS starts, with the files in the
# page cache and with the files the server reads dropped from it first.
#
#   bench/serve_peer.sh [BUILD [extra options of pcdtool serve]]
# Environment: ROUNDS (5), DURATION (5s, one wrk run), CPUS (the servers'
# cores, 0-3), WRK_CPUS (wrk's, 4-5), WORKERS (our processes: the cores in
# CPUS), THREADS (our requests at once in each, 2; the peer runs
# WORKERS x THREADS single-threaded iipsrv processes, so that both have as
# many requests in work at once), STARTS (cold starts of each, 5; 0: no
# cold view), CASES (default "16Base:256 16Base:512 64Base:256 64Base:512"),
# COPIES (1: each picture under that many names, hard links of the packs
# and of the pyramids, the tile list going through every copy's grid in
# turn, so that what a server keeps in memory cannot hold them all).
# shellcheck source=bench/serve_common.sh
source "$(dirname "$0")/serve_common.sh"
serve_opts=("$@")
rounds=${ROUNDS:-5}
duration=${DURATION:-5s}
if [ "$(nproc)" -ge 6 ]; then
  cpus=${CPUS:-0-3} wrk_cpus=${WRK_CPUS:-4-5}
else
  cpus=${CPUS:-0-$(($(nproc) - 1))} wrk_cpus=${WRK_CPUS:-$cpus}
fi
workers=${WORKERS:-$(taskset -c "$cpus" nproc)}
threads=${THREADS:-2}
starts=${STARTS:-5}
copies=${COPIES:-1}
procs=$((workers * threads))
iipsrv=${IIPSRV:-/usr/lib/iipimage-server/iipsrv.fcgi}
lighttpd=$(command -v lighttpd || echo /usr/sbin/lighttpd)
for t in vips wrk taskset curl "$lighttpd" "$iipsrv"; do
  command -v "$t" >/dev/null || { echo "serve_peer: $t is missing (scripts/setup installs it)" >&2; exit 1; }
done
serve_prefix=(taskset -c "$cpus")

# The pictures: a 16Base pack, and the sample disc, whose first pack has the
# 64Base extension files; each as an 8-bit TIFF by our tool, and the peer's
# pyramid of it. The pyramid's tiles are 256 x 256 (vips's default is 128):
# the peer's own grid, one stored tile for each of its 256 tiles.
mkdir "$dir/root" "$dir/www"
"$build/tests/pcdwrite" pack "$dir/root/b16.pcd" --highest 5 --seed 7 >/dev/null
"$build/tests/pcdwrite" sample "$dir/root/disc" >/dev/null
"$build/tools/pcdtool" convert "$dir/root/b16.pcd" --res 16base -o "$dir/b16.tif" >/dev/null
"$build/tools/pcdtool" convert "$dir/root/disc/photo_cd/images/img0001.pcd" --res 64base -o "$dir/b64.tif" >/dev/null
for p in b16 b64; do
  vips tiffsave "$dir/$p.tif" "$dir/$p-pyramid1.tif" --tile --pyramid --tile-width 256 --tile-height 256
done
for ((k = 2; k <= copies; k++)); do
  mkdir -p "$dir/root/copies/c$k"
  ln "$dir/root/b16.pcd" "$dir/root/copies/c$k/b16.pcd"
  # Without the disc information file, whose serial would name every copy alike.
  cp -al "$dir/root/disc" "$dir/root/copies/d$k"
  rm "$dir/root/copies/d$k/photo_cd/info.pcd"
  for p in b16 b64; do ln "$dir/$p-pyramid1.tif" "$dir/$p-pyramid$k.tif"; done
done
# Our identifiers of the copies of each picture (by its width), once ours runs.
declare -A ours_id=()
find_ids() {
  local p k=0 id
  for p in b16:3072 b64:6144; do
    k=0
    for id in $(curl -sf "http://127.0.0.1:$port/api/images.json" | python3 -c 'import json, sys
print(*sorted(i["id"] for i in json.load(sys.stdin)["images"] if i["width"] == int(sys.argv[1])))' "${p#*:}"); do
      k=$((k + 1)) ours_id[${p%:*}-$k]=$id
    done
    [ "$k" -eq "$copies" ] || { echo "serve_peer: $k copies of ${p%:*} served, not $copies" >&2; exit 1; }
  done
}

# The peer: lighttpd with WORKERS x THREADS iipsrv processes, no tile cache,
# our JPEG quality (90; its default is 75), one thread each.
peer_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$dir/lighttpd.conf" <<EOF
server.document-root = "$dir/www"
server.bind = "127.0.0.1"
server.port = $peer_port
server.errorlog = "$dir/lighttpd.err"
server.modules = ("mod_fastcgi")
fastcgi.server = ("/fcgi-bin/iipsrv.fcgi" => ((
  "socket" => "$dir/iipsrv.sock",
  "bin-path" => "$iipsrv",
  "check-local" => "disable",
  "min-procs" => $procs,
  "max-procs" => $procs,
  "bin-environment" => (
    "MAX_IMAGE_CACHE_SIZE" => "0",
    "JPEG_QUALITY" => "90",
    "OMP_NUM_THREADS" => "1"
  )
)))
EOF
: >"$dir/www/index.html"
peer=
peer_start() {
  rm -f "$dir"/iipsrv.sock*
  "${serve_prefix[@]}" "$lighttpd" -D -f "$dir/lighttpd.conf" >"$dir/lighttpd.out" 2>&1 &
  peer=$!
  also_stop=("$peer")
  for _ in $(seq 300); do
    [ "$(pgrep -c -P "$peer" || true)" -ge "$procs" ] && curl -sf -o /dev/null "http://127.0.0.1:$peer_port/index.html" && return
    sleep 0.1
  done
  echo "serve_peer: the peer did not start:" >&2
  cat "$dir/lighttpd.out" "$dir/lighttpd.err" >&2
  exit 1
}
peer_stop() {
  stop_tree "$peer"
  peer='' also_stop=()
}
ours_start() {
  serve_start "$dir/root" --cache 0 --workers "$workers" --threads "$threads" "${serve_opts[@]}"
  [ -n "$port" ] || { echo "serve_peer: pcdtool serve did not start:" >&2; cat "$dir/err" >&2; exit 1; }
  [ ${#ours_id[@]} -gt 0 ] || find_ids
}
# base|prefix of each server for copy $2 (default 1) of picture $1 (prefix
# + IIIF path = request).
ours_at() { echo "http://127.0.0.1:$port|/iiif/3/${ours_id[$1-${2:-1}]}/"; }
peer_at() { echo "http://127.0.0.1:$peer_port|/fcgi-bin/iipsrv.fcgi?IIIF=$dir/$1-pyramid${2:-1}.tif/"; }
# tiles SERVER PIC GRID-FILE: the paths of every copy's grid on that server.
tiles() {
  local k at
  for ((k = 1; k <= copies; k++)); do
    at=$("$1_at" "$2" "$k")
    sed "s|^|${at#*|}|" "$3"
  done
}

# grid SIDE WIDTH HEIGHT FACTOR...: every tile of the SIDE x SIDE grid at
# each scale factor, as IIIF region/size/rotation/quality.format.
grid() {
  local side=$1 w=$2 h=$3 s x y rw rh
  shift 3
  for s; do
    for ((y = 0; y < h; y += side * s)); do
      for ((x = 0; x < w; x += side * s)); do
        rw=$((w - x < side * s ? w - x : side * s)) rh=$((h - y < side * s ? h - y : side * s))
        echo "$x,$y,$rw,$rh/$(((rw + s - 1) / s)),$(((rh + s - 1) / s))/0/default.jpg"
      done
    done
  done
}
# info FIELD BASE|PREFIX: a figure of the picture's info.json (width,
# height, tile, factors).
info() {
  curl -sf "${2%%|*}${2#*|}info.json" | python3 -c 'import json, sys
i = json.load(sys.stdin); t = i["tiles"][0]
print({"width": i["width"], "height": i["height"], "tile": t["width"],
       "factors": " ".join(map(str, t["scaleFactors"]))}[sys.argv[1]])' "$1"
}
# check BASE FILE: every path of FILE answers 200 with a JPEG.
check() {
  sed "s|.*|url = \"$1&\"\noutput = \"/dev/null\"|" "$2" >"$dir/curl.cfg"
  curl -s --no-progress-meter --parallel --parallel-max 8 -K "$dir/curl.cfg" -w '%{http_code} %{content_type} %{url}\n' >"$dir/codes" || true
  local good
  good=$(grep -c '^200 image/jpeg ' "$dir/codes" || true)
  if [ "$good" -ne "$(wc -l <"$2")" ]; then
    echo "serve_peer: only $good of $(wc -l <"$2") tiles answered 200 with a JPEG at $1:" >&2
    grep -v '^200 image/jpeg ' "$dir/codes" | head -5 >&2
    exit 1
  fi
}
# load OUT ROOTPID BASE FILE: one wrk run through the paths of FILE;
# appends "tiles/s p99-ms errors CPU-us-per-tile" to OUT.
load() {
  local before n ticks
  before=$(tree_root=$2 serve_cpu)
  taskset -c "$wrk_cpus" wrk -t2 -c8 -d"$duration" --latency -s bench/serve_tiles.lua "$3" \
    -- list "" "$4" >"$dir/wrk"
  ticks=$(($(tree_root=$2 serve_cpu) - before))
  n=$(sed -n 's/^ *\([0-9]*\) requests in.*/\1/p' "$dir/wrk")
  awk -v n="${n:-0}" -v t="$ticks" -v hz="$hz" \
    '/^tiles\/s/ {printf "%s %s %s %.0f\n", $2, $7, $10, (n > 0 ? t * 1e6 / hz / n : 0)}' "$dir/wrk" >>"$1"
}
col() { awk -v c="$1" '{print $c}' "$2" | median; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}'; }
# verdict RATIO OP TARGET: the target beside the figure.
verdict() {
  [ -n "$3" ] || { echo "-"; return; }
  if awk -v r="$1" -v t="$3" -v op="$2" 'BEGIN {exit !(op == ">=" ? r >= t : r <= t)}'; then
    echo "$2$3 met"
  else
    echo "$2$3 NOT met"
  fi
}

echo "load before: $(uptime)"
echo "servers on cores $cpus, wrk on $wrk_cpus; ours: $workers workers x $threads threads," \
  "--cache 0 ${serve_opts[*]}; peer: $procs iipsrv processes behind lighttpd, MAX_IMAGE_CACHE_SIZE=0"
ours_start
peer_start
read -ra cases <<<"${CASES:-16Base:256 16Base:512 64Base:256 64Base:512}"
for c in "${cases[@]}"; do
  res=${c%:*} side=${c#*:} pic=b${res%Base}
  a=$(ours_at "$pic") b=$(peer_at "$pic")
  w=$(info width "$a") h=$(info height "$a")
  # The 256 grid with the peer's scale factors, the 512 grid with ours.
  if [ "$side" = 256 ]; then factors=$(info factors "$b"); else factors=$(info factors "$a"); fi
  # shellcheck disable=SC2086
  grid "$side" "$w" "$h" $factors >"$dir/grid"
  tiles ours "$pic" "$dir/grid" >"$dir/ours-urls"
  tiles peer "$pic" "$dir/grid" >"$dir/peer-urls"
  check "${a%%|*}" "$dir/ours-urls"
  check "${b%%|*}" "$dir/peer-urls"
  in=; [ "$copies" -eq 1 ] || in=" in each of $copies copies"
  echo "== $res ${w}x$h, $side grid: $(wc -l <"$dir/grid") tiles (scale factors $factors)$in," \
    "$rounds rounds of $duration"
  for _ in $(seq "$rounds"); do
    load "$dir/ours-$res-$side" "$pid" "${a%%|*}" "$dir/ours-urls"
    load "$dir/peer-$res-$side" "$peer" "${b%%|*}" "$dir/peer-urls"
  done
  for s in ours peer; do
    echo "   $s, each round: tiles/s $(awk '{print $1}' "$dir/$s-$res-$side" | xargs)," \
      "p99 ms $(awk '{print $2}' "$dir/$s-$res-$side" | xargs)"
  done
done
# The tile grids and scale factors each server announces, for the cold
# first views (known beforehand, so that their timing holds only requests).
declare -A first_side first_factors first_w first_h
for pic in b16 b64; do
  for s in ours peer; do
    at=$("${s}_at" "$pic")
    first_side[$s-$pic]=$(info tile "$at") first_factors[$s-$pic]=$(info factors "$at")
  done
  first_w[$pic]=$(info width "$at") first_h[$pic]=$(info height "$at")
done
serve_stop
peer_stop

# Cold first view of picture $1 by server $2 (ours or peer), with the
# files it reads dropped from the page cache first when $3 is 1: prints the
# seconds and the number of tiles.
firstview() {
  local at side w h s f files
  if [ "$2" = ours ]; then
    ours_start
    at=$(ours_at "$1")
    if [ "$1" = b16 ]; then files=$dir/root/b16.pcd; else files=$dir/root/disc; fi
  else
    peer_start
    at=$(peer_at "$1") files=$dir/$1-pyramid1.tif
  fi
  [ "$3" = 1 ] || files=
  side=${first_side[$2-$1]} w=${first_w[$1]} h=${first_h[$1]} s=1
  for f in ${first_factors[$2-$1]}; do
    if [ $((f * 1280)) -le "$w" ] || [ $((f * 800)) -le "$h" ]; then s=$f; fi
  done
  grid "$side" "$w" "$h" "$s" >"$dir/first"
  python3 - "${at%%|*}" "${at#*|}" "$dir/first" ${files:+"$files"} <<'PY'
import http.client, os, sys, threading, time, urllib.parse
base, prefix, paths = urllib.parse.urlsplit(sys.argv[1]), sys.argv[2], open(sys.argv[3]).read().split()
for top in sys.argv[4:]:
    for folder, _, names in os.walk(top) if os.path.isdir(top) else [("", [], [top])]:
        for name in names:
            fd = os.open(os.path.join(folder, name), os.O_RDONLY)
            os.fsync(fd)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            os.close(fd)
refused = []
def get(conn, path):
    conn.request("GET", prefix + path)
    r = conn.getresponse()
    r.read()
    if r.status != 200:
        refused.append("%s%s answered %d" % (prefix, path, r.status))
def fetch(conn):
    while True:
        try:
            path = paths.pop()
        except IndexError:
            return
        get(conn, path)
conns = [http.client.HTTPConnection(base.hostname, base.port) for _ in range(8)]
start = time.perf_counter()
count = len(paths)
get(conns[0], "info.json")
workers = [threading.Thread(target=fetch, args=(c,)) for c in conns]
for t in workers: t.start()
for t in workers: t.join()
elapsed = time.perf_counter() - start
if refused:
    sys.exit("serve_peer: " + refused[0])
print("%.4f %d" % (elapsed, count))
PY
  if [ "$2" = ours ]; then serve_stop; else peer_stop; fi
}
if [ "$starts" -gt 0 ]; then
  for pic in b16 b64; do
    for _ in $(seq "$starts"); do
      for evict in 0 1; do
        firstview "$pic" ours $evict >>"$dir/first-ours-$pic-$evict"
        firstview "$pic" peer $evict >>"$dir/first-peer-$pic-$evict"
      done
    done
  done
fi

echo
echo "load after: $(uptime)"
echo "medians of $rounds rounds (tiles/s, p99 ms, server CPU us per tile); ratio = ours / peer"
printf '%-16s %8s %8s %6s %-14s %8s %8s %6s %-13s %7s %7s %s\n' case "ours/s" "peer/s" ratio target \
  "ours p99" "peer p99" ratio target "ours us" "peer us" errors
for c in "${cases[@]}"; do
  res=${c%:*} side=${c#*:}
  o="$dir/ours-$res-$side" p="$dir/peer-$res-$side"
  ot=$(col 1 "$o") pt=$(col 1 "$p") op=$(col 2 "$o") pp=$(col 2 "$p")
  tr=$(ratio "$ot" "$pt") lr=$(ratio "$op" "$pp")
  case "$res $side" in
    "16Base 256") tt=1.5 lt=1 ;;
    "16Base 512") tt=2 lt=1 ;;
    *) tt=1.2 lt= ;;
  esac
  errors=$(awk '{e += $3} END {print e}' "$o" "$p")
  printf '%-16s %8s %8s %6s %-14s %8s %8s %6s %-13s %7s %7s %s\n' "$res $side grid" "$ot" "$pt" "$tr" \
    "$(verdict "$tr" ">=" "$tt")" "$op" "$pp" "$lr" "$(verdict "$lr" "<=" "$lt")" "$(col 4 "$o")" "$(col 4 "$p")" \
    "$errors"
done
[ "$starts" -gt 0 ] || exit 0
echo "cold first view (1280 x 800 viewer: info.json and the tiles of its first level; median of $starts fresh starts)"
for pic in b16 b64; do
  for evict in 0 1; do
    o=$dir/first-ours-$pic-$evict p=$dir/first-peer-$pic-$evict
    r=$(ratio "$(col 1 "$o")" "$(col 1 "$p")")
    if [ $evict = 0 ]; then how="files cached"; else how="files read anew"; fi
    printf '%-6s %-15s ours %6.1f ms (%2s tiles of %s), peer %6.1f ms (%2s tiles of %s): ratio %s %s\n' \
      "$([ $pic = b16 ] && echo 16Base || echo 64Base)" "$how" \
      "$(awk -v s="$(col 1 "$o")" 'BEGIN {print s * 1000}')" "$(col 2 "$o")" "${first_side[ours-$pic]}" \
      "$(awk -v s="$(col 1 "$p")" 'BEGIN {print s * 1000}')" "$(col 2 "$p")" "${first_side[peer-$pic]}" \
      "$r" "$(verdict "$r" "<=" 0.5)"
  done
done
