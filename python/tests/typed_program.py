"""A program using the whole API as a typed caller would: the typing test
checks it with mypy --strict against the installed stubs and runs it.
    typed_program.py DISC_FOLDER"""

import os
import sys
from pathlib import Path
from typing import Dict, List, Optional, Tuple, Union

import numpy as np
from numpy.typing import NDArray

import pcdtoolkit
import pcdtoolkit.pillow


def pack_facts(pack: pcdtoolkit.ImagePack) -> Tuple[Optional[int], str, int]:
    sizes: List[Tuple[int, int]] = [pack.size(r) for r in pack.resolutions]
    assert all(isinstance(w, int) for w, _ in sizes)
    info: Dict[str, Union[str, int]] = pack.info
    assert isinstance(info["version"], str)
    return pack.number, pack.highest, pack.upright_transform


def main(folder: str) -> None:
    assert pcdtoolkit.__version__
    disc = pcdtoolkit.open_disc(Path(folder))
    assert disc.info is not None and disc.overview is not None
    print(len(disc), disc.path, [os.path.basename(p) for p in disc.images])
    for pack in disc:
        with pack:
            print(pack_facts(pack))
    packs: List[pcdtoolkit.ImagePack] = disc[1:]
    for p in packs:
        p.close()
    with disc[0] as pack:
        first: pcdtoolkit.Resolution = pack.resolutions[0]
        rgb: NDArray[np.uint8] = pack.read()
        crop: NDArray[np.uint8] = pack.read(first, rect=(1, 2, 30, 20), orientation="stored", format="gray")
        turned: NDArray[np.uint8] = pack.read("base", orientation=5, format="ycc")
        deep: NDArray[np.uint16] = pack.read("base", colorspace="prophoto", depth=16)
        light: NDArray[np.float32] = pack.read(3, colorspace="linear", depth=32, highlights="compress")
        print(rgb.shape, crop.shape, turned.shape, deep.dtype, light.dtype, first.name, first.width,
              first.height, first.extension, pcdtoolkit.RESOLUTIONS.index(first.name))
    with disc.open_overview() as ov, pcdtoolkit.open_overview(disc.overview) as again:
        thumbs: List[pcdtoolkit.Thumbnail] = ov[1:]
        last: pcdtoolkit.Thumbnail = ov[-1]
        small: NDArray[np.uint8] = last.read("96x64", rect=(0, 0, 10, 10), orientation="upright", format="rgb")
        print(len(ov), len(again), len(thumbs), last.number, last.pack_name, last.upright_transform,
              last.size(), small.shape, [t.read().shape for t in ov])
    try:
        pcdtoolkit.open(os.path.join(folder, "missing.pcd"))
    except FileNotFoundError as e:
        print("missing:", e.filename)
    try:
        pcdtoolkit.open(os.path.join(folder, "photo_cd", "info.pcd"))
    except pcdtoolkit.Error as e:
        print("not a pack:", e.status, e.strerror)
    picture = pcdtoolkit.pillow.open(disc.images[2], res="base/4")
    print(picture.size, pcdtoolkit.pillow.FORMAT, pcdtoolkit.pillow.PcdImageFile.format)
    pcdtoolkit.pillow.register()


if __name__ == "__main__":
    main(sys.argv[1])
