#!/bin/bash
# The documents of a big collection: N loose packs (hard links of 32
# writer-made packs, a thousand to a folder; default 100000), a server of
# 4 workers with its default bounds. Prints how long the first making of a
# manifest of 1000 canvases, of a page of the list and of the collection
# takes, how long a made one takes to serve (medians), and the server's
# memory before and after 32 clients ask 4000 documents, each request with a
# Host of its own (so that no answer is another's), with its peak resident
# memory against the bound (--memory + --cache + --band-cache + 64 MB).
# Usage: [N=packs] bench/serve_documents.sh [BUILD]
serve_wait=6000  # tenths of a second a start-up may take
. "$(dirname "$0")/serve_common.sh"
n=${N:-100000}
mkdir -p "$dir/src" "$dir/col/f0"
for i in $(seq 32); do "$build/tests/pcdwrite" pack "$dir/src/p$i.pcd" --highest 3 --seed $i >/dev/null; done
for ((k = 0; k < n && k < 1000; k++)); do ln "$dir/src/p$((k % 32 + 1)).pcd" "$dir/col/f0/img$k.pcd"; done
for ((f = 1; f < n / 1000; f++)); do cp -al "$dir/col/f0" "$dir/col/f$f"; done
serve_start "$dir/col" --workers 4
url="http://127.0.0.1:$port"
took() { curl -s -o /dev/null -w "%{time_total}\n" "$@"; }
parts=$(( (n + 999) / 1000 ))
echo "packs $n ($parts loose manifests, $parts pages of the list); PSS at start $(( $(serve_pss) / 1024 )) MB"
# First makings: one part each (the workers share nothing, so a part is
# asked of one worker only when it is asked once).
for p in 2 3 4 5 6; do took "$url/iiif/manifests/loose/$p.json"; done | median |
  xargs printf 'first making of a manifest of 1000 canvases: %s s (median of 5 parts)\n'
for p in 2 3 4 5 6; do took "$url/api/images.json?page=$p"; done | median |
  xargs printf 'first making of a page of the list: %s s (median of 5 pages)\n'
took "$url/iiif/collection.json" | xargs printf 'first asking of the collection: %s s\n'
for i in $(seq 40); do took "$url/iiif/manifests/loose/2.json"; done | median |
  xargs printf 'a made manifest served again: %s s (median of 40)\n'
echo "PSS after the makings: $(( $(serve_pss) / 1024 )) MB"
# 4000 requests over 32 clients, each with a Host of its own.
for i in $(seq 4000); do
  case $((i % 4)) in
    0) echo "iiif/manifests/loose/$(( i % parts + 1 )).json" ;;
    1) echo "api/images.json?page=$(( i % parts + 1 ))" ;;
    2) echo "iiif/collection.json" ;;
    3) echo "iiif/manifests/loose/$(( (i * 7) % parts + 1 )).json" ;;
  esac | sed "s|^|$i |"
done | sed 's|/1.json$|.json|' >"$dir/asks"
ask() {
  xargs -P 32 -L 1 sh -c 'curl -s -o /dev/null -w "%{http_code}\n" -H "Host: h$0.test" "'"$url"'/$1"' \
    <"$dir/asks" >"$dir/codes"
}
serve_peak_during ask
echo "answers: $(sort "$dir/codes" | uniq -c | tr '\n' ' ') in $secs s"
echo "peak resident (all workers): $((peak / 1024)) MB (bound: 2048 + 128 + 512 + 64 = 2752 MB)"
echo "PSS after the load: $(( $(serve_pss) / 1024 )) MB"
