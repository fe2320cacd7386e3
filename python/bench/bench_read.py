"""read() of a whole 16Base RGB picture on one thread against the same request made in C
(PCDgetBlock through the shared library), in one process on one pack.

    /usr/bin/python3 python/bench/bench_read.py [BUILD_DIR] [--runs N]

Prints the median wall time of each over N interleaved runs (default 21),
and the binding's cost over the C request. The C request runs twice: into a
buffer kept across runs, and into a new buffer each run as read() does.
Then 4 different 16Base packs read one after the other on one thread and at
once on 4 threads (one handle each): the median wall time of each.
"""

import argparse
import ctypes
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default="build")
    ap.add_argument("--runs", type=int, default=21)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    sys.path.insert(0, os.path.join(build, "python"))
    import numpy as np
    import pcdtoolkit

    lib = ctypes.CDLL(os.path.join(build, "toolkit", "libpcdtoolkit.so"))
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "img.pcd")
        subprocess.run([os.path.join(build, "tests", "pcdwrite"), "pack", path, "--highest", "5"], check=True)
        image = ctypes.c_void_p()
        assert lib.PCDopen(path.encode(), ctypes.byref(image)) == 0
        for call, value in ((lib.PCDsetResolution, 5), (lib.PCDsetFormat, 11), (lib.PCDsetTransform, 0)):
            assert call(image, value) == 0
        assert lib.PCDsetPlaneColumn(image, 1, ctypes.c_int16(3)) == 0
        width, height = 3072, 2048
        kept = np.empty((height, width, 3), np.uint8)

        def c_request(buffer):
            assert lib.PCDgetBlock(image, None, buffer.ctypes.data_as(ctypes.c_void_p), width * 3) == 0
            return buffer

        pack = pcdtoolkit.open(path)
        runs = {
            "read()": lambda: pack.read("16base", orientation="stored", threads=1),
            "C, kept buffer": lambda: c_request(kept),
            "C, new buffer": lambda: c_request(np.empty((height, width, 3), np.uint8)),
        }
        assert np.array_equal(runs["read()"](), runs["C, kept buffer"]())
        times = {name: [] for name in runs}
        for _ in range(args.runs):
            for name, run in runs.items():
                start = time.perf_counter()
                run()
                times[name].append(time.perf_counter() - start)
        pack.close()
        lib.PCDclose(image)
    medians = {name: statistics.median(t) * 1000 for name, t in times.items()}
    for name, ms in medians.items():
        print("%-16s median %7.2f ms over %d runs" % (name, ms, args.runs))
    for c in ("C, kept buffer", "C, new buffer"):
        print("read() over %s: %+.1f %%" % (c, (medians["read()"] / medians[c] - 1) * 100))
    threads_vs_one(build, pcdtoolkit, args.runs)


def threads_vs_one(build, pcdtoolkit, runs):
    with tempfile.TemporaryDirectory() as tmp:
        paths = [os.path.join(tmp, "p%d.pcd" % k) for k in range(4)]
        for k, path in enumerate(paths):
            subprocess.run([os.path.join(build, "tests", "pcdwrite"), "pack", path, "--highest", "5",
                            "--seed", str(11 + k)], check=True)
        packs = [pcdtoolkit.open(p) for p in paths]

        def one_thread():
            for pack in packs:
                pack.read("16base", orientation="stored", threads=1)

        def four_threads():
            threads = [threading.Thread(target=pack.read, args=("16base",),
                                        kwargs={"orientation": "stored", "threads": 1})
                       for pack in packs]
            for t in threads:
                t.start()
            for t in threads:
                t.join()

        times = {"4 packs, 1 thread": [], "4 packs, 4 threads": []}
        for _ in range(runs):
            for name, run in zip(times, (one_thread, four_threads)):
                start = time.perf_counter()
                run()
                times[name].append(time.perf_counter() - start)
        for pack in packs:
            pack.close()
    medians = [statistics.median(t) * 1000 for t in times.values()]
    for name, ms in zip(times, medians):
        print("%-18s median %7.2f ms over %d runs" % (name, ms, runs))
    print("speed-up on 4 threads: %.2fx" % (medians[0] / medians[1]))


if __name__ == "__main__":
    main()
