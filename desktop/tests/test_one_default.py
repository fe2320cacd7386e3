"""One default picture by every road: pcdtool convert, the Python package's
read(), Pillow's Image.open through our plugin, the GdkPixbuf loader (a file
by name) and the server's info.json give the same picture, or the same
size, for packs with and without extension files, cut short, and with
damaged extension files; what is lost is said once where a road can say it."""

import json
import os
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest

from pcdfiles import PCDTOOL, read_pnm
from test_loader import check, env  # noqa: F401 (fixture)

sys.path.insert(0, os.path.join(os.environ["PCD_SOURCE_DIR"], "tests", "serve"))

READ = """
import json, sys, warnings
import numpy as np
from PIL import Image
import pcdtoolkit, pcdtoolkit.pillow
path, out = sys.argv[1], sys.argv[2]
warnings.simplefilter("always")
with warnings.catch_warnings(record=True) as python:
    with pcdtoolkit.open(path) as pack:
        np.save(out + ".python.npy", pack.read())
        pack.read(rect=(0, 0, 1, 1))
with warnings.catch_warnings(record=True) as pillow:
    with Image.open(path) as im:
        np.save(out + ".pillow.npy", np.asarray(im))
print(json.dumps({"python": [str(w.message) for w in python], "pillow": [str(w.message) for w in pillow]}))
"""


def python_env():
    e = dict(os.environ, PYTHONPATH=os.path.join(os.environ["PCD_BUILD_DIR"], "python"))
    if os.environ.get("ASAN_RUNTIME"):
        e["LD_PRELOAD"] = os.environ["ASAN_RUNTIME"] + ":" + os.environ["CXX_RUNTIME"]
        e["ASAN_OPTIONS"] = "detect_leaks=0"
    return e


def residual(ext):
    return sorted(n for n in os.listdir(os.path.join(ext, "64base")) if n != "info.ic")


def fifo(path):
    os.remove(path)
    os.mkfifo(path)


# name: (sample image, damage of (pack, extension folder) or None, resolution
# the default gives, what the note names)
CASES = {
    "extension": (0, None, "64base", None),
    "no-extension": (0, lambda p, e: shutil.rmtree(e), "16base", None),
    "4base-turned": (1, None, "4base", None),
    "base": (2, None, "base", None),
    "cut-in-16base": (0, lambda p, e: (shutil.rmtree(e), os.truncate(p, 2_000_000)), "4base", "16base"),
    "cut-in-16base-with-extension": (0, lambda p, e: os.truncate(p, 2_000_000), "4base", "16base"),
    "missing-residual-file": (0, lambda p, e: os.remove(os.path.join(e, "64base", residual(e)[-1])), "16base",
                              "res"),
    "empty-residual-file": (0, lambda p, e: os.truncate(os.path.join(e, "64base", residual(e)[0]), 0), "16base",
                            "res"),
    "fifo-residual-file": (0, lambda p, e: fifo(os.path.join(e, "64base", residual(e)[0])), "16base", "res"),
    "cut-index": (0, lambda p, e: os.truncate(os.path.join(e, "64base", "info.ic"), 200), "16base", "info.ic"),
}


@pytest.fixture(scope="module")
def shelf(disc, tmp_path_factory):
    """One disc folder per case below one root."""
    root = tmp_path_factory.mktemp("shelf")
    for name, (image, damage, _, _) in CASES.items():
        top = root / name / "photo_cd"
        (top / "images").mkdir(parents=True)
        pack = top / "images" / "img0001.pcd"
        shutil.copy(disc / "photo_cd" / "images" / ("img%04d.pcd" % (image + 1)), pack)
        if image == 0:
            shutil.copytree(disc / "photo_cd" / "ipe" / "img0001", top / "ipe" / "img0001")
        if damage:
            damage(str(pack), str(top / "ipe" / "img0001"))
    return root


@pytest.fixture(scope="module")
def server(shelf):
    import harness
    s = harness.Server(str(shelf))
    images = json.loads(s.get("/api/images.json")[1])["images"]
    yield s, {i["id"].split("~")[0]: i["id"] for i in images}
    s.stop()


