import os
from types import TracebackType
from typing import Dict, List, Literal, NamedTuple, Optional, Sequence, Tuple, Type, TypeVar, Union, overload

import numpy as np
from numpy.typing import NDArray

__all__ = ["Error", "ImagePack", "Overview", "Thumbnail", "Disc", "Resolution", "RESOLUTIONS",
           "open", "open_overview", "open_disc"]
__version__: str

RESOLUTIONS: Tuple[str, ...]

_StrOrBytesPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
_ResolutionLike = Union[str, int, "Resolution"]
_Orientation = Union[Literal["upright", "stored"], int]
_Format = Literal["rgb", "ycc", "gray"]
_ColorSpace = Literal["srgb", "linear", "adobergb", "prophoto", "rec2020"]
_Highlights = Literal["clip", "compress"]
_Rendering = Literal["display", "scene"]
_Rect = Tuple[int, int, int, int]
_Info = Dict[str, Union[str, int]]

_Self = TypeVar("_Self")


class Error(OSError):
    toolkit_lines: tuple[str, ...]
    @property
    def status(self) -> int: ...


class Resolution(NamedTuple):
    name: str
    width: int
    height: int
    extension: bool
    stored_width: int
    stored_height: int


class _Closing:
    def __enter__(self: _Self) -> _Self: ...
    def __exit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                 tb: Optional[TracebackType]) -> None: ...


class ImagePack(_Closing):
    path: Union[str, bytes]
    number: Optional[int]
    resolutions: Tuple[Resolution, ...]
    highest: str
    @property
    def default(self) -> str: ...
    upright_transform: int
    def __init__(self, path: _StrOrBytesPath) -> None: ...
    @property
    def info(self) -> _Info: ...
    def size(self, res: Optional[_ResolutionLike] = None, orientation: _Orientation = "upright") -> Tuple[int, int]: ...
    @overload
    def read(self, res: Optional[_ResolutionLike] = None, rect: Optional[_Rect] = None,
             orientation: _Orientation = "upright", format: _Format = "rgb", colorspace: Optional[_ColorSpace] = None,
             depth: Optional[Literal[8]] = None, highlights: Optional[_Highlights] = None,
             rendering: Optional[_Rendering] = None, threads: Optional[int] = None) -> NDArray[np.uint8]: ...
    @overload
    def read(self, res: Optional[_ResolutionLike] = None, rect: Optional[_Rect] = None,
             orientation: _Orientation = "upright", format: Literal["rgb"] = "rgb",
             colorspace: Optional[_ColorSpace] = None, *, depth: Literal[16],
             highlights: Optional[_Highlights] = None, rendering: Optional[_Rendering] = None,
             threads: Optional[int] = None) -> NDArray[np.uint16]: ...
    @overload
    def read(self, res: Optional[_ResolutionLike] = None, rect: Optional[_Rect] = None,
             orientation: _Orientation = "upright", format: Literal["rgb"] = "rgb",
             colorspace: Optional[_ColorSpace] = None, *, depth: Literal[32],
             highlights: Optional[_Highlights] = None, rendering: Optional[Literal["scene"]] = None,
             threads: Optional[int] = None) -> NDArray[np.float32]: ...
    def close(self) -> None: ...


class Thumbnail:
    number: int
    def __init__(self, overview: "Overview", number: int) -> None: ...
    @property
    def pack_name(self) -> str: ...
    @property
    def upright_transform(self) -> int: ...
    def size(self, res: _ResolutionLike = "base/16", orientation: _Orientation = "upright") -> Tuple[int, int]: ...
    def read(self, res: _ResolutionLike = "base/16", rect: Optional[_Rect] = None, orientation: _Orientation = "upright",
             format: _Format = "rgb") -> NDArray[np.uint8]: ...
    def __eq__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...


class Overview(_Closing, Sequence[Thumbnail]):
    path: Union[str, bytes]
    def __init__(self, path: _StrOrBytesPath) -> None: ...
    def __len__(self) -> int: ...
    @overload
    def __getitem__(self, index: int) -> Thumbnail: ...
    @overload
    def __getitem__(self, index: slice) -> List[Thumbnail]: ...
    def read(self, number: int, res: _ResolutionLike = "base/16", rect: Optional[_Rect] = None,
             orientation: _Orientation = "upright", format: _Format = "rgb") -> NDArray[np.uint8]: ...
    def pack_name(self, number: int) -> str: ...
    def upright_transform(self, number: int) -> int: ...
    def close(self) -> None: ...


class Disc(Sequence[ImagePack]):
    path: Union[str, bytes]
    info: Optional[_Info]
    overview: Optional[Union[str, bytes]]
    images: Tuple[Union[str, bytes], ...]
    def __init__(self, path: _StrOrBytesPath) -> None: ...
    def __len__(self) -> int: ...
    @overload
    def __getitem__(self, index: int) -> ImagePack: ...
    @overload
    def __getitem__(self, index: slice) -> List[ImagePack]: ...
    def open_overview(self) -> Overview: ...


def open(path: _StrOrBytesPath) -> ImagePack: ...
def open_overview(path: _StrOrBytesPath) -> Overview: ...
def open_disc(path: _StrOrBytesPath) -> Disc: ...
