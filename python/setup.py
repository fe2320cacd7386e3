"""The extension module, with the toolkit's sources compiled into it, so that
an installed package needs nothing else; with lcms2 present, the picture
library's archival road too. The pybind11 headers come from the pybind11
package, a build requirement (pyproject.toml)."""

import glob
import os
import platform
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
INCLUDES = [os.path.join(ROOT, "include"), os.path.join(ROOT, "toolkit")]
try:
    import pybind11
except ImportError:
    sys.exit("pcdtoolkit: building needs pybind11, a build requirement that pip installs; with "
             "--no-build-isolation install it first (python3 -m pip install pybind11; Debian: python3-pybind11)")
INCLUDES.append(pybind11.get_include())
FLAGS = ["-std=c++17", "-O2", "-fvisibility=hidden"]
PICTURE = os.path.join(ROOT, "picture")
ARCHIVAL = bool(shutil.which("pkg-config")) and subprocess.call(["pkg-config", "--exists", "lcms2"]) == 0
DISCS = bool(shutil.which("pkg-config")) and subprocess.call(["pkg-config", "--exists", "libcdio", "libiso9660"]) == 0
X86 = platform.machine() in ("x86_64", "AMD64")


class BuildExt(build_ext):
    """Compiles the toolkit's sources side by side, then the extension."""

    def build_extension(self, ext):
        sources = sorted(glob.glob(os.path.join(ROOT, "toolkit", "*.cpp"))) + [os.path.join(PICTURE, "naming.cpp")]
        # A picture's bands on threads, and the rule for the cores.
        sources += [os.path.join(PICTURE, n) for n in ("threads.cpp", "cores.cpp")]
        if DISCS:
            sources += [os.path.join(PICTURE, n) for n in ("discfiles.cpp", "discimage.cpp", "infile.cpp")]
        if ARCHIVAL:
            sources += [os.path.join(PICTURE, n) for n in ("archival.cpp", "profiles.cpp")]
            sources += [os.path.join(PICTURE, "archival_avx2.cpp")] if X86 else []
        out = os.path.join(self.build_temp, "toolkit")
        # The interpreter's own flags carry -g: debug information would only
        # make the toolkit slower to build and larger.
        self.compiler.compiler_so = [f for f in self.compiler.compiler_so if f != "-g"]

        def compile_one(src):
            extra = ["-mavx2"] if src.endswith("_avx2.cpp") else []
            return self.compiler.compile([src], output_dir=out, include_dirs=INCLUDES + [PICTURE],
                                         extra_postargs=FLAGS + extra)[0]

        with ThreadPoolExecutor(os.cpu_count() or 1) as pool:
            ext.extra_objects = list(pool.map(compile_one, sources))
        super().build_extension(ext)


setup(
    ext_modules=[Extension(
        "pcdtoolkit._pcdtoolkit",
        sources=["ext/module.cpp", "ext/decode.cpp"],
        include_dirs=INCLUDES + [PICTURE],
        define_macros=([("PCDPY_ARCHIVAL", "1")] if ARCHIVAL else []) + ([("PCDPY_DISCS", "1")] if DISCS else []),
        libraries=(["lcms2"] if ARCHIVAL else []) + (["iso9660", "cdio"] if DISCS else []),
        extra_compile_args=FLAGS,
        language="c++",
    )],
    cmdclass={"build_ext": BuildExt},
)
