from collections.abc import Buffer
from typing import Literal, TypeAlias, final

_Layout: TypeAlias = Literal["RGB", "BGR", "RGBA", "BGRA", "L"]

__all__ = ["Screen"]

@final
class Screen(Buffer):
    """A picture that frames are painted onto; a read-only (height, width, channels) buffer."""

    def __new__(cls, width: int, height: int, layout: _Layout = "RGB") -> Screen: ...
    @property
    def width(self) -> int: ...
    @property
    def height(self) -> int: ...
    @property
    def layout(self) -> _Layout: ...
    def apply(self, codec_data: Buffer) -> list[tuple[int, int, int, int]]: ...
    def __buffer__(self, flags: int, /) -> memoryview: ...
