#!/bin/sh
# Instructions of the residual passes and of a whole 16Base RGB request, one
# call each, counted by callgrind (repeatable, whatever the machine's load):
#   bench/residual_instructions.sh [build dir]
# Each line: what, the instructions of the call, those of the residual
# passes in it (line search, decoding and addition), and those of the
# decoder's own loops (PCDHapply, PCDHdecode, PCDHskip, pcdDecodeAhead,
# exclusive).
set -eu
build=${1:-build}
prog="$build/bench/bench_huffman"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for what in request luma chroma 4base; do
  case $what in
    request) fn=PCDgetBlock ;;
    luma) fn=PCDapply16TVy ;;
    chroma) fn=PCDapply16TVc ;;
    4base) fn=PCDapply4TV ;;
  esac
  valgrind --tool=callgrind --callgrind-out-file="$out/$what" --toggle-collect="$fn" \
    "$prog" --once=$what >/dev/null 2>&1
  total=$(callgrind_annotate "$out/$what" | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
  # The three passes inclusive (their line search, decoding and addition),
  # and the decoder's own loops exclusive.
  passes=$(callgrind_annotate --threshold=100 --inclusive=yes "$out/$what" |
    awk 'match($0, /:(pcdA|a)pply(4Base|16Luma|16Chroma)\(/) {
           k = substr($0, RSTART, RLENGTH); sub(/.*pply/, "", k); gsub(",", "", $1)
           if ($1 + 0 > m[k]) m[k] = $1 + 0 }
         END { for (k in m) s += m[k]; print s + 0 }')
  decoder=$(callgrind_annotate --threshold=100 "$out/$what" |
    awk '/decodeCore|:PCDH(apply|decode|skip) |:pcdDecodeAhead/ { gsub(",", "", $1); s += $1 } END { print s + 0 }')
  echo "$what: $total instructions; residual passes $passes, of which decoder loops $decoder"
done
