"""The extension module, with the toolkit's sources compiled into it, so that
an installed package needs nothing else. The pybind11 headers come from the
system (or from the pybind11 package when it is installed)."""

import glob
import os
from concurrent.futures import ThreadPoolExecutor

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
INCLUDES = [os.path.join(ROOT, "include"), os.path.join(ROOT, "toolkit")]
try:
    import pybind11
    INCLUDES.append(pybind11.get_include())
except ImportError:
    pass
FLAGS = ["-std=c++17", "-O2", "-fvisibility=hidden"]


class BuildExt(build_ext):
    """Compiles the toolkit's sources side by side, then the extension."""

    def build_extension(self, ext):
        sources = sorted(glob.glob(os.path.join(ROOT, "toolkit", "*.cpp")))
        out = os.path.join(self.build_temp, "toolkit")
        # The interpreter's own flags carry -g: debug information would only
        # make the toolkit slower to build and larger.
        self.compiler.compiler_so = [f for f in self.compiler.compiler_so if f != "-g"]

        def compile_one(src):
            return self.compiler.compile([src], output_dir=out, include_dirs=INCLUDES,
                                         extra_postargs=FLAGS)[0]

        with ThreadPoolExecutor(os.cpu_count() or 1) as pool:
            ext.extra_objects = list(pool.map(compile_one, sources))
        super().build_extension(ext)


setup(
    ext_modules=[Extension(
        "pcdtoolkit._pcdtoolkit",
        sources=["ext/module.cpp", "ext/decode.cpp"],
        include_dirs=INCLUDES,
        extra_compile_args=FLAGS,
        language="c++",
    )],
    cmdclass={"build_ext": BuildExt},
)
