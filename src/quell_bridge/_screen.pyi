from collections.abc import Buffer
from typing import Any, Literal, TypeAlias, final

_Layout: TypeAlias = Literal["RGB", "BGR", "RGBA", "BGRA", "L"]

__all__ = ["Screen", "inspect"]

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
    def apply(self, codec_data: Buffer, *, changed: bool = False) -> list[tuple[int, int, int, int]]: ...
    def __buffer__(self, flags: int, /) -> memoryview: ...

def inspect(codec_data: Buffer, width: int, height: int) -> dict[str, Any]:
    """Walk one frame without painting it; what it met, as a dict."""
