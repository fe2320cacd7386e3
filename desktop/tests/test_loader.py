"""The GdkPixbuf loader as the desktop uses it: installed into a loaders
cache, pictures loaded through GdkPixbuf byte for byte as pcdtool makes them
(image packs and overview packs), thumbnails by gdk-pixbuf-thumbnailer
through the thumbnailer entry for every file of a disc it is meant for, the
MIME entries, and a damaged pack a GError, never a crash."""

import configparser
import os
import shutil
import subprocess

import numpy as np
import pytest

from pcdfiles import PCDTOOL, read_pnm, run

CHECK = os.environ["PIXBUF_CHECK"]
DESKTOP = os.environ["DESKTOP_SOURCE"]


def system_env(env):
    """The environment for the system's programs that load the module: in a
    sanitizer build they need the sanitizer's runtime loaded first."""
    env = dict(env)
    if os.environ.get("ASAN_RUNTIME"):
        env["LD_PRELOAD"] = os.environ["ASAN_RUNTIME"]
        env["ASAN_OPTIONS"] = "detect_leaks=0"
    return env


@pytest.fixture(scope="session")
def env(tmp_path_factory):
    """An environment whose loaders cache holds our loader and only it."""
    cache = tmp_path_factory.mktemp("loaders") / "loaders.cache"
    query = subprocess.run([os.environ["QUERY_LOADERS"], os.environ["PIXBUF_LOADER"]], check=True,
                           capture_output=True, text=True, env=system_env(os.environ))
    assert '"image/x-photo-cd"' in query.stdout
    # the signatures, for GdkPixbuf builds that choose a loader by them: an
    # image pack's after any first sector, an overview pack's at its start
    assert '"%sPCD_IPI" "%s       " 100' % ("x" * 2048, "x" * 2048) in query.stdout
    assert '"PCD_OPA" "" 100' in query.stdout
    cache.write_text(query.stdout)
    return dict(os.environ, GDK_PIXBUF_MODULE_FILE=str(cache))


@pytest.fixture(scope="session")
def mime_env(env, tmp_path_factory):
    """env with a MIME database that holds our entries besides the system's."""
    data_dir = tmp_path_factory.mktemp("share")
    packages = data_dir / "mime" / "packages"
    packages.mkdir(parents=True)
    shutil.copy(os.path.join(DESKTOP, "pcdtoolkit-mime.xml"), packages)
    subprocess.run(["update-mime-database", str(data_dir / "mime")], check=True)
    return dict(env, XDG_DATA_DIRS="%s:/usr/share" % data_dir, XDG_DATA_HOME=str(data_dir / "home"))


def check(env, *args):
    return subprocess.run([CHECK] + [str(a) for a in args], env=env, capture_output=True, text=True)


def load(env, tmp_path, *args):
    out = tmp_path / "out.ppm"
    done = check(env, *args, out)
    assert done.returncode == 0, done.stderr
    return read_pnm(out)


# By name a file gets pcdtool's default (64base where extension files lie
# beside it, as for image 0); a stream has no place, so the pack alone.
@pytest.mark.parametrize("which,res", [(0, "16base"), (1, "4base"), (2, "base"), ("turned", "16base")])
def test_viewers_get_the_highest_stored_resolution_upright(env, tmp_path, images, turned16, tool, which, res):
    path = turned16 if which == "turned" else images[which]
    want = tool.convert(path, "--res", res)
    assert np.array_equal(load(env, tmp_path, "file", path), tool.convert(path))
    assert np.array_equal(load(env, tmp_path, "stream", path), want)
    assert check(env, "info", path).stdout.split() == ["pcd", str(want.shape[1]), str(want.shape[0])]


