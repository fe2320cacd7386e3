"""Image packs read through pcdtoolkit, byte for byte against pcdtool."""

import collections.abc
import os
import shutil
import subprocess
import sys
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
    (2, dict(depth=16, rendering="scene"), ["--res", "base", "--depth", "16", "--rendering", "scene"]),
    (1, dict(rendering="scene", colorspace="rec2020"), ["--res", "4base", "--rendering", "scene", "--colorspace", "rec2020"]),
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


def test_unreadable_contents_raise_the_toolkits_error(tmp_path, images):
    cases = [
        (damaged(tmp_path, images, "foreign.pcd", -1), 3000),
        (damaged(tmp_path, images, "short.pcd", 3000), 3000),
    ]
    for path, status in cases:
        with pytest.raises(pcdtoolkit.Error) as e:
            pcdtoolkit.open(path)
        assert e.value.status == e.value.errno == status, path
        assert e.value.filename == str(path)
        assert isinstance(e.value, OSError)
        assert e.value.strerror == pcdtoolkit._pcdtoolkit.status_text(status)


# Failures of the system are the OSError subclasses open() raises, for every
# kind of file the package opens.
SYSTEM_ERRORS = [
    (pcdtoolkit.open, "missing.pcd", FileNotFoundError),
    (pcdtoolkit.open_overview, "missing.pcd", FileNotFoundError),
    (pcdtoolkit.open_disc, "missing", FileNotFoundError),
    (pcdtoolkit.open, ".", IsADirectoryError),
    (pcdtoolkit.open_overview, ".", IsADirectoryError),
]


@pytest.mark.parametrize("opener,name,kind", SYSTEM_ERRORS)
def test_system_errors_are_the_standard_oserrors(tmp_path, opener, name, kind):
    path = tmp_path / name
    with pytest.raises(kind) as e:
        opener(path)
    assert not isinstance(e.value, pcdtoolkit.Error)
    assert e.value.filename == str(path)
    with pytest.raises(kind):
        open(path, "rb")


def test_a_disc_without_its_files_raises_file_not_found(tmp_path, disc):
    bare = tmp_path / "bare"
    (bare / "photo_cd" / "images").mkdir(parents=True)
    shutil.copy(disc / "photo_cd" / "images" / "img0003.pcd", bare / "photo_cd" / "images")
    d = pcdtoolkit.open_disc(bare)
    assert d.info is None and d.overview is None and len(d) == 1
    with pytest.raises(FileNotFoundError):
        d.open_overview()
    with pytest.raises(FileNotFoundError):
        pcdtoolkit.open_disc(disc / "photo_cd")


