"""Photo CD image packs, overview packs and disc folders as numpy arrays.

    import pcdtoolkit
    with pcdtoolkit.open("img0001.pcd") as pack:
        picture = pack.read("16base")            # (2048, 3072, 3) uint8, upright
        crop = pack.read("64base", rect=(1000, 500, 800, 600))
"""

import os as _os
import warnings as _warnings
from collections import namedtuple as _namedtuple

from ._error import Error
from . import _pcdtoolkit

__all__ = ["Error", "ImagePack", "Overview", "Disc", "Resolution", "RESOLUTIONS",
           "open", "open_overview", "open_disc"]
__version__ = "1.0.0"

#: Resolution names, index = the toolkit's resolution number.
RESOLUTIONS = tuple(_pcdtoolkit.resolution_name(r) for r in range(7))

Resolution = _namedtuple("Resolution", "name width height extension stored_width stored_height")
Resolution.__doc__ = """A resolution a pack stores: its name, its width and height
upright (as read() delivers it by default), whether it comes from the
extension files, and its stored (landscape) width and height."""

_FORMATS = {"rgb": 11, "ycc": 12, "gray": 10}
_ORIENTATIONS = {"stored": 0}


def _resolution(res):
    if isinstance(res, int) and not isinstance(res, bool) and 0 <= res <= 6:
        return res
    if isinstance(res, str) and _pcdtoolkit.resolution_index(res.replace(" ", "")) >= 0:
        return _pcdtoolkit.resolution_index(res.replace(" ", ""))
    raise ValueError("unknown resolution %r (one of %s, or 1..6)" % (res, ", ".join(RESOLUTIONS[1:])))


def _format(fmt):
    try:
        return _FORMATS[fmt]
    except (KeyError, TypeError):
        raise ValueError("unknown format %r (rgb, ycc or gray)" % (fmt,)) from None


def _transform(orientation, upright):
    """A transform code from "upright", "stored" or a code 0..7."""
    if orientation == "upright":
        return upright
    if orientation in _ORIENTATIONS:
        return _ORIENTATIONS[orientation]
    if isinstance(orientation, int) and not isinstance(orientation, bool) and 0 <= orientation <= 7:
        return orientation
    raise ValueError("unknown orientation %r (upright, stored or 0..7)" % (orientation,))


class _Closing:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class ImagePack(_Closing):
    """An open image pack; use :func:`open`."""

    def __init__(self, path):
        self.path = _os.fspath(path)
        self._pack = _pcdtoolkit.Pack(self.path)
        mask = self._pack.mask()
        highest = self._pack.highest()
        #: The transform code (0..7) that shows the picture upright.
        self.upright_transform = self._pack.upright()
        #: The resolutions this pack stores (with its extension files), smallest first.
        self.resolutions = tuple(
            Resolution(RESOLUTIONS[r], *_pcdtoolkit.resolution_size(r, self.upright_transform), r > highest,
                       *_pcdtoolkit.resolution_size(r, 0))
            for r in range(1, 7) if mask & (1 << r))
        #: The highest resolution stored in the pack itself.
        self.highest = RESOLUTIONS[highest]
        self._info = None
        self._default = None

    @property
    def default(self):
        """The resolution read() gives when none is named, as pcdtool convert
        does: the highest the pack can actually deliver (64base with its
        extension files). When a stored one cannot be decoded (a file cut
        short, damaged extension files), one warning says what is missing."""
        if self._default is None:
            mask, failed, status, file = self._pack.readable()
            best = _pcdtoolkit.highest_resolution(mask)
            if failed > 0:
                what = "%s: %s: %s [%d]" % (self.path, RESOLUTIONS[failed], _pcdtoolkit.status_text(status), status)
                if file:
                    what += " (%s)" % file
                if best < 1:
                    raise Error(status, "nothing readable: %s unreadable: %s" % (RESOLUTIONS[failed],
                                _pcdtoolkit.status_text(status)), self.path)
                _warnings.warn("%s unreadable; read at %s" % (what, RESOLUTIONS[best]), RuntimeWarning, stacklevel=3)
            self._default = RESOLUTIONS[best]
        return self._default

    @property
    def info(self):
        """The pack's descriptive fields as a dict: the members of `pcdtool
        info --json`'s "info" without its words beside the numbers (*_iso, *_text)."""
        if self._info is None:
            self._info = self._pack.info()
        return dict(self._info)

    def size(self, res=None, orientation="upright"):
        """(width, height) of the whole picture as read() delivers it."""
        res = self.default if res is None else res
        return tuple(self._pack.size(_resolution(res), _transform(orientation, self.upright_transform)))

    def read(self, res=None, rect=None, orientation="upright", format="rgb", colorspace=None, depth=None,
             highlights=None):
        """Decodes a picture into a new array: (H, W, 3) uint8 for "rgb" and
        "ycc", (H, W) for "gray".

        res: a name of RESOLUTIONS or 1..6; default :attr:`default`, the
        highest the pack can deliver (64base with its extension files), as
        pcdtool convert gives it.
        rect: (left, top, width, height) in the delivered picture, or None.
        orientation: "upright", "stored" or a transform code 0..7.
        colorspace ("srgb", "linear", "adobergb", "prophoto", "rec2020"),
        depth (8, 16: uint16, 32: float32 linear light) and highlights
        ("clip", "compress"): any of them takes the archival road, as
        pcdtool's options of the same names do; format is then "rgb".
        """
        res = _resolution(self.default if res is None else res)
        transform = _transform(orientation, self.upright_transform)
        rect = None if rect is None else tuple(rect)
        if colorspace is None and depth is None and highlights is None:
            return self._pack.read(res, transform, _format(format), rect)
        if format != "rgb" or highlights not in (None, "clip", "compress"):
            raise ValueError("the archival road gives rgb, with highlights clip or compress")
        return self._pack.read_archival(res, transform, rect, colorspace or "srgb", depth or 8,
                                        highlights == "compress")

    def close(self):
        self._pack.close()

    def __repr__(self):
        return "<pcdtoolkit.ImagePack %r highest=%s>" % (self.path, self.highest)


