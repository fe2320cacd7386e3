"""Photo CD image packs, overview packs and disc folders as numpy arrays.

    import pcdtoolkit
    with pcdtoolkit.open("img0001.pcd") as pack:
        picture = pack.read()                     # the highest stored resolution, upright
        crop = pack.read("64base", rect=(1000, 500, 800, 600))
    with pcdtoolkit.open_overview("overview.pcd") as ov:
        thumbs = [t.read() for t in ov]           # ov[0] is the disc's image 1
    for pack in pcdtoolkit.open_disc("/media/cdrom"):
        with pack:
            print(pack.number, pack.size())

Paths are str, bytes or os.PathLike objects, as for open(). A file that
cannot be opened raises the OSError subclass that open() would raise
(FileNotFoundError, PermissionError, IsADirectoryError, ...); a file that is
not as the format requires raises pcdtoolkit.Error, an OSError too. Wrong
arguments raise TypeError or ValueError.
"""

import errno as _errno
import operator as _operator
import os as _os
import warnings as _warnings
from collections import namedtuple as _namedtuple
from collections.abc import Sequence as _Sequence

from ._error import Error
from . import _pcdtoolkit

__all__ = ["Error", "ImagePack", "Overview", "Thumbnail", "Disc", "Resolution", "RESOLUTIONS",
           "open", "open_overview", "open_disc"]
__version__ = "1.0.0"

#: Resolution names, index = the toolkit's resolution number.
RESOLUTIONS = tuple(_pcdtoolkit.resolution_name(r) for r in range(7))


class Resolution(_namedtuple("Resolution", "name width height extension stored_width stored_height")):
    """A resolution a pack stores: its name (one of RESOLUTIONS), its width
    and height upright (as read() delivers it by default), whether it comes
    from the extension files, and its stored (landscape) width and height.
    read() and size() take it wherever they take a resolution."""

    __slots__ = ()


_FORMATS = {"rgb": 11, "ycc": 12, "gray": 10}
_DEPTHS = (8, 16, 32)
_HIGHLIGHTS = ("clip", "compress")
_RENDERINGS = ("display", "scene")
_THUMBNAIL_RESOLUTIONS = (0, 1)


def _path(path):
    """The bytes of a path (str, bytes or os.PathLike) as the file system has
    them (the file system encoding, as open() uses)."""
    raw = _os.fsencode(path)
    if b"\0" in raw:
        raise ValueError("embedded null byte")
    return raw


def _integer(value, what):
    """value as an int; TypeError saying what it is otherwise."""
    if not isinstance(value, bool):
        try:
            return _operator.index(value)
        except TypeError:
            pass
    raise TypeError("%s must be an integer, not %s" % (what, type(value).__name__))


def _resolution(res):
    """The toolkit's resolution number from a name, a number 0..6 or a Resolution."""
    if isinstance(res, Resolution):
        res = res.name
    if isinstance(res, str):
        number = _pcdtoolkit.resolution_index(res.replace(" ", ""))
        if number >= 0 and not res.isdigit():
            return number
        raise ValueError("unknown resolution %r (one of %s, or 1..6)" % (res, ", ".join(RESOLUTIONS[1:])))
    if not isinstance(res, bool):
        try:
            number = _operator.index(res)
        except TypeError:
            pass
        else:
            if 0 <= number <= 6:
                return number
            raise ValueError("unknown resolution %d (1..6, or one of %s)" % (number, ", ".join(RESOLUTIONS[1:])))
    raise TypeError("res is a name, a number or a Resolution, not %s" % type(res).__name__)


def _format(fmt):
    if not isinstance(fmt, str):
        raise TypeError("format is a name (rgb, ycc or gray), not %s" % type(fmt).__name__)
    if fmt not in _FORMATS:
        raise ValueError("unknown format %r (rgb, ycc or gray)" % (fmt,))
    return _FORMATS[fmt]


