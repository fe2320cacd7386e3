#!/bin/bash
# Start-up and memory of the server on a big collection: N packs (hard
# links of 32 writer-made packs, a thousand to a folder) for each N
# given (default 10000 100000); the seconds until it listens and the
# proportional set size of all its processes, median of RUNS runs (3).
# A million packs take about 100 MB of disc for the folders' entries.
# Usage: [RUNS=n] bench/serve_collection.sh [BUILD] [N...]
serve_wait=6000  # tenths of a second a start-up may take
. "$(dirname "$0")/serve_common.sh"
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(10000 100000)
# Thirty-two packs: a file system allows some 65,000 links to one file.
mkdir -p "$dir/src"
for i in $(seq 32); do "$build/tests/pcdwrite" pack "$dir/src/p$i.pcd" --highest 3 --seed $i >/dev/null; done
for n in 0 "${counts[@]}"; do
  col="$dir/c$n"
  mkdir -p "$col"
  # One folder of links, then copies of it linked whole (a process a folder).
  for ((k = 0; k < n && k < 1000; k++)); do
    mkdir -p "$col/f0"
    ln "$dir/src/p$((k % 32 + 1)).pcd" "$col/f0/img$k.pcd"
  done
  for ((f = 1; f < n / 1000; f++)); do cp -al "$col/f0" "$col/f$f"; done
  [ "$n" -gt 0 ] || "$build/tests/pcdwrite" pack "$col/one.pcd" --highest 3 >/dev/null
  times=() sizes=()
  for ((run = 0; run < ${RUNS:-3}; run++)); do
    start=$(date +%s.%N)
    serve_start "$col" --workers 4
    ready=$(date +%s.%N)
    sleep 1
    times+=("$(echo "$ready - $start" | bc)") sizes+=("$(serve_pss)")
    serve_stop
  done
  t=$(printf '%s\n' "${times[@]}" | median) s=$(printf '%s\n' "${sizes[@]}" | median)
  [ "$n" -gt 0 ] || base=$s
  echo "packs $n: ready in ${t} s, PSS $((s / 1024)) MB over 4 workers ($(((s - base) / 1024)) MB beyond one pack)"
  rm -rf "$col"
done
