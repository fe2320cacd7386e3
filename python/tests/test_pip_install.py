"""The package installed as users install it: by pip, offline, from the
sources alone with the system's setuptools; by CMake into a prefix, where
the interpreter looks for it. Each installed copy decodes as the build
tree's."""

import os
import shutil
import site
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
    assert_decodes(tmp_path, sys.executable, dict(os.environ, PYTHONPATH=str(target)), target, images[0])


BUILD = os.environ.get("PCD_BUILD_DIR")


def cmake_install(prefix, **env):
    subprocess.run(["cmake", "--install", BUILD, "--prefix", str(prefix)], check=True,
                   stdout=subprocess.DEVNULL, env=dict(os.environ, **env))


# Where the package must land for each kind of prefix: the user's ~/.local
# (read through the user's site folder), a virtual environment's prefix (read
# by its own interpreter) and the system's /usr (staged with DESTDIR: Debian's
# interpreter reads lib/python3/dist-packages there).
@pytest.mark.skipif(not BUILD, reason="needs the build tree")
@pytest.mark.parametrize("kind", ["user", "venv", "system"])
def test_cmake_install_goes_where_the_interpreter_looks(tmp_path, images, kind):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONNOUSERSITE", "PYTHONHOME")}
    python = sys.executable
    if kind == "user":
        env["HOME"] = str(tmp_path / "home")
        prefix = tmp_path / "home" / ".local"
        cmake_install(prefix, HOME=env["HOME"])
        where = prefix
    elif kind == "venv":
        prefix = tmp_path / "venv"
        subprocess.run([sys.executable, "-m", "venv", "--without-pip", "--system-site-packages", str(prefix)],
                       check=True)
        cmake_install(prefix)
        python, where = str(prefix / "bin" / "python"), prefix
    else:
        stage = tmp_path / "stage"
        cmake_install("/usr", DESTDIR=str(stage))
        found = [f for f in site.getsitepackages() if (stage / f.lstrip("/") / "pcdtoolkit").is_dir()]
        assert found, "nothing below %s is a folder the interpreter reads" % stage
        where = stage / found[0].lstrip("/")
        env["PYTHONPATH"] = str(where)
    assert_decodes(tmp_path, python, env, where, images[0])


def assert_decodes(tmp_path, python, env, where, pack_path):
    """The package, imported from below where by a fresh interpreter, reads as ours."""
    out = tmp_path / "pictures.npz"
    script = ("import os, sys, numpy, pcdtoolkit, pcdtoolkit.pillow; "
              "assert pcdtoolkit.__file__.startswith(sys.argv[1]), pcdtoolkit.__file__; "
              "folder = pcdtoolkit.__file__.rpartition('/')[0]; "
              "assert all(os.path.isfile(folder + '/' + n) for n in ('py.typed', '__init__.pyi', 'pillow.pyi')); "
              "pack = pcdtoolkit.open(sys.argv[3]); "
              "numpy.savez(sys.argv[2], rgb=pack.read('16base', rect=(5, 7, 300, 200)), "
              "archival=pack.read('base', depth=16, colorspace='rec2020'))")
    subprocess.run([python, "-c", script, str(where), str(out), str(pack_path)], check=True, env=env,
                   cwd=tmp_path)
    with pcdtoolkit.open(pack_path) as pack, np.load(out) as saved:
        assert np.array_equal(saved["rgb"], pack.read("16base", rect=(5, 7, 300, 200)))
        assert np.array_equal(saved["archival"], pack.read("base", depth=16, colorspace="rec2020"))
