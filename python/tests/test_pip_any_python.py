"""pip in an interpreter without the system's packages: the build needs
only what pyproject.toml declares."""

import base64
import hashlib
import importlib.metadata
import os
import re
import shutil
import subprocess
import sys
import zipfile

import pytest

from test_pip_install import SOURCE, assert_decodes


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
