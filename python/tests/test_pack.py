"""Image packs read through pcdtoolkit, byte for byte against pcdtool."""

import os
import threading
import time

import numpy as np
import pytest

import pcdtoolkit
from pcdfiles import PCDTOOL, read_pnm, run


# (image index, read() arguments, pcdtool options)
WHOLE = [
    (0, dict(res="base/16"), ["--res", "base/16"]),
    (0, dict(res="base/4"), ["--res", "base/4"]),
    (0, dict(res="base"), ["--res", "base"]),
    (0, dict(res="4base"), ["--res", "4base"]),
    (0, dict(), []),  # with extension files: 64base, as pcdtool's default
    (0, dict(res=5, format="ycc"), ["--res", "16base", "--format", "ycc"]),
    (1, dict(), ["--res", "4base"]),
    (1, dict(res="4base", orientation="stored"), ["--res", "4base", "--stored"]),
    (2, dict(), ["--res", "base"]),
] + [(1, dict(res="base", orientation=t), ["--res", "base", "--transform", str(t)]) for t in range(8)]


@pytest.mark.parametrize("index,kwargs,options", WHOLE)
def test_whole_pictures_equal_pcdtool(images, tool, index, kwargs, options):
    with pcdtoolkit.open(images[index]) as pack:
        got = pack.read(**kwargs)
    want = tool.convert(images[index], *options)
    assert got.dtype == np.uint8 and got.flags.c_contiguous
    assert got.shape == want.shape
    assert np.array_equal(got, want)


def test_gray_is_two_dimensional(images, tool):
    with pcdtoolkit.open(images[0]) as pack:
        got = pack.read("16base", format="gray")
    assert got.shape == (2048, 3072)
    assert np.array_equal(got, tool.convert(images[0], "--res", "16base", "--format", "gray", gray=True))


def test_turned_16base_is_upright(turned16, tool):
    with pcdtoolkit.open(turned16) as pack:
        assert pack.upright_transform == 7
        assert pack.size() == (2048, 3072)
        got = pack.read()
    assert got.shape == (3072, 2048, 3)
    assert np.array_equal(got, tool.convert(turned16, "--res", "16base"))


RECTS = [
    ("16base", "upright", (1001, 499, 803, 601)),
    ("16base", 5, (0, 0, 1, 1)),
    ("16base", 3, (3071, 2040, 1, 8)),
    ("4base", 6, (7, 9, 333, 211)),
    ("base", "upright", (1, 1, 766, 510)),
]


@pytest.mark.parametrize("res,orientation,rect", RECTS)
def test_rectangles_are_cut_from_the_whole(turned16, res, orientation, rect):
    left, top, width, height = rect
    with pcdtoolkit.open(turned16) as pack:
        whole = pack.read(res, orientation=orientation)
        if whole.shape[1] < left + width or whole.shape[0] < top + height:
            rect = (top, left, height, width)
            left, top, width, height = rect
        got = pack.read(res, rect=rect, orientation=orientation)
    assert np.array_equal(got, whole[top:top + height, left:left + width])


# 64Base with the extension's residuals: rectangles with odd and even edges,
# at edges of the picture and inside it, in two orientations.
RECTS64 = [
    ("upright", (0, 0, 6144, 4096)),
    ("upright", (1001, 499, 803, 601)),
    ("upright", (1000, 500, 800, 600)),
    ("upright", (0, 4095, 17, 1)),
    ("upright", (6143, 0, 1, 4096)),
    (5, (333, 1111, 1001, 77)),
    (3, (6000, 4000, 144, 96)),
]


@pytest.fixture(scope="module")
def whole64(images, tool):
    """pcdtool's whole 64Base picture (stored upright), and the same pixels
    turned as transforms 5 (main diagonal) and 3 (half turn) deliver them."""
    upright = tool.convert(images[0], "--res", "64base")
    return {"upright": upright, 5: upright.transpose(1, 0, 2), 3: upright[::-1, ::-1]}


@pytest.mark.parametrize("orientation,rect", RECTS64)
def test_64base_with_extension_equals_pcdtool(images, whole64, orientation, rect):
    left, top, width, height = rect
    with pcdtoolkit.open(images[0]) as pack:
        assert pack.resolutions[-1] == pcdtoolkit.Resolution("64base", 6144, 4096, True, 6144, 4096)
        got = pack.read("64base", rect=rect, orientation=orientation)
    assert np.array_equal(got, whole64[orientation][top:top + height, left:left + width])


