"""The constants of the frame format that the decoder and the Python tools share.

The decoding core in ``codec/`` holds the same values in C++; the test
``codec/tests/check_format_constants.py`` compares the two. This module uses
nothing beyond the standard library, so every tool can import it.
"""

from __future__ import annotations

from typing import Final

# ---------------------------------------------------------------------------
# Modes: the frame's mode word, and the side of a cell of its grid.

MODE_422: Final = 422  # 16 x 16 cells, half-resolution chroma
MODE_444: Final = 444  # 8 x 8 cells, full-resolution chroma
CELL_422: Final = 16
CELL_444: Final = 8


def cell_size(mode: int) -> int:
    """The side of a cell in pixels: 16 in MODE_422, 8 otherwise."""
    return CELL_422 if mode == MODE_422 else CELL_444


# ---------------------------------------------------------------------------
# Block flags: the top four bits of each block. An explicit kind is its
# running kind plus EXPLICIT and carries the cell's column and row after the
# flag, 8 bits each.

DCT: Final = 0
DCT_LOW: Final = 4
VQ1: Final = 5
VQ2: Final = 6
VQ4: Final = 7
EXPLICIT: Final = 8
DCT_AT: Final = DCT + EXPLICIT
FRAME_END: Final = 9
DCT_LOW_AT: Final = DCT_LOW + EXPLICIT
VQ1_AT: Final = VQ1 + EXPLICIT
VQ2_AT: Final = VQ2 + EXPLICIT
VQ4_AT: Final = VQ4 + EXPLICIT

# The flag values that name no block kind: a frame that holds one fails with
# "unknown block flag: " and the value.
INVALID_FLAGS: Final = (1, 2, 3, 10, 11)

MAX_EXPLICIT: Final = 255  # the largest cell column or row an explicit block names

# A frame may hold at most block_limit(...) blocks before its FRAME_END: the
# decoder reads at most block_limit(...) + 1 flags.
BLOCK_LIMIT_MIN: Final = 4096


