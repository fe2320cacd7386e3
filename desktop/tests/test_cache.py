"""The per-user loaders cache, as a user without root installs the loader:
cmake --install into ~/.local, then the installed command writes the cache
that GDK_PIXBUF_MODULE_FILE names, and rewrites it when it is no longer right."""

import os
import subprocess

import numpy as np
import pytest

from pcdfiles import read_pnm
from test_loader import check, system_env

BUILD = os.environ.get("PCD_BUILD_DIR")


def modules(cache):
    """The loader files a cache lists (each block starts with the quoted path)."""
    return {line.strip('"') for line in cache.read_text().splitlines() if line.startswith('"/')}


@pytest.fixture(scope="module")
def home(tmp_path_factory):
    if not BUILD:
        pytest.skip("needs the build tree")
    home = tmp_path_factory.mktemp("home")
    subprocess.run(["cmake", "--install", BUILD, "--prefix", str(home / ".local")], check=True,
                   stdout=subprocess.DEVNULL, env=dict(os.environ, HOME=str(home)))
    return home


def rebuild(home, *args):
    env = {k: v for k, v in os.environ.items() if k != "GDK_PIXBUF_MODULE_FILE"}
    return subprocess.run([str(home / ".local" / "bin" / "pcdtoolkit-loaders-cache"), *args], check=True,
                          capture_output=True, text=True, env=system_env(dict(env, HOME=str(home)))).stdout


def test_the_command_writes_the_systems_loaders_and_ours(home, tmp_path, images, tool):
    cache = home / ".local" / "lib" / "gdk-pixbuf-loaders.cache"
    assert "wrote %s" % cache in rebuild(home)
    ours = {str(p) for p in (home / ".local" / "lib").rglob("libpixbufloader-pcd.so")}
    assert len(ours) == 1
    assert modules(cache) == modules(type(cache)(os.environ["PIXBUF_CACHE_FILE"])) | ours
    env = dict(os.environ, GDK_PIXBUF_MODULE_FILE=str(cache))
    out = tmp_path / "out.ppm"
    assert check(env, "file", images[2], out).returncode == 0
    assert np.array_equal(tool.convert(images[2], "--res", "base"), read_pnm(out))


def test_if_stale_rewrites_only_a_cache_that_is_no_longer_right(home):
    cache = home / ".local" / "lib" / "gdk-pixbuf-loaders.cache"
    rebuild(home)
    assert rebuild(home, "--if-stale") == ""  # fresh: left alone
    ours = next((home / ".local" / "lib").rglob("libpixbufloader-pcd.so"))
    then = cache.stat().st_mtime
    os.utime(ours, (then + 10, then + 10))  # the loader installed anew
    assert "wrote" in rebuild(home, "--if-stale")
    cache.write_text("".join(l + "\n" for l in cache.read_text().splitlines() if str(ours) not in l))
    os.utime(cache, (then + 20, then + 20))  # newer than everything, but without our loader
    assert "wrote" in rebuild(home, "--if-stale")
    assert str(ours) in modules(cache)
    cache.unlink()
    assert "wrote" in rebuild(home, "--if-stale")
    other = home / "elsewhere.cache"
    assert "wrote %s" % other in rebuild(home, str(other))
