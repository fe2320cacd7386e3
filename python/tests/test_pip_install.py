"""The package installed as users install it: by pip, offline, from the
sources alone with the system's setuptools or in an interpreter without the
system's packages; by CMake into a prefix, where
the interpreter looks for it. Each installed copy decodes as the build
tree's."""

import base64
import hashlib
import importlib.metadata
import os
import re
import shutil
import site
import subprocess
import sys
import zipfile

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


def wheel_of(name, folder):
    """A wheel of the distribution this interpreter has installed (its
    top-level packages and metadata), written into folder: what an index
    would serve, made offline."""
    dist = importlib.metadata.distribution(name)
    site = dist.locate_file("")
    tag = "%s-%s" % (name.replace("-", "_"), dist.version)
    info = tag + ".dist-info"
    files = {}
    for package in (dist.read_text("top_level.txt") or name).split():
        root = os.path.join(site, package)
        for here, dirs, names in os.walk(root, followlinks=True):
            dirs[:] = [d for d in dirs if d != "__pycache__"]
            for n in names:
                with open(os.path.join(here, n), "rb") as f:
                    files[os.path.relpath(os.path.join(here, n), site)] = f.read()
    files[info + "/METADATA"] = (dist.read_text("METADATA") or dist.read_text("PKG-INFO")).encode()
    files[info + "/WHEEL"] = b"Wheel-Version: 1.0\nGenerator: pcdtoolkit-tests\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    if dist.read_text("entry_points.txt"):
        files[info + "/entry_points.txt"] = dist.read_text("entry_points.txt").encode()
    record = ["%s,sha256=%s,%d" % (path, base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode(),
                                   len(data)) for path, data in files.items()]
    files[info + "/RECORD"] = ("\n".join(record + [info + "/RECORD,,"]) + "\n").encode()
    with zipfile.ZipFile(os.path.join(folder, tag + "-py3-none-any.whl"), "w") as whl:
        for path, data in files.items():
            whl.writestr(path, data)


def declared_build_requirements():
    with open(os.path.join(SOURCE, "python", "pyproject.toml")) as f:
        text = f.read()
    listed = re.search(r"^requires = \[(.*?)\]", text, re.M | re.S).group(1)
    return [re.match(r"[A-Za-z0-9_.-]+", r.strip().strip('"')).group(0) for r in listed.split(",") if r.strip()]


@pytest.mark.skipif(not SOURCE or bool(os.environ.get("LD_PRELOAD")),
                    reason="needs the source tree and an unsanitized interpreter")
def test_pip_builds_in_an_interpreter_without_the_systems_packages(tmp_path, images):
    """An interpreter that has none of Debian's packages (a bare virtual
    environment: pip and nothing else), offline, pip's usual isolated build,
    with wheels of the declared build requirements and nothing else beside
    it, as python/README.md says."""
    bare = tmp_path / "bare"
    subprocess.run([sys.executable, "-m", "venv", str(bare)], check=True)
    wheels = tmp_path / "wheels"
    wheels.mkdir()
    for name in declared_build_requirements():
        wheel_of(name, wheels)
    clone = tmp_path / "clone"
    for part in ("python", "include", "toolkit", "picture"):
        shutil.copytree(os.path.join(SOURCE, part), clone / part,
                        ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
    target = tmp_path / "site"
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PIP_NO_BUILD_ISOLATION")}
    done = subprocess.run([str(bare / "bin" / "python"), "-m", "pip", "install", "-q", "--no-index", "--find-links",
                           str(wheels), "--no-deps", "--target", str(target), str(clone / "python")],
                          capture_output=True, text=True, env=env)
    assert done.returncode == 0, done.stdout + done.stderr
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