# Asked sizes equal to a resolution's: GdkPixbuf scales nothing, so the bytes
# show which resolution the loader decoded.
@pytest.mark.parametrize("which,size,res", [
    (0, (192, 128), "base/16"), (0, (384, 256), "base/4"), (0, (1536, 1024), "4base"),
    (1, (256, 384), "base/4"), ("turned", (1024, 1536), "4base"),
])
def test_an_asked_size_gets_the_smallest_resolution_that_covers_it(env, tmp_path, images, turned16, tool,
                                                                   which, size, res):
    path = turned16 if which == "turned" else images[which]
    got = load(env, tmp_path, "size", path, *size)
    assert np.array_equal(got, tool.convert(path, "--res", res))


def thumbnailer():
    entry = configparser.ConfigParser(interpolation=None)
    entry.read(os.path.join(DESKTOP, "pcdtoolkit.thumbnailer"))
    return entry["Thumbnailer Entry"]


def thumbnail(env, path, out):
    """Runs the thumbnailer entry's command on path as a file manager does."""
    words = thumbnailer()["Exec"].split()
    command = [{"%s": "128", "%u": path.as_uri(), "%o": str(out)}.get(w, w) for w in words]
    return subprocess.run(command, env=system_env(env), timeout=60, capture_output=True, text=True)


def test_the_thumbnailer_entry_makes_a_thumbnail(env, tmp_path, images):
    section = thumbnailer()
    assert "image/x-photo-cd" in section["MimeType"].split(";")
    assert shutil.which(section["TryExec"])
    out = tmp_path / "thumb.png"
    assert thumbnail(env, images[0], out).returncode == 0
    thumb = load(env, tmp_path, "file", out)
    assert thumb.shape == (85, 128, 3)


def test_the_thumbnailer_takes_every_picture_of_a_disc_and_only_those(mime_env, tmp_path, disc):
    """Every file of the sample disc: those whose type the thumbnailer entry
    names get a thumbnail (the overview pack too); the disc information file
    is a document of its own type, and refused if a thumbnailer gets it."""
    types = thumbnailer()["MimeType"].strip(";").split(";")
    made = []
    for path in sorted(p for p in disc.rglob("*") if p.is_file()):
        kind = check(mime_env, "type", path).stdout.strip()
        if kind in types:
            out = tmp_path / (path.name + ".png")
            done = thumbnail(mime_env, path, out)
            assert done.returncode == 0, (path, done.stderr)
            assert max(load(mime_env, tmp_path, "file", out).shape[:2]) == 128, path
            made.append(path.name)
    assert sorted(made) == ["img0001.pcd", "img0002.pcd", "img0003.pcd", "overview.pcd"]
    info = disc / "photo_cd" / "info.pcd"
    assert check(mime_env, "type", info).stdout.strip() == "application/x-photo-cd-info"
    assert check(mime_env, "icon", info).stdout.strip() == "x-office-document"
    assert thumbnail(mime_env, info, tmp_path / "info.png").returncode != 0


def rotated_overview(disc, tmp_path):
    """The sample overview with its first thumbnail stored turned (rotation 1)."""
    data = bytearray((disc / "photo_cd" / "overview.pcd").read_bytes())
    data[12] = (data[12] & ~3) | 1
    path = tmp_path / "turned-overview.pcd"
    path.write_bytes(bytes(data))
    return path


@pytest.mark.parametrize("which", ["sample", "turned"])
def test_an_overview_pack_gives_its_first_thumbnail_upright(env, tmp_path, disc, which):
    path = disc / "photo_cd" / "overview.pcd" if which == "sample" else rotated_overview(disc, tmp_path)
    thumbs = {}
    for size, options in (("192x128", []), ("96x64", ["--small"])):
        out = tmp_path / size
        run(PCDTOOL, "thumbs", path, "-o", out, "--type", "ppm", *options)
        thumbs[size] = read_pnm(out / "img0001.ppm")
    assert thumbs["192x128"].shape == ((128, 192, 3) if which == "sample" else (192, 128, 3))
    for mode in ("file", "stream"):
        assert np.array_equal(load(env, tmp_path, mode, path), thumbs["192x128"]), mode
    small = thumbs["96x64"].shape
    assert np.array_equal(load(env, tmp_path, "size", path, small[1], small[0]), thumbs["96x64"])


