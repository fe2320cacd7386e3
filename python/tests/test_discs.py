"""Discs as folders and as disc images: open_disc takes an ISO image and a
raw image's cue sheet as it takes the folder, with the same packs and the
same pixels; a copy with ;1 names has its images."""
import os
import shutil
import subprocess

import numpy as np
import pytest

import pcdtoolkit
from pcdfiles import PCDWRITE, run


@pytest.fixture(scope="module")
def iso(disc, tmp_path_factory):
    if shutil.which("xorriso") is None:
        pytest.skip("xorriso is not installed (scripts/setup installs it)")
    path = tmp_path_factory.mktemp("iso") / "sample.iso"
    subprocess.run(["xorriso", "-as", "mkisofs", "-quiet", "-o", str(path), str(disc)], check=True,
                   stderr=subprocess.DEVNULL)
    return path


@pytest.fixture(scope="module")
def cue(iso, tmp_path_factory):
    bin_ = tmp_path_factory.mktemp("raw") / "sample.bin"
    run(PCDWRITE, "raw", iso, bin_, "--frames", "mode2")
    return bin_.with_suffix(".cue")


@pytest.mark.parametrize("kind", ["iso", "cue"])
def test_a_disc_image_opens_as_its_folder(disc, iso, cue, kind):
    image = iso if kind == "iso" else cue
    folder, inside = pcdtoolkit.open_disc(disc), pcdtoolkit.open_disc(image)
    assert inside.info == folder.info
    assert [os.path.basename(p) for p in inside.images] == [os.path.basename(p) for p in folder.images]
    assert all(p.startswith(str(image) + "/") for p in inside.images)
    for k, res in ((0, "64base"), (1, "4base"), (2, "base")):
        with folder[k] as a, inside[k] as b:
            assert (a.number, a.highest) == (b.number, b.highest)
            assert np.array_equal(a.read(res), b.read(res))
    with folder.open_overview() as a, inside.open_overview() as b:
        assert len(a) == len(b) and np.array_equal(a[1].read(), b[1].read())


def test_a_copy_with_versioned_names_has_its_images(disc, tmp_path):
    images = tmp_path / "PHOTO_CD" / "IMAGES"
    images.mkdir(parents=True)
    for k in (1, 2, 3):
        shutil.copy(disc / "photo_cd" / "images" / ("img%04d.pcd" % k), images / ("IMG%04d.PCD;1" % k))
    shutil.copy(disc / "photo_cd" / "info.pcd", tmp_path / "PHOTO_CD" / "INFO.PCD;1")
    d = pcdtoolkit.open_disc(tmp_path)
    assert [os.path.basename(p) for p in d.images] == ["IMG0001.PCD;1", "IMG0002.PCD;1", "IMG0003.PCD;1"]
    assert d.info is not None
    with d[2] as pack:
        assert pack.highest == "base"
