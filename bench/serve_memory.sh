#!/usr/bin/env bash
# Peak and idle resident memory of pcdtool serve under whole-picture load,
# over the loopback address only: 16 clients ask 48 different whole 64Base
# pictures (6144 x 4096; the sample disc's 64Base pack in 48 copies, hard
# links, so that no answer repeats), against one process with 16 threads, a
# budget of 256 MB, a 1 MB cache and 32 MB of decoded bands; then 16
# clients ask 768 tiles of 512 x 512 spread over the 48 pictures (each its
# own bands: some 3.6 GB of them through the 32 MB). Resident memory of the
# server's processes together is sampled every 20 ms; the idle figure is
# taken 5 s after the last answer. The bound is --memory + --cache +
# --band-cache + 64 MB.
#   bench/serve_memory.sh [BUILD] [extra serve options]
source "$(dirname "$0")/serve_common.sh"
"$build/tests/pcdwrite" sample "$dir/one" >/dev/null
mkdir "$dir/root"
for i in $(seq -w 1 48); do cp -al "$dir/one" "$dir/root/copy$i"; done
serve_start "$dir/root" --workers 1 --threads 16 --memory 256 --cache 1 --band-cache 32 "$@"
rss() { serve_rss; }
echo "idle before: $(( $(rss) / 1024 )) MB"
curl -s "http://127.0.0.1:$port/api/images.json" |
  python3 -c 'import json, sys; [print(i["id"]) for i in json.load(sys.stdin)["images"] if i["width"] == 6144]' |
  sed "s|.*|http://127.0.0.1:$port/iiif/3/&/full/max/0/default.jpg|" >"$dir/urls"
# run NAME: the URLs of $dir/urls asked 16 at once, resident memory sampled.
ask() { xargs -P 16 -n 1 curl -s -o /dev/null -w "%{http_code}\n" <"$dir/urls" >"$dir/codes"; }
run() {
  serve_peak_during ask
  echo "answers: $(sort "$dir/codes" | uniq -c | tr '\n' ' ')"
  echo "$1 in $secs s"
  echo "peak resident: $((peak / 1024)) MB (bound: --memory 256 + --cache 1 + --band-cache 32 + 64 = 353 MB)"
}
run "48 whole 64Base pictures"
sed 's|full/max/0/default.jpg||' "$dir/urls" | while read -r base; do
  for k in $(seq 0 15); do echo "$base$(( (k % 12) * 512 )),$(( (k * 5 % 8) * 512 )),512,512/max/0/default.jpg"; done
done >"$dir/tiles"
mv "$dir/tiles" "$dir/urls"
run "768 tiles of 48 64Base pictures"
sleep 5
echo "idle after 5 s: $(( $(rss) / 1024 )) MB"