def test_64base_gray_equals_pcdtool(images, tool):
    with pcdtoolkit.open(images[0]) as pack:
        got = pack.read("64base", rect=(2001, 1001, 999, 333), format="gray")
    want = tool.convert(images[0], "--res", "64base", "--format", "gray", "--rect", "2001,1001,999,333",
                        gray=True)
    assert np.array_equal(got, want)


ARCHIVAL = [
    (2, dict(depth=16), ["--res", "base", "--depth", "16"]),
    (1, dict(colorspace="prophoto", depth=16), ["--res", "4base", "--colorspace", "prophoto", "--depth", "16"]),
    (0, dict(res="64base", rect=(3001, 1001, 301, 203), colorspace="adobergb", highlights="compress"),
     ["--res", "64base", "--rect", "3001,1001,301,203", "--colorspace", "adobergb", "--highlights", "compress"]),
]


@pytest.mark.parametrize("index,kwargs,options", ARCHIVAL)
def test_archival_road_equals_pcdtool(images, tool, index, kwargs, options):
    with pcdtoolkit.open(images[index]) as pack:
        got = pack.read(**kwargs)
    want = tool.convert(images[index], *options)
    assert got.dtype == (np.uint16 if kwargs.get("depth") == 16 else np.uint8)
    assert np.array_equal(got, want)


def test_archival_floats_are_linear_light(images):
    with pcdtoolkit.open(images[2]) as pack:
        light = pack.read(depth=32, colorspace="linear")
        codes = pack.read(depth=16, colorspace="linear")
    assert light.dtype == np.float32 and light.shape == (512, 768, 3)
    # 16-bit linear codes are the same light, clipped at white
    assert np.abs(np.clip(light, 0, 1) * 65535 - codes).max() <= 1


def test_resolutions_and_info_as_pcdtool_gives_them(images, tool):
    for path in images:
        facts = tool.info(path)
        with pcdtoolkit.open(path) as pack:
            assert [(r.name, r.stored_width, r.stored_height, r.extension) for r in pack.resolutions] == \
                [(f["name"], f["width"], f["height"], f["extension"]) for f in facts["resolutions"]]
            assert all((r.width, r.height) == pack.size(r.name) for r in pack.resolutions), "upright"
            assert pack.info == {k: facts["info"][k] for k in pack.info}
            assert pack.highest == facts["highest_stored"]
            assert pack.upright_transform == facts["upright_transform"]


def read_on_threads(jobs):
    """Runs each job (pack, res) on a thread of its own, all let go at once;
    the arrays."""
    results = [None] * len(jobs)
    barrier = threading.Barrier(len(jobs))

    def work(k):
        pack, res = jobs[k]
        barrier.wait()
        results[k] = pack.read(res)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def test_packs_on_threads_equal_reads_made_alone(packs16):
    """Four packs on four threads, and the first pack opened once more on a
    fifth: every array as the same read made alone."""
    alone = []
    for path in packs16:
        with pcdtoolkit.open(path) as pack:
            alone.append(pack.read())
    packs = [pcdtoolkit.open(p) for p in packs16 + packs16[:1]]
    try:
        results = read_on_threads([(pack, "16base") for pack in packs])
    finally:
        for pack in packs:
            pack.close()
    for k, array in enumerate(results):
        assert np.array_equal(array, alone[k % len(alone)]), k