@pytest.mark.parametrize("name", CASES)
def test_every_road_gives_one_default(env, shelf, server, tmp_path, name):  # noqa: F811
    _, _, res, lost = CASES[name]
    pack = shelf / name / "photo_cd" / "images" / "img0001.pcd"
    out = tmp_path / "tool.ppm"
    done = subprocess.run([PCDTOOL, "convert", str(pack), "-o", str(out)], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    assert re.search(r"\b%s \d+x\d+" % re.escape(res), done.stdout), done.stdout
    want = read_pnm(out)
    notes = [line for line in done.stderr.splitlines() if "converted at" in line]
    assert len(notes) == (1 if lost else 0), done.stderr
    if lost:
        assert lost in notes[0] and res in notes[0], notes

    got = subprocess.run([sys.executable, "-c", READ, str(pack), str(tmp_path / "x")], capture_output=True,
                         text=True, env=python_env(), timeout=300)
    assert got.returncode == 0, got.stderr
    said = json.loads(got.stdout)
    for road in ("python", "pillow"):
        assert len(said[road]) == (1 if lost else 0), said  # once a pack, however often read
        if lost:
            assert lost in said[road][0] and res in said[road][0], said
    assert np.array_equal(np.load(tmp_path / "x.python.npy"), want)
    assert np.array_equal(np.load(tmp_path / "x.pillow.npy"), want)

    loaded = check(env, "file", pack, tmp_path / "pixbuf.ppm")
    assert loaded.returncode == 0, loaded.stderr
    assert np.array_equal(read_pnm(tmp_path / "pixbuf.ppm"), want)

    s, ids = server
    info = json.loads(s.get("/iiif/3/%s/info.json" % ids[name])[1])
    assert (info["height"], info["width"]) == want.shape[:2]
    assert max(z["width"] for z in info["sizes"]) == want.shape[1]
    # The last rows and columns of the largest size are served, as pcdtool has them.
    h, w = want.shape[:2]
    tile = s.picture("/iiif/3/%s/%d,%d,64,64/max/0/default.png" % (ids[name], w - 64, h - 64))
    assert np.array_equal(np.asarray(tile.convert("RGB")), want[h - 64:, w - 64:])


def test_info_and_disc_say_what_is_lost(shelf, tmp_path):
    for name, (_, _, res, lost) in CASES.items():
        pack = shelf / name / "photo_cd" / "images" / "img0001.pcd"
        done = subprocess.run([PCDTOOL, "info", "--json", str(pack)], capture_output=True, text=True, timeout=60)
        facts = json.loads(done.stdout)["files"][0]
        # 64base comes from the extension: its own highest stored stays 16base.
        assert facts["highest_readable"] == res, (name, facts)
        assert ("highest_readable_why" in facts) == bool(lost), (name, facts)
        if lost:
            assert lost in facts["highest_readable_why"], (name, facts)
            text = subprocess.run([PCDTOOL, "info", str(pack)], capture_output=True, text=True, timeout=60).stdout
            assert re.search(r"highest_readable: %s \(.*%s" % (re.escape(res), re.escape(lost)), text), text
    # A 16base named for a cut pack fails with the resolution whose data is missing.
    cut = shelf / "cut-in-16base" / "photo_cd" / "images" / "img0001.pcd"
    for asked in ("16base", "64base"):
        done = subprocess.run([PCDTOOL, "convert", str(cut), "--res", asked, "-o", str(tmp_path / "x.ppm")],
                              capture_output=True, text=True, timeout=300)
        assert done.returncode == 1 and "ends inside the 16base data" in done.stderr, done.stderr
    # 64base named where a residual file is a FIFO: the failure names that file.
    fifo = shelf / "fifo-residual-file" / "photo_cd" / "images" / "img0001.pcd"
    done = subprocess.run([PCDTOOL, "convert", str(fifo), "--res", "64base", "-o", str(tmp_path / "x.ppm")],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 1 and "64base/res000.ipr: unsupported" in done.stderr, done.stderr
    # disc: every picture converted, the degraded ones counted and each named once.
    done = subprocess.run([PCDTOOL, "disc", "-r", str(shelf), "-o", str(tmp_path / "out"), "--type", "pgm",
                           "--format", "gray"], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    degraded = [n for n, c in CASES.items() if c[3]]
    assert "%d of %d pictures converted" % (len(CASES), len(CASES)) in done.stdout, done.stdout
    assert "%d degraded" % len(degraded) in done.stdout, done.stdout
    for name in degraded:
        assert done.stdout.count("degraded: %s/" % (shelf / name)) == 1, done.stdout
        pack = str(shelf / name / "photo_cd" / "images" / "img0001.pcd")
        assert [line.startswith(pack + ":") for line in done.stderr.splitlines()].count(True) == 1, done.stderr


def misplace_a_middle_segment(ext):
    """Moves one pointer of the first record's table, halfway down, off its
    segment: only decoding that row shows it."""
    index = os.path.join(ext, "64base", "info.ic")
    with open(index, "r+b") as f:
        data = bytearray(f.read())
        records = int.from_bytes(data[44:48], "big") + 2
        body = records + 2
        width, rows = int.from_bytes(data[body + 2:body + 4], "big"), int.from_bytes(data[body + 4:body + 6], "big")
        segments = width // int.from_bytes(data[body + 10:body + 12], "big")
        table = int.from_bytes(data[body + 12:body + 16], "big")
        at = table + 6 * (segments * (rows // 2) + segments // 2) + 2
        data[at:at + 4] = (int.from_bytes(data[at:at + 4], "big") + 1).to_bytes(4, "big")
        f.seek(0)
        f.write(data)


def test_damage_found_only_while_decoding_gives_way_by_default(shelf, tmp_path):
    """The tool and read() fall back a resolution with one note; 64base
    named fails with the extension's words."""
    top = tmp_path / "disc" / "photo_cd"
    shutil.copytree(shelf / "extension" / "photo_cd", top)
    misplace_a_middle_segment(str(top / "ipe" / "img0001"))
    pack = top / "images" / "img0001.pcd"
    done = subprocess.run([PCDTOOL, "convert", str(pack), "-o", str(tmp_path / "x.ppm")], capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert "16base 3072x2048" in done.stdout, done.stdout
    notes = [line for line in done.stderr.splitlines() if "converted at 16base" in line]
    assert len(notes) == 1 and "64base" in notes[0], done.stderr
    want = read_pnm(tmp_path / "x.ppm")
    done = subprocess.run([PCDTOOL, "convert", str(pack), "--res", "64base", "-o", str(tmp_path / "y.ppm")],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 1 and "64base extension files unusable" in done.stderr, done.stderr
    script = """
import sys, warnings
import numpy as np
import pcdtoolkit
warnings.simplefilter("always")
with warnings.catch_warnings(record=True) as said:
    with pcdtoolkit.open(sys.argv[1]) as pack:
        np.save(sys.argv[2], pack.read())
assert len(said) == 1 and "read at 16base" in str(said[0].message), [str(w.message) for w in said]
"""
    got = subprocess.run([sys.executable, "-c", script, str(pack), str(tmp_path / "x.npy")], capture_output=True,
                         text=True, env=python_env(), timeout=300)
    assert got.returncode == 0, got.stderr
    assert np.array_equal(np.load(tmp_path / "x.npy"), want)