def _transform(orientation, upright):
    """A transform code from "upright", "stored" or a code 0..7."""
    if isinstance(orientation, str):
        if orientation == "upright":
            return upright
        if orientation == "stored":
            return 0
        raise ValueError("unknown orientation %r (upright, stored or 0..7)" % (orientation,))
    code = _integer(orientation, "orientation")
    if not 0 <= code <= 7:
        raise ValueError("unknown orientation %d (upright, stored or 0..7)" % code)
    return code


def _rect(rect, size):
    """(left, top, width, height) checked against the delivered (width,
    height), or None for the whole picture."""
    if rect is None:
        return None
    if isinstance(rect, (str, bytes)):
        raise TypeError("rect is (left, top, width, height), not %s" % type(rect).__name__)
    try:
        numbers = tuple(rect)
    except TypeError:
        raise TypeError("rect is (left, top, width, height), not %s" % type(rect).__name__) from None
    if len(numbers) != 4:
        raise ValueError("rect is (left, top, width, height): four numbers, not %d" % len(numbers))
    left, top, width, height = (_integer(n, "each number of rect") for n in numbers)
    if left < 0 or top < 0 or width <= 0 or height <= 0 or left + width > size[0] or top + height > size[1]:
        raise ValueError("rect (%d, %d, %d, %d) is not inside the %dx%d picture"
                         % (left, top, width, height, size[0], size[1]))
    return left, top, width, height


def _name(value, what, names):
    """value, one of names or None; TypeError or ValueError otherwise."""
    if value is None:
        return None
    if not isinstance(value, str):
        raise TypeError("%s is a name (%s), not %s" % (what, ", ".join(names), type(value).__name__))
    if value not in names:
        raise ValueError("unknown %s %r (%s)" % (what, value, ", ".join(names)))
    return value


class _Closing:
    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        self.close()


