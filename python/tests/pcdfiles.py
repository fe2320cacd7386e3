"""Packs written by the project's writer, and pictures made by pcdtool from
them: the C library's output that the tests compare with. The fixtures are
shared by the Python package's tests and the desktop loader's."""

import json
import os
import subprocess

import numpy as np
import pytest

PCDTOOL = os.environ.get("PCDTOOL", "pcdtool")
PCDWRITE = os.environ.get("PCDWRITE", "pcdwrite")


def run(*args):
    subprocess.run([str(a) for a in args], check=True, stdout=subprocess.DEVNULL)


def read_pnm(path):
    """The pixels of a binary PPM or PAM (H, W, depth), or of a PGM (H, W)."""
    with open(path, "rb") as f:
        data = f.read()
    if data.startswith(b"P7"):
        head, _, pixels = data.partition(b"ENDHDR\n")
        fields = dict(line.split(b" ", 1) for line in head.split(b"\n")[1:] if b" " in line)
        shape = (int(fields[b"HEIGHT"]), int(fields[b"WIDTH"]), int(fields[b"DEPTH"]))
        sample = np.uint8 if int(fields[b"MAXVAL"]) < 256 else np.dtype(">u2")
        return np.frombuffer(pixels, sample).reshape(shape)
    fields, at = [], 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    magic, width, height = fields[0], int(fields[1]), int(fields[2])
    pixels = np.frombuffer(data, np.uint8, offset=at + 1)
    return pixels.reshape((height, width, 3) if magic == b"P6" else (height, width))


class Tool:
    """pcdtool's pictures, kept for the session: convert(pack, options...)."""

    def __init__(self, folder):
        self.folder = folder
        self.made = {}

    def convert(self, pack, *options, gray=False):
        """The picture as a PGM (gray), as a PAM (PhotoYCC, 16 bits), else as a PPM."""
        key = (str(pack),) + options + (gray,)
        if key not in self.made:
            kind = "pgm" if gray else "pam" if "ycc" in options or "--depth" in options else "ppm"
            out = self.folder / ("%d.%s" % (len(self.made), kind))
            run(PCDTOOL, "convert", pack, "-o", out, *options)
            self.made[key] = read_pnm(out)
        return self.made[key]

    def info(self, path):
        out = subprocess.run([PCDTOOL, "info", "--json", str(path)], check=True,
                             capture_output=True, text=True).stdout
        return json.loads(out)["files"][0]


@pytest.fixture(scope="session")
def tool(tmp_path_factory):
    return Tool(tmp_path_factory.mktemp("pcdtool"))


@pytest.fixture(scope="session")
def disc(tmp_path_factory):
    """The sample disc: img0001 16Base with an extension tree, img0002 4Base
    stored with rotation 1, img0003 Base; an overview pack; info.pcd."""
    folder = tmp_path_factory.mktemp("disc")
    run(PCDWRITE, "sample", folder)
    return folder


@pytest.fixture(scope="session")
def images(disc):
    root = disc / "photo_cd" / "images"
    return [root / ("img%04d.pcd" % k) for k in (1, 2, 3)]


@pytest.fixture(scope="session")
def turned16(tmp_path_factory):
    """A 16Base pack stored with rotation 3 (upright is a quarter turn)."""
    path = tmp_path_factory.mktemp("turned") / "turned.pcd"
    run(PCDWRITE, "pack", path, "--highest", 5, "--rotation", 3, "--seed", 7)
    return path


@pytest.fixture(scope="session")
def packs16(tmp_path_factory):
    """Four different 16Base packs."""
    folder = tmp_path_factory.mktemp("packs16")
    paths = [folder / ("p%d.pcd" % k) for k in range(4)]
    for k, path in enumerate(paths):
        run(PCDWRITE, "pack", path, "--highest", 5, "--seed", 11 + k)
    return paths
