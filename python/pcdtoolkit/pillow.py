"""A Pillow reader of image packs that decodes with pcdtoolkit.

    import pcdtoolkit.pillow
    from PIL import Image
    im = Image.open("img0001.pcd")        # the best the pack delivers, upright
    im.draft("RGB", (800, 600))           # before loading: the smallest that covers
    small = im.reduce(4)                  # a resolution four times smaller, decoded
    im = pcdtoolkit.pillow.open("img0001.pcd", res="64base")

Importing the module registers the reader for ".pcd" in place of Pillow's own.
"""

import math
import os

from PIL import Image, ImageFile

import pcdtoolkit

FORMAT = "PCD"  # the format's name in Pillow's registry
_SIGNATURE_AT = 2048
_SIGNATURE = b"PCD_IPI"


class PcdImageFile(ImageFile.ImageFile):
    """An image pack opened by Pillow (Image.open): the highest resolution
    stored in the pack, upright, in mode RGB; draft() and reduce() before
    loading decode a smaller resolution instead. info["resolutions"] holds
    the names the pack offers, info["resolution_name"] the one decoded."""

    format = FORMAT
    format_description = "Photo CD image pack (pcdtoolkit)"

    def _open(self):
        self.fp.seek(_SIGNATURE_AT)
        if self.fp.read(len(_SIGNATURE)) != _SIGNATURE:
            raise SyntaxError("not an image pack")
        path = self.filename if isinstance(self.filename, (str, bytes)) and self.filename else None
        memory = None
        if path is None:
            try:
                path = "/dev/fd/%d" % self.fp.fileno()
            except (AttributeError, OSError):
                # A stream without a file: the toolkit reads a memory file of it.
                memory = os.memfd_create("pcd-pack")
                self.fp.seek(0)
                os.write(memory, self.fp.read())
                path = "/dev/fd/%d" % memory
        try:
            self._pack = pcdtoolkit.open(os.fsdecode(path))
        except pcdtoolkit.Error as e:
            raise SyntaxError(str(e)) from e
        finally:
            if memory is not None:
                os.close(memory)
        self.info["resolutions"] = tuple(r.name for r in self._pack.resolutions)
        try:
            best = self._pack.default
        except pcdtoolkit.Error:
            best = pcdtoolkit.RESOLUTIONS[1]  # nothing readable: load() says why
        self._select(best, "RGB")

    def _select(self, res, mode):
        """Makes the image the whole picture at res, upright, in mode RGB or L."""
        self.mode = mode
        self._size = self._pack.size(res)
        self.info["resolution_name"] = res
        fmt = "gray" if mode == "L" else "rgb"
        self.tile = [("pcdtoolkit", (0, 0) + self._size, 0, (self._pack, res, fmt))]

    def _smaller(self, steps):
        """The resolution `steps` halvings below the current one, or None."""
        k = pcdtoolkit.RESOLUTIONS.index(self.info["resolution_name"]) - steps
        names = [r.name for r in self._pack.resolutions]
        return pcdtoolkit.RESOLUTIONS[k] if k >= 1 and pcdtoolkit.RESOLUTIONS[k] in names else None

    def draft(self, mode, size):
        """Before loading: mode "L" decodes luminance only; size picks the
        smallest stored resolution whose picture covers it."""
        if not self.tile or self.tile[0][0] != "pcdtoolkit":
            return None
        res, new_mode = self.info["resolution_name"], "L" if mode == "L" else self.mode
        if size:
            width, height = self.size
            steps = 0
            while self._smaller(steps + 1) and width >> (steps + 1) >= size[0] and \
                    height >> (steps + 1) >= size[1]:
                steps += 1
            res = self._smaller(steps) or res
        if (res, new_mode) == (self.info["resolution_name"], self.mode):
            return None
        self._select(res, new_mode)
        return self.mode, (0, 0) + self.size

    def reduce(self, factor, box=None):
        """A power-of-two factor over the whole picture, before loading,
        decodes the smaller resolution; anything else is Pillow's reduce."""
        f = tuple(factor) if isinstance(factor, (list, tuple)) else (factor, factor)
        if box is None and self.tile and f[0] == f[1] and f[0] > 1 and f[0] & (f[0] - 1) == 0:
            res = self._smaller(int(math.log2(f[0])))
            if res is not None:
                return _picture(self._pack, res, self.mode)
        return super().reduce(factor, box)

    def load_end(self):
        """Closes the pack once the pixels are loaded."""
        self._pack.close()


class _Decoder(ImageFile.PyDecoder):
    """Decodes the whole picture straight from the pack's file."""

    _pulls_fd = True

    def decode(self, buffer):
        pack, res, fmt = self.args
        self.set_as_raw(pack.read(res, format=fmt).tobytes())
        return -1, 0


def _picture(pack, res, mode="RGB"):
    array = pack.read(res, format="gray" if mode == "L" else "rgb")
    return Image.frombuffer(mode, (array.shape[1], array.shape[0]), array.tobytes(), "raw", mode, 0, 1)


def open(path, res=None):
    """The picture of an image pack at res (default the best it delivers),
    upright, as a loaded Pillow image."""
    with pcdtoolkit.open(path) as pack:
        name = pack.default if res is None else pcdtoolkit.RESOLUTIONS[pcdtoolkit._resolution(res)]
        im = _picture(pack, name)
    im.info["resolution_name"] = name
    return im


def _accept(prefix):
    return True  # the signature lies beyond the prefix Pillow hands over; _open checks it


def register():
    """Registers the reader; Pillow's plugins are loaded first so that none
    of them registers over it afterwards."""
    Image.init()
    Image.register_open(FORMAT, PcdImageFile, _accept)
    Image.register_extension(FORMAT, ".pcd")
    Image.register_mime(FORMAT, "image/x-photo-cd")
    Image.register_decoder("pcdtoolkit", _Decoder)


register()