class ImagePack(_Closing):
    """An open image pack: made by :func:`open` or by a :class:`Disc`.
    Close it, or use it in a with block.

    path: the path it was opened with; number: the disc's image number of
    its file name (1 for img0001.pcd), or None; resolutions: the
    :class:`Resolution` objects it stores, smallest first; highest: the name
    of the highest resolution stored in the pack itself; default: what
    read() gives when no resolution is named; upright_transform:
    the transform code (0..7) that shows the picture upright.
    """

    def __init__(self, path):
        raw = _path(path)
        self.path = _os.fspath(path)
        self._pack = _pcdtoolkit.Pack(raw)
        number = _pcdtoolkit.image_number(raw)
        self.number = number if number >= 0 else None
        mask = self._pack.mask()
        highest = self._pack.highest()
        self._mask = mask
        self.upright_transform = self._pack.upright()
        self.resolutions = tuple(
            Resolution(RESOLUTIONS[r], *_pcdtoolkit.resolution_size(r, self.upright_transform), r > highest,
                       *_pcdtoolkit.resolution_size(r, 0))
            for r in range(1, 7) if mask & (1 << r))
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
                what = "%s: %s unreadable: %s [%d]" % (self.path, RESOLUTIONS[failed],
                                                      _pcdtoolkit.status_text(status), status)
                if file:
                    what += " (%s)" % file
                if best < 1:
                    raise Error(status, "nothing readable: " + what, self.path)
                _warnings.warn("%s; read at %s" % (what, RESOLUTIONS[best]), RuntimeWarning, stacklevel=3)
            self._default = RESOLUTIONS[best]
        return self._default

    @property
    def info(self):
        """The pack's descriptive fields as a dict: the members of `pcdtool
        info --json`'s "info" without its words beside the numbers (*_iso, *_text)."""
        if self._info is None:
            self._info = self._pack.info()
        return dict(self._info)

    def _offered(self, res):
        number = _resolution(self.default if res is None else res)
        if not self._mask & (1 << number):
            raise ValueError("this pack offers %s, not %s"
                             % (", ".join(r.name for r in self.resolutions), RESOLUTIONS[number]))
        return number

    def size(self, res=None, orientation="upright"):
        """(width, height) of the whole picture as read() delivers it.

        res and orientation as for read()."""
        number = self._offered(res)
        return tuple(self._pack.size(number, _transform(orientation, self.upright_transform)))

    def read(self, res=None, rect=None, orientation="upright", format="rgb", colorspace=None, depth=None,
             highlights=None, rendering=None, threads=None):
        """Decodes a picture into a new array: (H, W, 3) uint8 for "rgb" and
        "ycc", (H, W) for "gray".

        res: a name of RESOLUTIONS, a number 1..6 or a Resolution of
        pack.resolutions; default :attr:`default`, the highest the pack can
        deliver (64base with its extension files), as pcdtool convert gives it.
        rect: (left, top, width, height) in the delivered picture, or None
        for the whole of it.
        orientation: "upright", "stored" or a transform code 0..7.
        format: "rgb", "ycc" or "gray".
        colorspace ("srgb", "linear", "adobergb", "prophoto", "rec2020"),
        depth (8, 16: uint16, 32: float32 linear light), highlights
        ("clip", "compress") and rendering ("display", the default: the 8-bit
        picture with more bits; "scene": the scene's light): any of them
        takes the archival road, as pcdtool's options of the same names do;
        format is then "rgb". Linear light and floats are scene-referred.
        threads: how many threads at most decode the picture, in bands of
        rows (the same pixels as one thread); default the PCD_THREADS
        environment variable, else the processors this process may use.
        """
        if res is None:
            # Damage the check cannot see (it reads the last rows and the
            # files, not every line) gives way to the resolution below.
            best = self.default
            try:
                return self.read(best, rect, orientation, format, colorspace, depth, highlights, rendering, threads)
            except Error as e:
                lower = RESOLUTIONS.index(best) - 1
                if lower < 1 or not self._mask & (1 << lower):
                    raise
                _warnings.warn("%s: %s unreadable: %s; read at %s" % (self.path, best, e.strerror, RESOLUTIONS[lower]),
                               RuntimeWarning, stacklevel=2)
                self._default = RESOLUTIONS[lower]
                return self.read(self._default, rect, orientation, format, colorspace, depth, highlights, rendering,
                                 threads)
        number = self._offered(res)
        transform = _transform(orientation, self.upright_transform)
        code = _format(format)
        area = _rect(rect, self._pack.size(number, transform))
        count = 0 if threads is None else _integer(threads, "threads")
        if threads is not None and count < 1:
            raise ValueError("threads must be at least 1, not %d" % count)
        if colorspace is None and depth is None and highlights is None and rendering is None:
            return self._pack.read(number, transform, code, area, count)
        if colorspace is not None and not isinstance(colorspace, str):
            raise TypeError("colorspace is a name, not %s" % type(colorspace).__name__)
        if depth is not None and _integer(depth, "depth") not in _DEPTHS:
            raise ValueError("depth is 8, 16 or 32, not %d" % depth)
        _name(highlights, "highlights", _HIGHLIGHTS)
        _name(rendering, "rendering", _RENDERINGS)
        if rendering == "display" and (colorspace == "linear" or depth == 32):
            raise ValueError("linear light and floats are scene-referred: rendering display does not apply")
        if format != "rgb":
            raise ValueError("the archival road (colorspace, depth, highlights, rendering) gives rgb, not %s"
                             % format)
        return self._pack.read_archival(number, transform, area, colorspace or "srgb",
                                        _integer(depth or 8, "depth"), highlights == "compress",
                                        rendering or "display", count)

    def close(self):
        """Closes the pack; reading it afterwards raises ValueError."""
        self._pack.close()

    def __repr__(self):
        return "<pcdtoolkit.ImagePack %r highest=%s>" % (self.path, self.highest)


