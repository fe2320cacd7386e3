"""The GdkPixbuf loader as the desktop uses it: installed into a loaders
cache, pictures loaded through GdkPixbuf byte for byte as pcdtool makes them,
thumbnails by gdk-pixbuf-thumbnailer through the thumbnailer entry, and a
damaged pack a GError, never a crash."""

import configparser
import os
import shutil
import subprocess

import numpy as np
import pytest

from pcdfiles import read_pnm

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
    cache.write_text(query.stdout)
    return dict(os.environ, GDK_PIXBUF_MODULE_FILE=str(cache))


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


def test_the_thumbnailer_entry_makes_a_thumbnail(env, tmp_path, images):
    entry = configparser.ConfigParser(interpolation=None)
    entry.read(os.path.join(DESKTOP, "pcdtoolkit.thumbnailer"))
    section = entry["Thumbnailer Entry"]
    assert "image/x-photo-cd" in section["MimeType"].split(";")
    assert shutil.which(section["TryExec"])
    out = tmp_path / "thumb.png"
    words = section["Exec"].split()
    command = [{"%s": "128", "%u": images[0].as_uri(), "%o": str(out)}.get(w, w) for w in words]
    subprocess.run(command, check=True, env=system_env(env), timeout=60)
    thumb = load(env, tmp_path, "file", out)
    assert thumb.shape == (85, 128, 3)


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
            # The toolkit may name the failing residual pass on a line before.
            assert done.stderr.splitlines()[-1].startswith("error: "), (name, mode, done.stderr)


def test_the_mime_entry_knows_packs_by_their_signature(tmp_path, images):
    data_dir = tmp_path / "share"
    packages = data_dir / "mime" / "packages"
    packages.mkdir(parents=True)
    shutil.copy(os.path.join(DESKTOP, "pcdtoolkit-mime.xml"), packages)
    subprocess.run(["update-mime-database", str(data_dir / "mime")], check=True)
    unnamed = tmp_path / "picture.bin"
    unnamed.write_bytes(images[0].read_bytes()[:8192])
    base = dict(os.environ, XDG_DATA_HOME=str(tmp_path / "home"))
    ours = dict(base, XDG_DATA_DIRS=str(data_dir))
    assert check(ours, "type", unnamed).stdout.strip() == "image/x-photo-cd"
    assert check(dict(base, XDG_DATA_DIRS="/usr/share"), "type", unnamed).stdout.strip() != "image/x-photo-cd"