def block_limit(width: int, height: int, mode: int) -> int:
    """The most blocks a frame of this size may hold before its FRAME_END:
    the pixel count over 64, at least BLOCK_LIMIT_MIN and at least the
    number of cells of the grid."""
    cell = cell_size(mode)
    return max(BLOCK_LIMIT_MIN, (width * height) >> 6, -(-width // cell) * -(-height // cell))


# ---------------------------------------------------------------------------
# The VQ colour cache: its four slots at the start of every frame, each
# Y << 16 | Cb << 8 | Cr.

VQ_CACHE_START: Final = (0x008080, 0xFF8000, 0x808080, 0xC08000)

# ---------------------------------------------------------------------------
# Colour conversion: the contribution of a sample s to a channel is
# ((s - offset) * factor + COLOR_ROUND) >> COLOR_FRACTION_BITS, with the
# factors in 16.16 fixed point; red = luma + cr_to_r, green = luma + cb_to_g
# + cr_to_g, blue = luma + cb_to_b, each clamped to 0..255.

COLOR_FRACTION_BITS: Final = 16
COLOR_ROUND: Final = 1 << (COLOR_FRACTION_BITS - 1)
CR_TO_R: Final = 104704  # 1.59765625
CB_TO_B: Final = 132096  # 2.015625
CR_TO_G: Final = -53248  # -0.8125
CB_TO_G: Final = -25600  # -0.390625
LUMA: Final = 76284  # 1.164
CHROMA_OFFSET: Final = 128
LUMA_OFFSET: Final = 16


def color_contribution(sample: int, factor: int, offset: int) -> int:
    """One entry of a colour table: the rounded contribution of `sample`."""
    return ((sample - offset) * factor + COLOR_ROUND) >> COLOR_FRACTION_BITS


# ---------------------------------------------------------------------------
# Quantisers: the five base tables in natural row-major order (entry
# 8 * row + column). The step of an entry is base * 16 // QUANT_SCALE,
# clamped to 1..255; with the scale of 16 it is the base itself.

QUANT_SCALE: Final = 16

QUANT_LUMA_422: Final = (
    9, 6, 5, 9, 13, 22, 28, 34,
    6, 6, 7, 10, 14, 32, 33, 30,
    7, 7, 9, 13, 22, 32, 38, 31,
    7, 9, 12, 16, 28, 48, 45, 34,
    10, 12, 20, 31, 38, 61, 57, 43,
    13, 19, 30, 36, 45, 58, 63, 51,
    27, 36, 43, 48, 57, 68, 67, 56,
    40, 51, 53, 55, 63, 56, 57, 55,
)

QUANT_LUMA_444: Final = (
    2, 1, 1, 2, 3, 5, 6, 7,
    1, 1, 1, 2, 3, 7, 7, 6,
    1, 1, 2, 3, 5, 7, 8, 7,
    1, 2, 2, 3, 6, 10, 10, 7,
    2, 2, 4, 7, 8, 13, 12, 9,
    3, 4, 6, 8, 10, 13, 14, 11,
    6, 8, 9, 10, 12, 15, 15, 12,
    9, 11, 11, 12, 14, 12, 12, 12,
)

QUANT_CHROMA: Final = (
    3, 3, 4, 8, 18, 18, 18, 18,
    3, 3, 4, 12, 18, 18, 18, 18,
    4, 4, 10, 18, 18, 18, 18, 18,
    8, 12, 18, 18, 18, 18, 18, 18,
) + (18,) * 32

QUANT_LUMA_LOW: Final = (
    20, 13, 12, 20, 30, 50, 63, 76,
    15, 15, 17, 23, 32, 72, 75, 68,
    17, 16, 20, 30, 50, 71, 86, 70,
    17, 21, 27, 36, 63, 108, 100, 77,
    22, 27, 46, 70, 85, 136, 128, 96,
    30, 43, 68, 80, 101, 130, 141, 115,
    61, 80, 97, 108, 128, 151, 150, 126,
    90, 115, 118, 122, 140, 125, 128, 123,
)

QUANT_CHROMA_LOW: Final = (
    31, 33, 45, 88, 185, 185, 185, 185,
    33, 39, 48, 123, 185, 185, 185, 185,
    45, 48, 105, 185, 185, 185, 185, 185,
    88, 123, 185, 185, 185, 185, 185, 185,
) + (185,) * 32

# ZIGZAG_TO_NATURAL[k]: the row-major position of the k-th coefficient in
# zig-zag order.
ZIGZAG_TO_NATURAL: Final = (
    0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6, 7, 14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
)

# ---------------------------------------------------------------------------
# The four fixed Huffman codes of the DCT blocks: the number of codes of each
# length 1..16 and the symbols in canonical order. A DC symbol is the size of
# the difference; an AC symbol is run << 4 | size, 0x00 the end of a block and
# 0xF0 sixteen zeros.

DC_LUMA_COUNTS: Final = (0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0)
DC_CHROMA_COUNTS: Final = (0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0)
AC_LUMA_COUNTS: Final = (0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D)
AC_CHROMA_COUNTS: Final = (0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77)

DC_SYMBOLS: Final = tuple(range(12))

AC_LUMA_SYMBOLS: Final = (
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xA1, 0x08, 0x23, 0x42, 0xB1, 0xC1, 0x15, 0x52,
    0xD1, 0xF0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0A, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2A, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9A, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6,
    0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2, 0xD3,
    0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8,
    0xE9, 0xEA, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA,
)

AC_CHROMA_SYMBOLS: Final = (
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xA1, 0xB1, 0xC1, 0x09, 0x23, 0x33,
    0x52, 0xF0, 0x15, 0x62, 0x72, 0xD1, 0x0A, 0x16, 0x24, 0x34, 0xE1, 0x25, 0xF1, 0x17, 0x18,
    0x19, 0x1A, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x43, 0x44,
    0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9A, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4,
    0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA,
    0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7,
    0xE8, 0xE9, 0xEA, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA,
)
