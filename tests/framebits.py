"""Small helpers for writing frames bit by bit in tests."""

from __future__ import annotations

import struct

from quell_bridge import format as _format
from quell_bridge.format import (
    DCT,
    DCT_AT,
    DCT_LOW,
    DCT_LOW_AT,
    FRAME_END,
    INVALID_FLAGS,
    MODE_422,
    MODE_444,
    VQ1,
    VQ1_AT,
    VQ2,
    VQ2_AT,
    VQ4,
    VQ4_AT,
)


class BitWriter:
    """Collects bits most significant first and packs them the way the
    decoder reads them: 32-bit little-endian words, each from bit 31 down."""

    def __init__(self) -> None:
        self.bits: list[int] = []

    def put(self, value: int, count: int) -> "BitWriter":
        for i in range(count - 1, -1, -1):
            self.bits.append((value >> i) & 1)
        return self

    def flag(self, flag: int, x: int | None = None, y: int | None = None) -> "BitWriter":
        self.put(flag, 4)
        if x is not None:
            self.put(x, 8).put(y or 0, 8)
        return self

    def vq_entry(self, slot: int, color: tuple[int, int, int] | None = None) -> "BitWriter":
        """One VQ header entry: a cached slot, or a new (Y, Cb, Cr) colour."""
        if color is None:
            return self.put(slot, 3)
        y, cb, cr = color
        return self.put(4 | slot, 3).put(y, 8).put(cb, 8).put(cr, 8)

    def payload(self, min_words: int = 2) -> bytes:
        bits = self.bits + [0] * (-len(self.bits) % 32)
        words = [int("".join(map(str, bits[i : i + 32])), 2) for i in range(0, len(bits), 32)]
        words += [0] * (min_words - len(words))
        return b"".join(struct.pack("<I", w) for w in words)

    def frame(self, mode: int, header: bytes = b"\0\0") -> bytes:
        return header + struct.pack(">H", mode) + self.payload()


def pixels(picture: bytes) -> list[tuple[int, int, int]]:
    return list(zip(picture[0::3], picture[1::3], picture[2::3]))


def _clamp(v: int) -> int:
    return max(0, min(255, v))


def yuv_to_rgb(y: int, cb: int, cr: int) -> tuple[int, int, int]:
    """The decoder's integer colour conversion, for expected values."""
    lut, chroma = _format.color_contribution, _format.CHROMA_OFFSET
    base = lut(y, _format.LUMA, _format.LUMA_OFFSET)
    return (
        _clamp(base + lut(cr, _format.CR_TO_R, chroma)),
        _clamp(base + lut(cb, _format.CB_TO_G, chroma) + lut(cr, _format.CR_TO_G, chroma)),
        _clamp(base + lut(cb, _format.CB_TO_B, chroma)),
    )
