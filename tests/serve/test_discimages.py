"""The server with disc images among the files under its folder: an ISO
image and a raw image with its cue sheet give the images, identifiers and
pixels the same disc gives as a folder; a broken image takes nothing from
the other discs."""
import json
import os
import shutil
import subprocess

import pytest

from harness import PCDWRITE, Server, write_sample


@pytest.fixture(scope="module")
def shelves(tmp_path_factory):
    if shutil.which("xorriso") is None:
        pytest.skip("xorriso is not installed (scripts/setup installs it)")
    root = tmp_path_factory.mktemp("shelves")
    folder = root / "folder"
    write_sample(str(folder))
    iso = root / "iso"
    iso.mkdir()
    subprocess.run(["xorriso", "-as", "mkisofs", "-quiet", "-o", str(iso / "disc.iso"), str(folder / "disc")],
                   check=True, stderr=subprocess.DEVNULL)
    raw = root / "raw"
    raw.mkdir()
    subprocess.run([PCDWRITE, "raw", str(iso / "disc.iso"), str(raw / "disc.bin"), "--frames", "mode2"], check=True)
    # A truncated image beside it takes nothing from the others; a sheet
    # naming a missing file is left out, and the server says so.
    with open(iso / "disc.iso", "rb") as f, open(raw / "broken.iso", "wb") as g:
        g.write(f.read(40 * 2048))
    (raw / "orphan.cue").write_text('FILE "gone.bin" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n')
    return {k: str(root / k) for k in ("folder", "iso", "raw")}


def catalogue(folder, said=None):
    s = Server(folder, "--workers", "1")
    try:
        images = json.loads(s.get("/api/images.json")[1])["images"]
        pictures = [s.get("/iiif/3/%s/full/max/0/default.png" % i["id"])[1] for i in images]
    finally:
        code, err = s.stop()
        assert code == 0
        if said is not None:
            said.append(err)
    return [(i["id"], i["label"], i["width"], i["height"]) for i in images], pictures


def test_images_serve_as_their_folder(shelves):
    folder = catalogue(shelves["folder"])
    assert len(folder[0]) == 3
    for kind in ("iso", "raw"):
        said = []
        assert catalogue(shelves[kind], said) == folder, kind
        if kind == "raw":
            assert "orphan.cue: names gone.bin, which is missing (left out)" in said[0], said[0]