class Thumbnail:
    """A thumbnail of an overview pack, an item of :class:`Overview`.

    number: the disc's image number of its picture (1 for the first image).
    """

    __slots__ = ("_overview", "number")

    def __init__(self, overview, number):
        self._overview = overview
        self.number = number

    @property
    def pack_name(self):
        """The file name of the image pack of this thumbnail (img0001.pcd)."""
        return self._overview._ov.pack_name(self.number)

    @property
    def upright_transform(self):
        """The transform code (0..7) that shows this thumbnail upright."""
        return self._overview._ov.upright(self.number)

    def _request(self, res, orientation):
        number = _resolution(res)
        if number not in _THUMBNAIL_RESOLUTIONS:
            raise ValueError("thumbnails come at base/16 (192x128) or 96x64, not %s" % RESOLUTIONS[number])
        return number, _transform(orientation, self.upright_transform)

    def size(self, res="base/16", orientation="upright"):
        """(width, height) of the thumbnail as read() delivers it."""
        number, transform = self._request(res, orientation)
        return tuple(self._overview._ov.size(self.number, number, transform))

    def read(self, res="base/16", rect=None, orientation="upright", format="rgb"):
        """The thumbnail as a new array, (H, W, 3) uint8 ((H, W) for "gray").

        res: "base/16" (192x128) or "96x64"; rect, orientation and format as
        for ImagePack.read()."""
        number, transform = self._request(res, orientation)
        code = _format(format)
        area = _rect(rect, self._overview._ov.size(self.number, number, transform))
        return self._overview._ov.read(self.number, number, transform, code, area)

    def __eq__(self, other):
        """Thumbnails are equal when they are the same image of the same open overview."""
        if not isinstance(other, Thumbnail):
            return NotImplemented
        return other._overview is self._overview and other.number == self.number

    def __hash__(self):
        return hash((id(self._overview), self.number))

    def __repr__(self):
        return "<pcdtoolkit.Thumbnail %d of %r>" % (self.number, self._overview.path)


class Overview(_Closing, _Sequence):
    """An open overview pack, a sequence of its :class:`Thumbnail` objects:
    len(ov), ov[0] (the disc's image 1), ov[-1], ov[1:3], iteration. Made
    by :func:`open_overview`; close it, or use it in a with block."""

    def __init__(self, path):
        raw = _path(path)
        self.path = _os.fspath(path)
        self._ov = _pcdtoolkit.Overview(raw)
        self._count = self._ov.count()

    def __len__(self):
        return self._count

    def __getitem__(self, index):
        """The thumbnail at index (from 0), or a list of them for a slice."""
        if isinstance(index, slice):
            return [Thumbnail(self, k + 1) for k in range(*index.indices(self._count))]
        k = _integer(index, "an overview's index")
        if k < 0:
            k += self._count
        if not 0 <= k < self._count:
            raise IndexError("overview index %d out of range (the pack holds %d)" % (index, self._count))
        return Thumbnail(self, k + 1)

    def _numbered(self, number):
        number = _integer(number, "the image number")
        if not 1 <= number <= self._count:
            raise ValueError("no image %d in this overview pack (1..%d)" % (number, self._count))
        _warnings.warn("Overview.read(number), pack_name(number) and upright_transform(number) count from 1:"
                       " use ov[number - 1].read() and its attributes", DeprecationWarning, stacklevel=3)
        return Thumbnail(self, number)

    def read(self, number, res="base/16", rect=None, orientation="upright", format="rgb"):
        """Deprecated: ov[number - 1].read(...), the disc's image number counting from 1."""
        return self._numbered(number).read(res, rect, orientation, format)

    def pack_name(self, number):
        """Deprecated: ov[number - 1].pack_name."""
        return self._numbered(number).pack_name

    def upright_transform(self, number):
        """Deprecated: ov[number - 1].upright_transform."""
        return self._numbered(number).upright_transform

    def close(self):
        """Closes the pack; reading its thumbnails afterwards raises ValueError."""
        self._ov.close()

    def __repr__(self):
        return "<pcdtoolkit.Overview %r of %d>" % (self.path, self._count)


