"""A picture read in bands on threads: the same pixels as one thread, for
every orientation, rectangles, formats and 64Base with its extension; the
threads argument and PCD_THREADS."""

import os
import subprocess
import sys

import numpy as np
import pytest

import pcdtoolkit
from pcdfiles import disc, images, turned16  # noqa: F401 (fixtures)


@pytest.mark.parametrize("orientation", ["upright", "stored"] + list(range(8)))
def test_16base_on_threads_is_one_threads_picture(turned16, orientation):
    with pcdtoolkit.open(turned16) as pack:
        one = pack.read("16base", orientation=orientation, threads=1)
        for threads in (2, 8):
            assert np.array_equal(pack.read("16base", orientation=orientation, threads=threads), one)


@pytest.mark.parametrize("res,rect,orientation,format", [
    ("16base", (1, 3, 2001, 1801), 5, "ycc"),
    ("16base", None, 2, "gray"),
    ("64base", None, "upright", "rgb"),
    ("64base", None, 5, "rgb"),
    ("64base", (2001, 1001, 1999, 2300), 3, "ycc"),
    ("64base", (5, 3, 2599, 3998), 7, "gray"),
])
def test_rectangles_and_64base_on_threads_are_one_threads_picture(images, res, rect, orientation, format):
    with pcdtoolkit.open(images[0]) as pack:
        one = pack.read(res, rect=rect, orientation=orientation, format=format, threads=1)
        assert np.array_equal(pack.read(res, rect=rect, orientation=orientation, format=format, threads=6), one)


def test_the_archival_road_on_threads_is_one_threads_picture(images):
    with pcdtoolkit.open(images[0]) as pack:
        one = pack.read("16base", depth=16, colorspace="rec2020", threads=1)
        assert np.array_equal(pack.read("16base", depth=16, colorspace="rec2020", threads=4), one)


@pytest.mark.parametrize("threads,error", [(0, ValueError), (-3, ValueError), ("2", TypeError),
                                           (2.0, TypeError), (True, TypeError)])
def test_threads_must_be_a_positive_integer(images, threads, error):
    with pcdtoolkit.open(images[2]) as pack:
        with pytest.raises(error, match="threads"):
            pack.read(threads=threads)


def test_pcd_threads_sets_the_default(images):
    """Threads the process gains while 64Base reads run: PCD_THREADS=1
    starts none, PCD_THREADS=3 two beside the caller's."""
    program = (
        "import os, sys, threading, time, pcdtoolkit\n"
        "seen = []\n"
        "def watch():\n"
        "    while not done:\n"
        "        seen.append(len(os.listdir('/proc/self/task')))\n"
        "        time.sleep(0.0005)\n"
        "done = False\n"
        "w = threading.Thread(target=watch); w.start()\n"
        "time.sleep(0.05); base = len(os.listdir('/proc/self/task'))\n"
        "with pcdtoolkit.open(sys.argv[1]) as pack:\n"
        "    for _ in range(3): pack.read('64base')\n"
        "done = True; w.join()\n"
        "print(max(seen) - base)\n")
    counts = {}
    for value in ("1", "3"):
        env = dict(os.environ, PCD_THREADS=value)
        out = subprocess.run([sys.executable, "-c", program, str(images[0])], env=env, check=True,
                             capture_output=True, text=True, timeout=120).stdout
        counts[value] = int(out.split()[-1])
    assert counts == {"1": 0, "3": 2}
