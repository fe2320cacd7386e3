"""read() of one whole picture in bands on 1, 2 and 8 threads: 16Base, and
64Base with the extension's residuals, RGB, upright.

    /usr/bin/python3 python/bench/bench_threads.py [BUILD_DIR] [--runs N] [--cpus LIST]

Prints the median wall time of each thread count over N interleaved runs
(default 15) and its ratio to one thread's. --cpus pins the process to those
processors (as taskset's list: 0-7, 0,1), so that a count runs on as many
cores as it asks for.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

THREADS = (1, 2, 8)


def cpu_list(text):
    cpus = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default="build")
    ap.add_argument("--runs", type=int, default=15)
    ap.add_argument("--cpus", type=cpu_list)
    args = ap.parse_args()
    if args.cpus:
        os.sched_setaffinity(0, args.cpus)
    build = os.path.abspath(args.build)
    sys.path.insert(0, os.path.join(build, "python"))
    import numpy as np
    import pcdtoolkit

    with tempfile.TemporaryDirectory() as tmp:
        # img0001 of the sample disc: 16Base with its extension tree.
        subprocess.run([os.path.join(build, "tests", "pcdwrite"), "sample", tmp], check=True,
                       stdout=subprocess.DEVNULL)
        path = os.path.join(tmp, "photo_cd", "images", "img0001.pcd")
        with pcdtoolkit.open(path) as pack:
            for res in ("16base", "64base"):
                one = pack.read(res, threads=1)
                for n in THREADS[1:]:
                    assert np.array_equal(pack.read(res, threads=n), one), (res, n)
                times = {n: [] for n in THREADS}
                for _ in range(args.runs):
                    for n in THREADS:
                        start = time.perf_counter()
                        pack.read(res, threads=n)
                        times[n].append(time.perf_counter() - start)
                base = statistics.median(times[1])
                for n in THREADS:
                    ms = statistics.median(times[n]) * 1000
                    print("%-7s %d thread%s: median %7.2f ms over %d runs, %.2fx one thread"
                          % (res, n, " " if n == 1 else "s", ms, args.runs, ms / 1000 / base))


if __name__ == "__main__":
    main()