def _find(folder, name):
    """The entry of folder called name (bytes), ignoring case, or None."""
    try:
        entries = sorted(_os.listdir(folder))
    except OSError:
        return None
    for entry in entries:
        if _os.fsencode(entry).lower() == name:
            return _os.path.join(folder, entry)
    return None


class Disc(_Sequence):
    """A disc folder or disc image, a sequence of its image packs: len(disc), disc[0]
    (opens the first image pack), disc[-1], disc[1:3] (a list of opened
    packs), iteration (each pack opened in turn; close it, or use it in a
    with block). Made by :func:`open_disc`.

    path: the folder; info: the disc information file's fields (dict), or
    None when absent; overview: the overview pack's path, or None; images:
    the image packs' paths, in the order of their names.
    """

    def __init__(self, path):
        _path(path)
        self.path = _os.fspath(path)
        if hasattr(_pcdtoolkit, "find_disc"):
            # A disc folder or a disc image, found as every front-end finds it
            # (names in any case, with or without ";1"; packs by content).
            folder = _os.path.isdir(self.path)
            found = None if folder and _find(self.path, b"photo_cd") is None else \
                _pcdtoolkit.find_disc(_os.fsencode(self.path))
            if found is None:
                raise FileNotFoundError(_errno.ENOENT, "no photo_cd folder", self.path)
            same = _os.fsencode if isinstance(self.path, bytes) else _os.fsdecode
            self.info = _pcdtoolkit.disc_info(found["info"]) if found["info"] else None
            self.overview = same(found["overview"]) if found["overview"] else None
            self.images = tuple(same(p) for p in found["images"])
            return
        root = _find(self.path, b"photo_cd")
        if root is None:
            raise FileNotFoundError(_errno.ENOENT, "no photo_cd folder", self.path)
        info = _find(root, b"info.pcd")
        self.info = _pcdtoolkit.disc_info(_path(info)) if info else None
        self.overview = _find(root, b"overview.pcd")
        images = _find(root, b"images")
        names = sorted(_os.listdir(images)) if images else []
        self.images = tuple(_os.path.join(images, n) for n in names if _os.fsencode(n).lower().endswith(b".pcd"))

    def __len__(self):
        return len(self.images)

    def __getitem__(self, index):
        """Opens the image pack at index (from 0), or each of a slice (a list)."""
        if isinstance(index, slice):
            return [ImagePack(p) for p in self.images[index]]
        k = _integer(index, "a disc's index")
        if not -len(self.images) <= k < len(self.images):
            raise IndexError("disc index %d out of range (the disc holds %d)" % (k, len(self.images)))
        return ImagePack(self.images[k])

    def open_overview(self):
        """Opens the disc's overview pack; FileNotFoundError when it has none."""
        if self.overview is None:
            raise FileNotFoundError(_errno.ENOENT, "no overview pack", self.path)
        return Overview(self.overview)

    def __repr__(self):
        return "<pcdtoolkit.Disc %r of %d>" % (self.path, len(self.images))


def open(path):
    """Opens the image pack at path (str, bytes or os.PathLike) and returns
    an :class:`ImagePack`; close it, or use it in a with block."""
    return ImagePack(path)


def open_overview(path):
    """Opens the overview pack at path (str, bytes or os.PathLike) and
    returns an :class:`Overview`, a sequence of its thumbnails."""
    return Overview(path)


def open_disc(path):
    """Opens the disc at path: its folder (the one holding photo_cd) or a
    disc image (ISO 9660, or a raw image's cue sheet or TOC file); returns a
    :class:`Disc`, a sequence of its image packs."""
    return Disc(path)
