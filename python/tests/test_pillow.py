"""Image packs through Pillow with pcdtoolkit's reader, against pcdtool."""

import io

import numpy as np
import pytest
from PIL import Image, UnidentifiedImageError

import pcdtoolkit.pillow


def test_the_reader_is_ours(images):
    assert Image.OPEN["PCD"][0] is pcdtoolkit.pillow.PcdImageFile
    with Image.open(images[0]) as im:
        assert type(im) is pcdtoolkit.pillow.PcdImageFile
        assert im.format == "PCD"


# Sizes and orientations a Base-only reader that ignores the stored rotation
# cannot give: 16Base and 4Base, a rotated pack upright.
@pytest.mark.parametrize("name,size,options", [
    ("img", (6144, 4096), []),  # with extension files: pcdtool's default
    ("turned", (2048, 3072), ["--res", "16base"]),
    ("rot1", (1024, 1536), ["--res", "4base"]),
])
def test_open_gives_the_highest_stored_upright(images, turned16, tool, name, size, options):
    path = {"img": images[0], "turned": turned16, "rot1": images[1]}[name]
    with Image.open(path) as im:
        assert im.size == size and im.mode == "RGB"
        got = np.asarray(im)
    assert np.array_equal(got, tool.convert(path, *options))


@pytest.mark.parametrize("asked,size,res", [
    ((800, 600), (1536, 1024), "4base"),
    ((768, 512), (768, 512), "base"),
    ((100, 60), (192, 128), "base/16"),
    ((3000, 2000), (3072, 2048), "16base"),
    ((4000, 3000), (6144, 4096), "64base"),
])
def test_draft_picks_the_smallest_resolution_that_covers(images, tool, asked, size, res):
    with Image.open(images[0]) as im:
        im.draft("RGB", asked)
        assert im.size == size
        got = np.asarray(im)
    assert np.array_equal(got, tool.convert(images[0], "--res", res))


def test_draft_gray_and_thumbnail(images, tool):
    with Image.open(images[1]) as im:
        im.draft("L", (250, 300))
        assert (im.mode, im.size) == ("L", (256, 384))
        assert np.array_equal(np.asarray(im), tool.convert(images[1], "--res", "base/4", "--format", "gray",
                                                           gray=True))
    with Image.open(images[0]) as im:
        im.thumbnail((256, 256))
        assert im.size == (256, 171)


def test_reduce_and_open_option_decode_other_resolutions(images, turned16, tool):
    with Image.open(turned16) as im:
        small = im.reduce(4)
        assert small.size == (512, 768)
        assert np.array_equal(np.asarray(small), tool.convert(turned16, "--res", "base"))
        assert im.reduce(3).size == (683, 1024)  # no such resolution: Pillow's own reduce
    big = pcdtoolkit.pillow.open(images[0], res="64base")
    assert big.size == (6144, 4096) and big.info["resolution_name"] == "64base"
    assert np.array_equal(np.asarray(big)[::64, ::64], tool.convert(images[0], "--res", "64base")[::64, ::64])


def test_file_objects_and_streams(images, tool):
    want = tool.convert(images[1], "--res", "4base")
    with open(images[1], "rb") as f, Image.open(f) as im:
        assert np.array_equal(np.asarray(im), want)
    with Image.open(io.BytesIO(images[1].read_bytes())) as im:
        assert np.array_equal(np.asarray(im), want)


def test_files_that_are_not_packs(tmp_path, images):
    foreign = tmp_path / "foreign.pcd"
    foreign.write_bytes(b"\0" * 4096)
    with pytest.raises(UnidentifiedImageError):
        Image.open(foreign)
    cut = tmp_path / "cut.pcd"
    cut.write_bytes(images[0].read_bytes()[:9000])
    with Image.open(cut) as im:
        with pytest.raises(OSError):
            im.load()