def test_no_permission_is_a_permission_error(tmp_path, images):
    """A pack the process may not read; as root, in a child that has given
    up root after importing the package."""
    locked = tmp_path / "locked.pcd"
    shutil.copy(images[2], locked)
    locked.chmod(0)
    script = ("import os, sys, pcdtoolkit\n"
              "if os.getuid() == 0: os.setgid(65534); os.setuid(65534)\n"
              "try:\n    pcdtoolkit.open(sys.argv[1])\n"
              "except PermissionError as e:\n"
              "    assert e.filename == sys.argv[1] and not isinstance(e, pcdtoolkit.Error), e\n"
              "    sys.exit(0)\n"
              "sys.exit(1)\n")
    done = subprocess.run([sys.executable, "-c", script, str(locked)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


# What the toolkit says of the failure (a pass's name) comes with the
# exception, and nothing is printed.
@pytest.mark.parametrize("cut,res,said", [(9000, "base/16", ()), (2_000_000, "16base", ("PCDapply16TVc",))])
def test_a_cut_pack_fails_its_read(tmp_path, images, capfd, cut, res, said):
    path = damaged(tmp_path, images, "cut.pcd", cut)
    with pcdtoolkit.open(path) as pack:
        with pytest.raises(pcdtoolkit.Error) as e:
            pack.read(res)
    assert e.value.status in (5, 3000)
    assert isinstance(e.value, OSError) and type(e.value) is pcdtoolkit.Error
    assert e.value.toolkit_lines == said
    assert getattr(e.value, "__notes__", []) == ["toolkit: " + line for line in said]
    assert capfd.readouterr().err == ""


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
            lambda: base.read(rendering="vivid"),
            lambda: base.read(rendering="display", depth=32),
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


# Wrong arguments of every kind: TypeError for the wrong kind of value,
# ValueError for a wrong value, in the package's words (never the binding's
# casting message, never an internal function's name).
WRONG_ARGUMENTS = [
    (lambda p, o: p.read(rect=(1, 2, 3)), ValueError, "four numbers"),
    (lambda p, o: p.read(rect=(1.0, 2, 3, 4)), TypeError, "integer"),
    (lambda p, o: p.read(rect=(1, 2, 3, 4.5)), TypeError, "integer"),
    (lambda p, o: p.read(rect=(2 ** 31, 0, 1, 1)), ValueError, "not inside"),
    (lambda p, o: p.read(rect=(0, 0, 2 ** 31, 1)), ValueError, "not inside"),
    (lambda p, o: p.read(rect=(0, 0, 10, -2 ** 63)), ValueError, "not inside"),
    (lambda p, o: p.read(rect="0000"), TypeError, "rect"),
    (lambda p, o: p.read(rect=5), TypeError, "rect"),
    (lambda p, o: p.read(depth=2 ** 40), ValueError, "depth"),
    (lambda p, o: p.read(depth="16"), TypeError, "depth"),
    (lambda p, o: p.read(depth=16.0), TypeError, "depth"),
    (lambda p, o: p.read(colorspace=3), TypeError, "colorspace"),
    (lambda p, o: p.read(highlights=True), TypeError, "highlights"),
    (lambda p, o: p.read(res=3.0), TypeError, "res"),
    (lambda p, o: p.read(res=[3]), TypeError, "res"),
    (lambda p, o: p.read(res=2 ** 40), ValueError, "resolution"),
    (lambda p, o: p.size(res=-1), ValueError, "resolution"),
    (lambda p, o: p.read(orientation=1.5), TypeError, "orientation"),
    (lambda p, o: p.read(orientation=2 ** 40), ValueError, "orientation"),
    (lambda p, o: p.read(format=11), TypeError, "format"),
    (lambda p, o: o[0].read(rect=(0, 0, 193, 1)), ValueError, "not inside"),
    (lambda p, o: o[0].read(rect=(0, 0, 1.5, 1)), TypeError, "integer"),
    (lambda p, o: o[0].read(res="base"), ValueError, "base/16"),
    (lambda p, o: o[0].read(orientation=-1), ValueError, "orientation"),
    (lambda p, o: o[2 ** 40], IndexError, "out of range"),
    (lambda p, o: o[-4], IndexError, "out of range"),
    (lambda p, o: o["1"], TypeError, "integer"),
    (lambda p, o: o.read(2 ** 40), ValueError, "no image"),
    (lambda p, o: o.read(0), ValueError, "no image"),
    (lambda p, o: o.pack_name(1.0), TypeError, "integer"),
]


@pytest.mark.parametrize("k", range(len(WRONG_ARGUMENTS)))
@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_wrong_arguments_raise_type_or_value_errors_in_our_words(images, disc, k):
    call, kind, words = WRONG_ARGUMENTS[k]
    with pcdtoolkit.open(images[2]) as pack, pcdtoolkit.open_overview(disc / "photo_cd" / "overview.pcd") as ov:
        with pytest.raises(kind) as e:
            call(pack, ov)
    message = str(e.value)
    assert words in message
    for internal in ("incompatible function arguments", "Unable to cast", "_pcdtoolkit", "read_archival"):
        assert internal not in message


# ------------------------------------------------------------------ paths

@pytest.mark.parametrize("opener", [pcdtoolkit.open, pcdtoolkit.open_overview, pcdtoolkit.open_disc])
def test_a_path_with_a_nul_byte_is_a_value_error(images, opener):
    for path in (str(images[0]) + "\0junk", os.fsencode(images[0]) + b"\0junk"):
        with pytest.raises(ValueError, match="null"):
            opener(path)
    with pytest.raises(TypeError):
        opener(5)


class Spelled(os.PathLike):
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


def test_paths_as_str_bytes_and_path_like_objects(tmp_path, images, disc):
    """Names that are not UTF-8 (as os.listdir gives them) work, on their own
    and inside a disc folder."""
    odd = tmp_path / os.fsdecode(b"bild-\xe9t\xe9-0007.pcd")
    shutil.copy(images[2], odd)
    want = pcdtoolkit.open(images[2]).read()
    listed = [n for n in os.listdir(tmp_path) if n.startswith("bild")]
    listed_bytes = [n for n in os.listdir(os.fsencode(tmp_path)) if n.startswith(b"bild")]
    for path in (odd, str(odd), os.fsencode(odd), Spelled(os.fsencode(odd)), os.path.join(tmp_path, listed[0]),
                 os.path.join(os.fsencode(tmp_path), listed_bytes[0])):
        with pcdtoolkit.open(path) as pack:
            assert np.array_equal(pack.read(), want), path
            assert pack.number == 7
            assert pack.path == os.fspath(path)
    copy = tmp_path / "disc"
    shutil.copytree(disc, copy)
    shutil.copy(odd, copy / "photo_cd" / "images" / odd.name)
    for spelled in (copy, str(copy), os.fsencode(copy)):
        d = pcdtoolkit.open_disc(spelled)
        assert len(d) == 4 and d.info["image_count"] == 3
        with d[0] as pack:  # sorted by name: the odd one first
            assert np.array_equal(pack.read(), want)
    with pytest.raises(FileNotFoundError) as e:
        pcdtoolkit.open(tmp_path / os.fsdecode(b"\xff-missing.pcd"))
    assert os.fsencode(e.value.filename) == os.fsencode(tmp_path) + b"/\xff-missing.pcd"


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
    res = "96x64" if small else "base/16"
    with pcdtoolkit.open_overview(path) as ov:
        assert len(ov) == 3 == len(files)
        for thumb, name in zip(ov, files):
            got = thumb.read(res)
            assert thumb.size(res) == (got.shape[1], got.shape[0])
            assert np.array_equal(got, read_pnm(out / name)), name


def test_an_overview_is_a_sequence_of_numbered_thumbnails(disc):
    with pcdtoolkit.open_overview(disc / "photo_cd" / "overview.pcd") as ov:
        assert isinstance(ov, collections.abc.Sequence)
        assert [t.number for t in ov] == [1, 2, 3]
        assert [t.pack_name for t in ov] == ["img0001.pcd", "img0002.pcd", "img0003.pcd"]
        assert ov[-1].number == 3 and ov[-3].number == 1
        assert [t.number for t in ov[1:]] == [2, 3] and [t.number for t in ov[::-2]] == [3, 1]
        assert ov[5:] == []
        assert ov[0] == ov[-3] and ov[1] in ov and ov.index(ov[2]) == 2 and ov.count(ov[0]) == 1
        assert [t.upright_transform for t in ov] == [0, 4, 0]  # img0002 is stored with rotation 1
        assert np.array_equal(ov[-2].read(), list(ov)[1].read())
        with pytest.raises(IndexError):
            ov[3]
        # reading by the disc's image number, as before, says how to do it now
        with pytest.warns(DeprecationWarning, match="ov\\[number - 1\\]"):
            assert np.array_equal(ov.read(2, "96x64"), ov[1].read("96x64"))
        with pytest.warns(DeprecationWarning):
            assert (ov.pack_name(3), ov.upright_transform(2)) == ("img0003.pcd", 4)
    with pytest.raises(ValueError, match="closed"):
        ov[0].read()


def test_a_disc_is_a_sequence_of_numbered_packs(disc, tool):
    d = pcdtoolkit.open_disc(disc)
    facts = tool.info(disc / "photo_cd" / "info.pcd")
    assert d.info == {k: facts[k] for k in ("version", "serial", "creation_time", "modification_time",
                                            "image_count")}
    assert isinstance(d, collections.abc.Sequence)
    assert [os.path.basename(p) for p in d.images] == ["img0001.pcd", "img0002.pcd", "img0003.pcd"]
    assert len(d) == 3
    numbers = []
    for pack in d:
        with pack:
            numbers.append((pack.number, pack.highest))
    assert numbers == [(1, "16base"), (2, "4base"), (3, "base")]
    with d[1] as pack, d.open_overview() as ov:
        assert pack.highest == "4base" and len(ov) == 3
    with d[-1] as pack:
        assert pack.number == 3
    packs = d[:2]
    assert [p.number for p in packs] == [1, 2]
    for p in packs:
        p.close()
    assert [p.number for p in d[::-2]] == [3, 1]
    with pytest.raises(IndexError):
        d[3]
    with pytest.raises(IndexError):
        d[-4]


def test_numbers_of_lone_packs_and_resolutions_as_read_takes_them(images, turned16, tool):
    with pcdtoolkit.open(turned16) as pack:
        assert pack.number is None
    with pcdtoolkit.open(images[0]) as pack:
        assert pack.number == 1
        for r in pack.resolutions[:-2]:
            got = pack.read(r)
            assert pack.size(r) == (got.shape[1], got.shape[0])
            assert np.array_equal(got, pack.read(r.name)), r
        assert np.array_equal(pack.read(pack.resolutions[-1], rect=(9, 9, 30, 20)),
                              pack.read("64base", rect=(9, 9, 30, 20)))
