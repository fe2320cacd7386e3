"""The package describes itself: type stubs that mypy --strict takes and
that agree with the package, a docstring for every public name, a version."""

import inspect
import os
import re
import subprocess
import sys

import pytest

import pcdtoolkit
import pcdtoolkit.pillow

pytest.importorskip("mypy", reason="mypy checks the stubs")
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("PCD_SOURCE_DIR")
BUILD = os.environ.get("PCD_BUILD_DIR")


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    """A virtual environment (with the system's packages) that the package
    is installed into by cmake --install, as a user's project would have it."""
    if not BUILD:
        pytest.skip("needs the build tree")
    prefix = tmp_path_factory.mktemp("typed") / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", "--system-site-packages", str(prefix)],
                   check=True)
    subprocess.run(["cmake", "--install", BUILD, "--prefix", str(prefix)], check=True, stdout=subprocess.DEVNULL)
    return prefix


def test_mypy_strict_takes_a_program_using_the_whole_api(venv, disc, tmp_path):
    program = os.path.join(HERE, "typed_program.py")
    python = str(venv / "bin" / "python")
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "MYPYPATH")}
    checked = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--python-executable", python,
                              "--cache-dir", str(tmp_path / "cache"), program],
                             capture_output=True, text=True, env=env, cwd=tmp_path)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    ran = subprocess.run([python, program, str(disc)], capture_output=True, text=True, env=env, cwd=tmp_path)
    assert ran.returncode == 0, ran.stderr


def test_the_stubs_agree_with_the_package(tmp_path):
    """Every name, argument and default of the stubs as the package has it."""
    config = tmp_path / "mypy.ini"
    config.write_text("[mypy]\n[mypy-PIL.*]\nignore_missing_imports = True\n")
    done = subprocess.run([sys.executable, "-m", "mypy.stubtest", "--mypy-config-file", str(config), "pcdtoolkit"],
                          capture_output=True, text=True, cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


def public(module):
    names = getattr(module, "__all__", None) or [n for n in vars(module) if not n.startswith("_")]
    for name in names:
        thing = getattr(module, name)
        if inspect.isclass(thing) or inspect.isfunction(thing):
            yield "%s.%s" % (module.__name__, name), thing
        if inspect.isclass(thing) and thing.__module__.startswith("pcdtoolkit"):
            for member, value in vars(thing).items():
                if not member.startswith("_") or member in ("__getitem__",):
                    if inspect.isfunction(value) or isinstance(value, property):
                        yield "%s.%s.%s" % (module.__name__, name, member), value


def test_every_public_name_has_a_docstring():
    missing = [name for module in (pcdtoolkit, pcdtoolkit.pillow) for name, thing in public(module)
               if not (thing.__doc__ or "").strip()]
    assert missing == []
    assert "path" in pcdtoolkit.open.__doc__ and "rect" in pcdtoolkit.ImagePack.read.__doc__


@pytest.mark.skipif(not SOURCE, reason="needs the source tree")
def test_the_version_is_the_projects():
    with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
        project = re.search(r"project\(pcdtoolkit VERSION ([0-9.]+)", f.read()).group(1)
    with open(os.path.join(SOURCE, "python", "pyproject.toml")) as f:
        declared = re.search(r'^version = "([0-9.]+)"', f.read(), re.M).group(1)
    assert pcdtoolkit.__version__ == project == declared
