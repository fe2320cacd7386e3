"""Prints the folder, relative to the prefix given, where this interpreter
looks for the packages of that prefix: one of its own site folders when the
prefix is its own (Debian's lib/python3/dist-packages for /usr,
lib/python3.X/dist-packages for /usr/local) or the user's (~/.local), else
lib/python3.X/site-packages, as in a virtual environment made there."""

import os
import site
import sys
import sysconfig


def site_folder(prefix):
    prefix = os.path.realpath(prefix)
    looked = site.getsitepackages() + [site.getusersitepackages()]
    for folder in looked:
        # PREFIX/lib/pythonX[.Y]/{site,dist}-packages, in the interpreter's order
        if os.path.realpath(os.path.join(folder, "..", "..", "..")) == prefix:
            return os.path.relpath(os.path.realpath(folder), prefix)
    own = sysconfig.get_path("platlib", "posix_prefix", vars={"base": prefix, "platbase": prefix})
    return os.path.relpath(own, prefix)


if __name__ == "__main__":
    print(site_folder(sys.argv[1]))
