# SPDX-License-Identifier: MIT
import os
from typing import BinaryIO, Iterator, Literal, Optional, Sequence, Tuple, Union, overload

import numpy as np
import numpy.typing as npt

Source = Union[str, os.PathLike[str], bytes, bytearray, memoryview, BinaryIO]
Array = npt.NDArray[np.uint8]

OK: int
DAMAGED: int
END: int
ERR_ARGUMENT: int
ERR_OPEN: int
ERR_READ: int
ERR_WRITE: int
ERR_NOT_GIF: int
ERR_TRUNCATED: int
ERR_NO_IMAGE: int
ERR_TOO_LARGE: int
ERR_NO_MEMORY: int
ERR_BUDGET: int
ERR_STATE: int
__version__: str

def status_text(status: int) -> str: ...

class Error(Exception):
    status: int
    text: str
    def __init__(self, status: int, text: Optional[str] = ...) -> None: ...

class DamagedError(Error):
    image: Union[Array, Tuple[Array, Array]]
    kind: int
    line: int
    frame: Optional[Frame]

@overload
def read(
    source: Source, mode: Literal["indices"] = ..., max_pixels: Optional[int] = ...
) -> Tuple[Array, Array]: ...
@overload
def read(source: Source, mode: Literal["rgba"], max_pixels: Optional[int] = ...) -> Array: ...

class Frame:
    image: Array
    palette: Array
    index: int
    rect: Tuple[int, int, int, int]
    delay: int
    disposal: int
    transparent: int
    damaged: bool

class Frames(Iterator[Frame]):
    canvas_size: Tuple[int, int]
    @property
    def loop_count(self) -> int: ...
    @property
    def frame_count(self) -> int: ...
    def __init__(self, source: Source, raw: bool = ..., max_pixels: Optional[int] = ...) -> None: ...
    def __iter__(self) -> Frames: ...
    def __next__(self) -> Frame: ...

def frames(source: Source, raw: bool = ..., max_pixels: Optional[int] = ...) -> Frames: ...

Target = Union[str, os.PathLike[str], BinaryIO, None]

Dither = Optional[Literal["none", "floyd-steinberg", "sierra", "ordered"]]

def write(
    target: Target,
    array: npt.ArrayLike,
    palette: Optional[npt.ArrayLike] = ...,
    *,
    colours: Optional[int] = ...,
    dither: Dither = ...,
    dither_strength: Optional[int] = ...,
    quality: Optional[int] = ...,
) -> Optional[bytes]: ...
def write_animation(
    target: Target,
    frames: Sequence[npt.ArrayLike],
    delays: Union[int, Sequence[int]] = ...,
    loop: Optional[int] = ...,
    palette: Union[npt.ArrayLike, Literal["auto", "global", "per-frame"], None] = ...,
    optimize: bool = ...,
    *,
    colours: Optional[int] = ...,
    dither: Dither = ...,
    dither_strength: Optional[int] = ...,
    quality: Optional[int] = ...,
    threads: Optional[int] = ...,
    offsets: Optional[Sequence[Tuple[int, int]]] = ...,
    size: Optional[Tuple[int, int]] = ...,
) -> Optional[bytes]: ...
