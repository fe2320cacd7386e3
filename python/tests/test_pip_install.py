"""The package installed as users install it: by pip, offline, from the
sources alone with the system's setuptools; by CMake into a prefix. Each
installed copy decodes as the build tree's."""

import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

import pcdtoolkit

SOURCE = os.environ.get("PCD_SOURCE_DIR")


@pytest.mark.skipif(not SOURCE or bool(os.environ.get("LD_PRELOAD")),
                    reason="needs the source tree and an unsanitized interpreter")
def test_pip_install_from_a_clean_copy(tmp_path, images):
    clone = tmp_path / "clone"
    for part in ("python", "include", "toolkit", "picture"):
        shutil.copytree(os.path.join(SOURCE, part), clone / part,
                        ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
    target = tmp_path / "site"
    subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--no-build-isolation", "--no-deps",
                    "--no-index", "--target", str(target), str(clone / "python")], check=True)
    assert_decodes(tmp_path, target, images[0])


@pytest.mark.skipif(not os.environ.get("PCD_BUILD_DIR"), reason="needs the build tree")
def test_cmake_install_into_a_prefix(tmp_path, images):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", os.environ["PCD_BUILD_DIR"], "--prefix", str(prefix)], check=True,
                   stdout=subprocess.DEVNULL)
    assert_decodes(tmp_path, prefix / os.environ["PCD_PYTHON_SITEDIR"], images[0])


def assert_decodes(tmp_path, site, pack_path):
    """The copy of the package in site, run in a fresh interpreter, reads as ours."""
    out = tmp_path / "pictures.npz"
    script = ("import sys, numpy, pcdtoolkit, pcdtoolkit.pillow; "
              "assert pcdtoolkit.__file__.startswith(sys.argv[1]); "
              "pack = pcdtoolkit.open(sys.argv[3]); "
              "numpy.savez(sys.argv[2], rgb=pack.read('16base', rect=(5, 7, 300, 200)), "
              "archival=pack.read('base', depth=16, colorspace='rec2020'))")
    env = dict(os.environ, PYTHONPATH=str(site))
    subprocess.run([sys.executable, "-c", script, str(site), str(out), str(pack_path)], check=True, env=env,
                   cwd=tmp_path)
    with pcdtoolkit.open(pack_path) as pack, np.load(out) as saved:
        assert np.array_equal(saved["rgb"], pack.read("16base", rect=(5, 7, 300, 200)))
        assert np.array_equal(saved["archival"], pack.read("base", depth=16, colorspace="rec2020"))
