from collections.abc import Buffer
from typing import Any, final

__all__ = ["Screen", "inspect"]

@final
class Screen(Buffer):
    """A picture that frames are painted onto; a read-only (height, width, 3) buffer."""

    def __new__(cls, width: int, height: int) -> Screen: ...
    @property
    def width(self) -> int: ...
    @property
    def height(self) -> int: ...
    def apply(self, codec_data: Buffer, *, changed: bool = False) -> list[tuple[int, int, int, int]]: ...
    def __buffer__(self, flags: int, /) -> memoryview: ...

def inspect(codec_data: Buffer, width: int, height: int) -> dict[str, Any]:
    """Walk one frame without painting it; what it met, as a dict."""