def test_threads_decode_the_same_pictures(images):
    """Shared handles: two threads at once on one handle take turns."""
    jobs = [(images[0], "16base"), (images[1], "4base"), (images[0], "4base"), (images[2], "base")]
    with pcdtoolkit.open(images[0]) as a, pcdtoolkit.open(images[1]) as b:
        packs = {images[0]: a, images[1]: b}
        alone = [pcdtoolkit.open(p).read(r) for p, r in jobs]
        results = [None] * len(jobs)

        def work(k):
            path, res = jobs[k]
            pack = packs.get(path)
            results[k] = pack.read(res) if pack else pcdtoolkit.open(path).read(res)

        threads = [threading.Thread(target=work, args=(k,)) for k in range(len(jobs))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert all(np.array_equal(x, y) for x, y in zip(results, alone))


def test_other_threads_run_while_a_picture_decodes(images):
    """The decoding thread lets the interpreter go: this thread runs Python
    while the other is still inside read()."""
    entered = threading.Event()
    with pcdtoolkit.open(images[0]) as pack:
        def work():
            entered.set()
            pack.read("64base")
        worker = threading.Thread(target=work)
        worker.start()
        entered.wait()
        time.sleep(0.02)
        ran_during_read = worker.is_alive()
        worker.join()
    assert ran_during_read


# ------------------------------------------------------------------ errors

def damaged(tmp_path, images, name, cut):
    data = images[0].read_bytes()
    path = tmp_path / name
    path.write_bytes(data[:cut] if cut >= 0 else b"\0" * 2048 + b"NOT_IPI" + data[2055:])
    return path


def test_open_errors_carry_status_and_words(tmp_path, images):
    cases = [
        (tmp_path / "missing.pcd", 2),
        (damaged(tmp_path, images, "foreign.pcd", -1), 3000),
        (damaged(tmp_path, images, "short.pcd", 3000), 3000),
    ]
    for path, status in cases:
        with pytest.raises(pcdtoolkit.Error) as e:
            pcdtoolkit.open(path)
        assert e.value.status == status, path
        assert e.value.filename == str(path)
        assert isinstance(e.value, OSError)
        assert e.value.strerror == pcdtoolkit._pcdtoolkit.status_text(status)


@pytest.mark.parametrize("cut,res", [(9000, "base/16"), (2_000_000, "16base")])
def test_a_cut_pack_fails_its_read(tmp_path, images, cut, res):
    path = damaged(tmp_path, images, "cut.pcd", cut)
    with pcdtoolkit.open(path) as pack:
        with pytest.raises(pcdtoolkit.Error) as e:
            pack.read(res)
    assert e.value.status in (5, 3000)


def test_wrong_requests_are_value_errors(images):
    with pcdtoolkit.open(images[2]) as base, pcdtoolkit.open(images[0]) as full:
        wrong = [
            lambda: base.read("4base"),
            lambda: base.read("64base"),
            lambda: base.read("huge"),
            lambda: base.read(7),
            lambda: base.read(format="cmyk"),
            lambda: base.read(orientation=8),
            lambda: base.read(rect=(700, 0, 69, 10)),
            lambda: base.read(rect=(0, 0, 0, 10)),
            lambda: base.read(rect=(-1, 0, 5, 5)),
            lambda: base.read(depth=12),
            lambda: base.read(colorspace="cmyk"),
            lambda: base.read(format="gray", depth=16),
            lambda: base.read(highlights="soft"),
            lambda: full.read("64base", rect=(6144, 0, 1, 1)),
        ]
        for k, call in enumerate(wrong):
            with pytest.raises(ValueError):
                call()
    # a closed pack
    pack = pcdtoolkit.open(images[0])
    pack.close()
    with pytest.raises(ValueError):
        pack.read("base")


def test_64base_needs_the_extension_tree(tmp_path, images):
    lone = tmp_path / "lone.pcd"
    lone.write_bytes(images[0].read_bytes())
    with pcdtoolkit.open(lone) as pack:
        assert [r.name for r in pack.resolutions][-1] == "16base"
        with pytest.raises(ValueError):
            pack.read("64base")


# ------------------------------------------------------------ overview, disc

@pytest.mark.parametrize("small", [False, True])
def test_overview_thumbnails_equal_pcdtool(disc, tmp_path, small):
    path = disc / "photo_cd" / "overview.pcd"
    out = tmp_path / "thumbs"
    out.mkdir()
    run(PCDTOOL, "thumbs", path, "-o", out, "--type", "ppm", *(["--small"] if small else []))
    files = sorted(os.listdir(out))
    with pcdtoolkit.open_overview(path) as ov:
        assert len(ov) == 3 == len(files)
        for k, name in enumerate(files, 1):
            got = ov.read(k, "96x64" if small else "base/16")
            assert np.array_equal(got, read_pnm(out / name)), name
        assert ov.pack_name(1) == "img0001.pcd"
        with pytest.raises(ValueError):
            ov.read(4)


def test_disc_folder(disc, tool):
    d = pcdtoolkit.open_disc(disc)
    facts = tool.info(disc / "photo_cd" / "info.pcd")
    assert d.info == {k: facts[k] for k in ("version", "serial", "creation_time", "modification_time",
                                            "image_count")}
    assert [os.path.basename(p) for p in d.images] == ["img0001.pcd", "img0002.pcd", "img0003.pcd"]
    with d[1] as pack, d.open_overview() as ov:
        assert pack.highest == "4base" and len(ov) == 3
    with pytest.raises(pcdtoolkit.Error):
        pcdtoolkit.open_disc(disc / "photo_cd")
