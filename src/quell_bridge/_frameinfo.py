"""What a frame holds, found by walking it without a picture: :func:`inspect`."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Final

from . import format as _format
from ._screen import inspect as _inspect

# The block kinds by flag, as FrameInfo.blocks names them.
BLOCK_NAMES: Final = {
    _format.DCT: "DCT", _format.DCT_LOW: "DCT_LOW", _format.VQ1: "VQ1", _format.VQ2: "VQ2",
    _format.VQ4: "VQ4", _format.DCT_AT: "DCT_AT", _format.DCT_LOW_AT: "DCT_LOW_AT",
    _format.VQ1_AT: "VQ1_AT", _format.VQ2_AT: "VQ2_AT", _format.VQ4_AT: "VQ4_AT",
}


@dataclass(frozen=True)
class FrameInfo:
    """A frame as decoding it for a ``width`` x ``height`` picture meets it."""

    width: int
    height: int
    #: 422 or 444; None when the header is refused.
    mode: int | None
    #: The side of a cell in pixels (16 or 8); None when the header is refused.
    cell: int | None
    #: The grid of cells that covers the picture.
    columns: int
    rows: int
    #: The blocks of each kind met, by name ("DCT", "VQ2_AT", ...), in flag order.
    blocks: dict[str, int] = field(default_factory=dict)
    #: The cells of the grid that the blocks paint, each counted once.
    cells_painted: int = 0
    #: Blocks placed explicitly outside the grid: they paint nothing.
    outside: int = 0
    #: Blocks at the running position after it ran past the grid's last cell
    #: and wrapped to the first.
    past_end: int = 0
    #: Whether the walk reached the frame's end marker.
    ended: bool = False
    #: The message decode_frame fails with for this frame and size, or None.
    error: str | None = None

    @property
    def block_count(self) -> int:
        """All blocks met, of every kind."""
        return sum(self.blocks.values())

    @property
    def wrong_size(self) -> bool:
        """Whether the frame shows that it was made for a picture of another
        size (or is damaged): blocks outside the grid or past its end."""
        return self.outside > 0 or self.past_end > 0


def inspect(codec_data: Any, width: int, height: int) -> FrameInfo:
    """Walk one frame as ``decode_frame(codec_data, width, height)`` would,
    decoding its blocks but painting none, and tell what it met.

    Costs no picture (one bit per cell of the grid) and raises nothing for a
    broken frame: ``error`` holds the message that ``decode_frame`` would
    raise, and the counts go up to that point. Argument errors are those of
    ``decode_frame``, except that ``codec_data`` may be any C-contiguous
    bytes-like object; ``MemoryError`` when the grid's record cannot be had.
    """
    found = _inspect(codec_data, width, height)
    mode = found["mode"]
    return FrameInfo(
        width=int(width), height=int(height), mode=mode,
        cell=None if mode is None else _format.cell_size(mode),
        columns=found["columns"], rows=found["rows"],
        blocks={BLOCK_NAMES[flag]: n for flag, n in sorted(found["blocks"].items())},
        cells_painted=found["cells_painted"], outside=found["outside"], past_end=found["past_end"],
        ended=found["ended"], error=found["error"],
    )
