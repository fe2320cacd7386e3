#!/usr/bin/env bash
# pcdtool's start, whole process, on two pinned processors: `--version` and a
# Base picture to PPM against the floor (a static program that only prints
# a line), with hyperfine's medians, and callgrind's instruction counts
# (stable on a loaded machine), and the libraries each run maps at start;
# also the default conversion (PNG with EXIF and XMP), which loads the
# metadata module (exiv2) when it runs.
#   bench/startup.sh [BUILD] [CPUS (default 0,1)]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
cpus=${2:-0,1}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
tool="$build/tools/pcdtool"
floor="$build/bench/startup_floor"
"$build/tests/pcdwrite" pack "$dir/base.pcd" --highest 3 >/dev/null
taskset -c "$cpus" hyperfine -N -w 10 -r "${RUNS:-100}" --export-json "$dir/times.json" \
  "$floor" "$tool --version" "$tool convert --force $dir/base.pcd -o $dir/out.ppm" \
  "$tool convert --force $dir/base.pcd -o $dir/out.png" >/dev/null
python3 - "$dir/times.json" <<'PY'
import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    print("%-70s median %6.2f ms" % (r["command"][-70:], r["median"] * 1000))
PY
names=("floor" "--version" "Base to PPM" "Base to PNG")
runs=("$floor" "$tool --version" "$tool convert --force $dir/base.pcd -o $dir/out2.ppm"
      "$tool convert --force $dir/base.pcd -o $dir/out2.png")
for i in 0 1 2 3; do
  run=${runs[$i]}
  refs=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null $run 2>&1 >/dev/null | awk '/refs/ {print $NF}')
  libs=$(LD_TRACE_LOADED_OBJECTS=1 ${run%% *} 2>/dev/null | grep -c '=>' || true)
  echo "${names[$i]}: $refs instructions, $libs libraries"
done
