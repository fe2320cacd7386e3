from typing import Optional

from PIL import Image, ImageFile

from . import _ResolutionLike, _StrOrBytesPath

FORMAT: str


class PcdImageFile(ImageFile.ImageFile):
    format: str
    format_description: str
    def draft(self, mode: str, size: Optional[tuple[int, int]]) -> Optional[tuple[str, tuple[int, int, int, int]]]: ...
    def reduce(self, factor: int | tuple[int, int], box: Optional[tuple[int, int, int, int]] = None) -> Image.Image: ...
    def load_end(self) -> None: ...


def open(path: _StrOrBytesPath, res: Optional[_ResolutionLike] = None) -> Image.Image: ...
def register() -> None: ...