def test_an_information_file_is_refused_as_no_picture(env, tmp_path, disc):
    for mode in ("file", "stream"):
        done = check(env, mode, disc / "photo_cd" / "info.pcd", tmp_path / "out.ppm")
        assert done.returncode == 1
        assert "holds no picture [gdk-pixbuf-error-quark 3]" in done.stderr  # GDK_PIXBUF_ERROR_UNKNOWN_TYPE


def test_a_loader_without_a_type_recognises_packs_by_the_mime_entries(env, mime_env, tmp_path, images, disc,
                                                                       tool):
    """GdkPixbuf sniffs a stream's first 4096 bytes with the MIME database:
    our entries' signatures (an image pack's at byte 2048, an overview
    pack's at 0) let it choose the loader; the system's database alone knows
    the files only by name, and a stream has none."""
    overview = disc / "photo_cd" / "overview.pcd"
    assert np.array_equal(load(mime_env, tmp_path, "sniff", overview), load(mime_env, tmp_path, "file", overview))
    for path, res in ((images[2], "base"), (images[0], "16base")):
        want = tool.convert(path, "--res", res)
        assert np.array_equal(load(mime_env, tmp_path, "sniff", path), want)
        assert np.array_equal(load(env, tmp_path, "typed", path), want)
        unknown = check(dict(env, XDG_DATA_DIRS="/usr/share", XDG_DATA_HOME=str(tmp_path / "home")), "sniff", path,
                        tmp_path / "out.ppm")
        assert unknown.returncode == 1 and "[gdk-pixbuf-error-quark 3]" in unknown.stderr, unknown.stderr


def damaged(images, tmp_path):
    data = images[0].read_bytes()
    cases = {
        "empty": b"",
        "sector-0-only": data[:2048],
        "cut-in-base16": data[:9000],
        "no-signature": data[:2048] + b"PCD_IPX" + data[2055:],
        "signature-then-noise": data[:2055] + bytes(range(256)) * 40,
    }
    for name, bytes_ in cases.items():
        path = tmp_path / (name + ".pcd")
        path.write_bytes(bytes_)
        yield name, path


def test_damaged_packs_give_an_error_never_a_crash(env, tmp_path, images):
    for name, path in damaged(images, tmp_path):
        for mode in ("file", "stream"):
            done = check(env, mode, path, tmp_path / "out.ppm")
            assert done.returncode == 1, (name, mode, done.returncode, done.stderr)
            # The GError is all that is said: the toolkit's lines are in it.
            assert done.stderr.startswith("error: ") and done.stderr.count("\n") == 1, (name, mode, done.stderr)
            if name == "cut-in-16base":
                assert "(PCDapply16TV" in done.stderr, (mode, done.stderr)


# Files known by their contents alone: unnamed, and named as on a disc whose
# names keep their version (";1").
@pytest.mark.parametrize("source,kind", [
    ("photo_cd/images/img0001.pcd", "image/x-photo-cd"),
    ("photo_cd/overview.pcd", "image/x-photo-cd"),
    ("photo_cd/info.pcd", "application/x-photo-cd-info"),
])
def test_the_mime_entries_know_files_by_their_signatures(mime_env, tmp_path, disc, source, kind):
    data = (disc / source).read_bytes()[:8192]
    for name in ("unnamed.bin", os.path.basename(source).upper() + ";1"):
        path = tmp_path / name
        path.write_bytes(data)
        assert check(mime_env, "type", path).stdout.strip() == kind, name
    system = dict(os.environ, XDG_DATA_HOME=str(tmp_path / "home"), XDG_DATA_DIRS="/usr/share")
    assert check(system, "type", tmp_path / "unnamed.bin").stdout.strip() != kind
