#!/bin/bash
# Start-up and memory of the server on a big collection: N packs (hard
# links of four writer-made packs, a thousand to a folder) for each N
# given (default 10000 100000); the seconds until it listens and the
# proportional set size of all its processes, median of three runs.
# Usage: bench/serve_collection.sh [BUILD] [N...]
. "$(dirname "$0")/serve_common.sh"
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(10000 100000)
mkdir -p "$dir/src"
for i in 1 2 3 4; do "$build/tests/pcdwrite" pack "$dir/src/p$i.pcd" --highest 3 --seed $i >/dev/null; done
for n in 0 "${counts[@]}"; do
  col="$dir/c$n"
  mkdir -p "$col"
  for ((k = 0; k < n; k++)); do
    f="$col/f$((k / 1000))"
    ((k % 1000)) || mkdir -p "$f"
    ln "$dir/src/p$((k % 4 + 1)).pcd" "$f/img$k.pcd"
  done
  [ "$n" -gt 0 ] || "$build/tests/pcdwrite" pack "$col/one.pcd" --highest 3 >/dev/null
  times=() sizes=()
  for run in 1 2 3; do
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