class Overview(_Closing):
    """An open overview pack; use :func:`open_overview`. Thumbnails count from 1."""

    def __init__(self, path):
        self.path = _os.fspath(path)
        self._ov = _pcdtoolkit.Overview(self.path)
        self.count = self._ov.count()

    def __len__(self):
        return self.count

    def pack_name(self, k):
        """The file name of the image pack of thumbnail k."""
        return self._ov.pack_name(k)

    def upright_transform(self, k):
        return self._ov.upright(k)

    def read(self, k, res="base/16", rect=None, orientation="upright", format="rgb"):
        """Thumbnail k as an array; res "base/16" (192x128) or "96x64"."""
        return self._ov.read(k, _resolution(res), _transform(orientation, self._ov.upright(k)),
                             _format(format), None if rect is None else tuple(rect))

    def close(self):
        self._ov.close()


def _find(folder, name):
    """The entry of folder called name, ignoring case, or None."""
    try:
        entries = sorted(_os.listdir(folder))
    except OSError:
        return None
    for entry in entries:
        if entry.lower() == name:
            return _os.path.join(folder, entry)
    return None


class Disc:
    """A disc folder; use :func:`open_disc`.

    info: the disc information file's fields (dict), or None when absent;
    overview: the overview pack's path, or None; images: the image packs' paths.
    """

    def __init__(self, path):
        self.path = _os.fspath(path)
        root = _find(self.path, "photo_cd")
        if root is None:
            raise Error(2, "no photo_cd folder", self.path)
        info = _find(root, "info.pcd")
        self.info = _pcdtoolkit.disc_info(info) if info else None
        self.overview = _find(root, "overview.pcd")
        images = _find(root, "images")
        names = sorted(_os.listdir(images)) if images else []
        self.images = tuple(_os.path.join(images, n) for n in names if n.lower().endswith(".pcd"))

    def __len__(self):
        return len(self.images)

    def __getitem__(self, k):
        """Opens image pack k (from 0)."""
        return ImagePack(self.images[k])

    def open_overview(self):
        if self.overview is None:
            raise Error(2, "no overview pack", self.path)
        return Overview(self.overview)


def open(path):
    """Opens an image pack (a path); close it, or use it in a with block."""
    return ImagePack(path)


def open_overview(path):
    """Opens an overview pack."""
    return Overview(path)


def open_disc(path):
    """Opens a disc folder (the folder holding photo_cd)."""
    return Disc(path)
