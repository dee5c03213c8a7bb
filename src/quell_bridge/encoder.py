"""Encoder for the frames that :func:`quell_bridge.decode_frame` reads.

``encode_frame(picture)`` turns a ``(height, width, 3)`` uint8 RGB array into
one compressed frame. Every cell of the grid (16 x 16 pixels in ``MODE_422``,
8 x 8 in ``MODE_444``) becomes one block:

* a VQ block when the cell holds at most four colours: the colours go into
  the decoder's four-slot colour cache, and a colour that is already cached
  is named by its slot (3 bits) instead of being sent again (27 bits);
* otherwise a DCT macroblock, quantised with the normal or the low quantiser
  pair and coded with the fixed baseline Huffman tables.

With ``previous`` only the cells that differ from it are coded, at explicit
positions where those reach (cells beyond are reached by running on from the
last cell a position names, and the cells on the way are coded as they
stand). Such an update, applied to a ``Screen`` that holds ``previous``,
paints ``picture``; ``decode_frame``, which starts every frame from black,
shows the coded cells on black.

The colour conversion, the transform, the quantisation and the Huffman
coding are vectorised with numpy over all cells; only the colour-cache
bookkeeping and the choice of block positions walk the blocks in Python.

This module needs numpy (the ``tools`` extra); the decoder does not.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING, Final, Literal, TypeAlias, Union

import numpy as np
import numpy.typing as npt

from . import format as _format
from . import huffman_codes

__all__ = ["MODE_422", "MODE_444", "EncodeError", "Mode", "encode_frame"]

# The two modes, as a type. (Spelt as a union, which is the same type, so
# that stubtest can compare it with the annotation.)
Mode: TypeAlias = Union[Literal[422], Literal[444]]  # noqa: UP007
MODE_422: Final = _format.MODE_422  # 16 x 16 cells, half-resolution colour
MODE_444: Final = _format.MODE_444  # 8 x 8 cells, full-resolution colour

# Block flags (the top four bits of each block). An explicit-position kind
# is its running-position kind plus EXPLICIT and carries x and y, 8 bits each.
DCT = _format.DCT
DCT_LOW = _format.DCT_LOW
VQ1 = _format.VQ1
VQ2 = _format.VQ2
VQ4 = _format.VQ4
FRAME_END = _format.FRAME_END
EXPLICIT = _format.EXPLICIT
MAX_EXPLICIT = _format.MAX_EXPLICIT  # the largest cell column or row an explicit block names


class EncodeError(ValueError):
    """The picture cannot be expressed as a frame the decoder accepts."""


if TYPE_CHECKING:
    # A picture: (height, width, 3) uint8, red, green, blue.
    _Picture: TypeAlias = npt.NDArray[np.uint8]


# ---------------------------------------------------------------------------
# Huffman tables, as (code, length) arrays indexed by symbol.


def _code_table(codes: dict[int, tuple[int, int]]) -> tuple[np.ndarray, np.ndarray]:
    code_of = np.zeros(256, dtype=np.uint64)
    length_of = np.zeros(256, dtype=np.uint64)
    for symbol, (code, length) in codes.items():
        code_of[symbol] = code
        length_of[symbol] = length
    return code_of, length_of


_DC_LUMA = _code_table(huffman_codes.DC_LUMA)
_DC_CHROMA = _code_table(huffman_codes.DC_CHROMA)
_AC_LUMA = _code_table(huffman_codes.AC_LUMA)
_AC_CHROMA = _code_table(huffman_codes.AC_CHROMA)

# The largest magnitudes the tables can code: DC differences of size 11,
# AC values of size 10.
_DC_MAX = 2047
_AC_MAX = 1023
_ZRL = 0xF0  # sixteen zero coefficients
_EOB = 0x00  # end of block

# ZIGZAG_TO_NATURAL[k] is the row-major position of the k-th coefficient in
# zig-zag order (T.81 Figure A.6).
ZIGZAG_TO_NATURAL = np.array(_format.ZIGZAG_TO_NATURAL, dtype=np.intp)


# ---------------------------------------------------------------------------
# Quantiser steps, natural row-major order (entry 8 * row + column).

def _table(base: tuple[int, ...]) -> np.ndarray:
    return np.array(base, dtype=np.float64).reshape(8, 8)


QUANT_LUMA_422 = _table(_format.QUANT_LUMA_422)
QUANT_LUMA_444 = _table(_format.QUANT_LUMA_444)
QUANT_CHROMA = _table(_format.QUANT_CHROMA)
QUANT_LUMA_LOW = _table(_format.QUANT_LUMA_LOW)
QUANT_CHROMA_LOW = _table(_format.QUANT_CHROMA_LOW)

# The decoder's inverse DCT dequantises with these steps and the AAN
# prescaling and descales by 8 at the end, which together make it the
# standard T.81 inverse DCT. The matching forward transform is the
# orthonormal DCT-II matrix applied on both sides (F = D f D^T).
_DCT_MATRIX = np.array(
    [[(np.sqrt(0.125) if u == 0 else 0.5) * np.cos((2 * x + 1) * u * np.pi / 16) for x in range(8)]
     for u in range(8)]
)

# The decoder's descale (o >> 3) rounds toward minus infinity, half a level
# down on average; coding every sample half a level higher cancels that.
_DESCALE_BIAS = 0.5


# ---------------------------------------------------------------------------
# Colour conversion: the decoder's integer tables (16.16 fixed point, each
# entry rounded on its own), and the inverse of their matrix for encoding.

_I = np.arange(256, dtype=np.int64)
_CR_TO_R = ((_I - _format.CHROMA_OFFSET) * _format.CR_TO_R + _format.COLOR_ROUND) >> _format.COLOR_FRACTION_BITS
_CB_TO_B = ((_I - _format.CHROMA_OFFSET) * _format.CB_TO_B + _format.COLOR_ROUND) >> _format.COLOR_FRACTION_BITS
_CR_TO_G = ((_I - _format.CHROMA_OFFSET) * _format.CR_TO_G + _format.COLOR_ROUND) >> _format.COLOR_FRACTION_BITS
_CB_TO_G = ((_I - _format.CHROMA_OFFSET) * _format.CB_TO_G + _format.COLOR_ROUND) >> _format.COLOR_FRACTION_BITS
_LUMA = ((_I - _format.LUMA_OFFSET) * _format.LUMA + _format.COLOR_ROUND) >> _format.COLOR_FRACTION_BITS

# RGB = _YCC_TO_RGB @ (Y - 16, Cb - 128, Cr - 128)
_YCC_TO_RGB = np.array(
    [[_format.LUMA, 0, _format.CR_TO_R],
     [_format.LUMA, _format.CB_TO_G, _format.CR_TO_G],
     [_format.LUMA, _format.CB_TO_B, 0]], dtype=np.float64
) / (1 << _format.COLOR_FRACTION_BITS)
_RGB_TO_YCC = np.linalg.inv(_YCC_TO_RGB)
_YCC_OFFSET = np.array([_format.LUMA_OFFSET, _format.CHROMA_OFFSET, _format.CHROMA_OFFSET], dtype=np.float64)


def decoded_rgb(ycc: np.ndarray) -> np.ndarray:
    """The RGB colours (int64, ..., 3) the decoder makes of integer (..., 3) YCbCr samples."""
    y, cb, cr = ycc[..., 0], ycc[..., 1], ycc[..., 2]
    base = _LUMA[y]
    rgb = np.stack([base + _CR_TO_R[cr], base + _CB_TO_G[cb] + _CR_TO_G[cr], base + _CB_TO_B[cb]], axis=-1)
    return np.asarray(np.clip(rgb, 0, 255))


def rgb_to_ycc(rgb: np.ndarray) -> np.ndarray:
    """Continuous YCbCr (float64) for RGB samples, inverting the decoder's conversion."""
    return np.asarray(rgb.astype(np.float64) @ _RGB_TO_YCC.T + _YCC_OFFSET)


# Offsets searched around the rounded analytic inverse. Every colour the
# decoder can make without clamping a channel lies within one step of it;
# two steps also find the nearest colour for those it cannot make.
_SEARCH_RADIUS = 2
_SEARCH_OFFSETS = np.stack(
    np.meshgrid(*[np.arange(-_SEARCH_RADIUS, _SEARCH_RADIUS + 1)] * 3, indexing="ij"), axis=-1
).reshape(-1, 3)


def _channel_range(table: np.ndarray, base: np.ndarray, target: int) -> tuple[np.ndarray, np.ndarray]:
    """Per luma value, the first and last index i with clip(base + table[i]) == target.

    `table` is ascending; the range is empty where first > last.
    """
    if target == 0:
        return np.zeros_like(base), np.searchsorted(table, -base, "right") - 1
    if target == 255:
        return np.searchsorted(table, 255 - base, "left"), np.full_like(base, 255)
    return np.searchsorted(table, target - base, "left"), np.searchsorted(table, target - base, "right") - 1


def _exact_ycc(rgb: tuple[int, int, int]) -> tuple[int, int, int] | None:
    """A YCbCr triple the decoder turns into exactly `rgb`, or None if there is none.

    Where a channel clamps, the colours that reach it lie far from the
    analytic inverse. Red depends only on Y and Cr and blue only on Y and
    Cb, through ascending tables, so for each Y they fix a range of Cr and
    of Cb; green falls over that box through every integer between its
    extremes, so it has a solution exactly when the target lies between them.
    """
    r, g, b = rgb
    base = _LUMA
    cr_lo, cr_hi = _channel_range(_CR_TO_R, base, r)
    cb_lo, cb_hi = _channel_range(_CB_TO_B, base, b)
    ok = (cr_lo <= cr_hi) & (cb_lo <= cb_hi)
    cr_lo, cr_hi, cb_lo, cb_hi = (np.clip(a, 0, 255) for a in (cr_lo, cr_hi, cb_lo, cb_hi))
    g_max = base + _CB_TO_G[cb_lo] + _CR_TO_G[cr_lo]  # both green tables descend
    g_min = base + _CB_TO_G[cb_hi] + _CR_TO_G[cr_hi]
    if g == 0:
        ok &= g_min <= 0
    elif g == 255:
        ok &= g_max >= 255
    else:
        ok &= (g_min <= g) & (g <= g_max)
    found = np.flatnonzero(ok)
    if len(found) == 0:
        return None
    y = int(found[0])
    crs = np.arange(cr_lo[y], cr_hi[y] + 1)
    cbs = np.arange(cb_lo[y], cb_hi[y] + 1)
    green = np.clip(base[y] + _CB_TO_G[cbs][:, None] + _CR_TO_G[crs][None, :], 0, 255)
    i, j = np.argwhere(green == g)[0]
    return y, int(cbs[i]), int(crs[j])


def nearest_ycc(rgb: np.ndarray) -> np.ndarray:
    """For (n, 3) RGB colours, the integer YCbCr (int64, n, 3) the decoder turns closest.

    Closest means the smallest largest per-channel error, then the smallest
    squared error; a colour the decoder can make comes back exactly.
    """
    rgb = np.asarray(rgb, dtype=np.int64).reshape(-1, 3)
    out = np.empty_like(rgb)
    chunk = 4096
    for start in range(0, len(rgb), chunk):
        target = rgb[start:start + chunk]
        guess = np.rint(rgb_to_ycc(target)).astype(np.int64)
        cand = np.clip(guess[:, None, :] + _SEARCH_OFFSETS[None, :, :], 0, 255)
        err = decoded_rgb(cand) - target[:, None, :]
        score = np.abs(err).max(axis=-1) * 1_000_000 + (err * err).sum(axis=-1)
        best = score.argmin(axis=1)
        out[start:start + chunk] = cand[np.arange(len(target)), best]
    missed = (decoded_rgb(out) != rgb).any(axis=1) & ((rgb == 0) | (rgb == 255)).any(axis=1)
    for i in np.flatnonzero(missed).tolist():
        exact = _exact_ycc(tuple(rgb[i].tolist()))
        if exact is not None:
            out[i] = exact
    return out


# ---------------------------------------------------------------------------
# Bit packing. The stream is a sequence of 32-bit little-endian words, each
# read from its most significant bit down; items of up to 32 bits are laid
# end to end in that order.

def pack_bits(values: np.ndarray, lengths: np.ndarray) -> bytes:
    """Pack (value, nbits) items, nbits 0..32, into whole little-endian 32-bit words."""
    values = values.astype(np.uint64)
    lengths = lengths.astype(np.int64)
    ends = np.cumsum(lengths)
    total = int(ends[-1]) if len(ends) else 0
    starts = ends - lengths
    nwords = (total + 31) // 32 + 1
    word = starts >> 5
    offset = starts & 31
    # Place each item in a 64-bit span over its first word and the next one;
    # items never overlap, so summing the pieces per word ORs them. Each
    # piece is below 2^32, so float64 sums are exact.
    shifted = (values & ((np.uint64(1) << lengths.astype(np.uint64)) - np.uint64(1))) << (
        np.uint64(64) - (offset + lengths).astype(np.uint64)
    )
    high = (shifted >> np.uint64(32)).astype(np.float64)
    low = (shifted & np.uint64(0xFFFFFFFF)).astype(np.float64)
    words = np.bincount(word, weights=high, minlength=nwords)
    words += np.bincount(word + 1, weights=low, minlength=nwords + 1)[:nwords]
    used = (total + 31) // 32
    return words[:used].astype("<u4").tobytes()


# ---------------------------------------------------------------------------
# Cell analysis


@dataclass
class _Grid:
    """The picture cut into cells, edge-replicated to whole cells."""

    mode: Mode
    cell: int  # 16 in MODE_422, 8 in MODE_444
    width: int
    height: int
    blocks_x: int
    blocks_y: int
    padded: _Picture

    @property
    def ncells(self) -> int:
        return self.blocks_x * self.blocks_y


@dataclass
class _VqCells:
    """The cells coded as VQ blocks, with their colours and pixel indices."""

    row: np.ndarray  # (ncells,) intp: the cell's row in the arrays below, or -1 for DCT
    count: np.ndarray  # (nvq,) distinct decoded colours, 1..4
    keys: np.ndarray  # (nvq, 4) decoded colours packed R << 16 | G << 8 | B
    ycc: np.ndarray  # (nvq, 4) YCbCr packed Y << 16 | Cb << 8 | Cr
    index: np.ndarray  # (nvq, 64) entry of each VQ pixel, 0..count-1


def _pack(rgb: np.ndarray) -> np.ndarray:
    rgb = rgb.astype(np.uint32)
    return np.asarray((rgb[..., 0] << 16) | (rgb[..., 1] << 8) | rgb[..., 2])


def _cell_view(plane: np.ndarray, size: int) -> np.ndarray:
    """(H, W, ...) -> (H/size * W/size, size, size, ...) in raster order of cells."""
    h, w = plane.shape[:2]
    rest = plane.shape[2:]
    v = plane.reshape(h // size, size, w // size, size, *rest).swapaxes(1, 2)
    return v.reshape(-1, size, size, *rest)


def _grid(picture: _Picture, mode: Mode) -> _Grid:
    height, width = picture.shape[:2]
    cell = 16 if mode == MODE_422 else 8
    blocks_x = -(-width // cell)
    blocks_y = -(-height // cell)
    padded = np.pad(picture, ((0, blocks_y * cell - height), (0, blocks_x * cell - width), (0, 0)), mode="edge")
    return _Grid(mode, cell, width, height, blocks_x, blocks_y, padded)


def _changed_cells(picture: _Picture, previous: _Picture, grid: _Grid) -> np.ndarray:
    """Raster indices of the cells where `picture` differs from `previous`."""
    diff = (picture != previous).any(axis=2)
    c = grid.cell
    diff = np.pad(diff, ((0, grid.blocks_y * c - grid.height), (0, grid.blocks_x * c - grid.width)))
    return np.flatnonzero(_cell_view(diff, c).reshape(grid.ncells, -1).any(axis=1))


def _find_vq_cells(grid: _Grid, targets: np.ndarray) -> _VqCells:
    """Pick the cells among `targets` that a VQ block can paint."""
    cells = _cell_view(grid.padded, grid.cell)[targets]
    codes = _pack(cells)  # (n, cell, cell)
    # The 64 VQ pixels of each cell: single pixels in MODE_444; in MODE_422
    # each index paints a 2 x 2 square, usable only where the square is one
    # colour. Edge replication never breaks a square that is one colour
    # inside the picture, and adds no colours to a cell.
    if grid.mode == MODE_422:
        tl = codes[:, 0::2, 0::2]
        uniform = (tl == codes[:, 0::2, 1::2]) & (tl == codes[:, 1::2, 0::2]) & (tl == codes[:, 1::2, 1::2])
        pixels = tl.reshape(-1, 64)
        ok = uniform.reshape(-1, 64).all(axis=1)
    else:
        pixels = codes.reshape(-1, 64)
        ok = np.ones(len(pixels), dtype=bool)

    ordered = np.sort(pixels, axis=1)
    first: np.ndarray = np.ones(ordered.shape, dtype=bool)
    first[:, 1:] = ordered[:, 1:] != ordered[:, :-1]
    ok &= first.sum(axis=1) <= 4
    chosen = np.flatnonzero(ok)
    pixels, ordered, first = pixels[chosen], ordered[chosen], first[chosen]
    nvq = len(chosen)

    # Up to four distinct colours per cell, the unused entries repeating
    # the first one.
    rank = np.cumsum(first, axis=1) - 1
    rgb4 = np.repeat(ordered[:, :1], 4, axis=1)
    rows, cols = np.nonzero(first)
    rgb4[rows, rank[rows, cols]] = ordered[rows, cols]
    rgb_index = (pixels[:, :, None] == rgb4[:, None, :]).argmax(axis=2)

    # Each colour becomes the YCbCr the decoder turns closest to it; colours
    # that decode alike merge into one entry.
    colours, inverse = np.unique(rgb4, return_inverse=True)
    ycc = nearest_ycc(np.stack([(colours >> 16) & 255, (colours >> 8) & 255, colours & 255], axis=-1))
    keys4 = _pack(decoded_rgb(ycc))[inverse.reshape(rgb4.shape)]
    ycc4 = _pack(ycc)[inverse.reshape(rgb4.shape)]
    same = keys4[:, :, None] == keys4[:, None, :]
    canon = same.argmax(axis=2)  # first entry with the same decoded colour
    is_new = canon == np.arange(4)
    entry = (np.cumsum(is_new, axis=1) - 1)[np.arange(nvq)[:, None], canon]
    keys = np.repeat(keys4[:, :1], 4, axis=1)
    out_ycc = np.repeat(ycc4[:, :1], 4, axis=1)
    rows, cols = np.nonzero(is_new)
    keys[rows, entry[rows, cols]] = keys4[rows, cols]
    out_ycc[rows, entry[rows, cols]] = ycc4[rows, cols]
    index = np.take_along_axis(entry, rgb_index, axis=1)

    row = np.full(grid.ncells, -1, dtype=np.intp)
    row[targets[chosen]] = np.arange(nvq)
    return _VqCells(row, is_new.sum(axis=1), keys, out_ycc, index)


# ---------------------------------------------------------------------------
# DCT macroblocks


def _dct_blocks(grid: _Grid, which: np.ndarray) -> tuple[np.ndarray, int]:
    """Samples of the DCT cells `which` as (n, parts, 8, 8), in stream order of parts.

    Returns the blocks and the number of luma parts (4 in MODE_422, 1 in
    MODE_444); the last two parts are Cb and Cr.
    """
    ycc = rgb_to_ycc(_cell_view(grid.padded, grid.cell)[which])  # (n, size, size, 3)
    if grid.mode == MODE_422:
        luma = ycc[..., 0].reshape(-1, 2, 8, 2, 8).swapaxes(2, 3).reshape(-1, 4, 8, 8)
        chroma = ycc[..., 1:].reshape(-1, 8, 2, 8, 2, 2).mean(axis=(2, 4))  # (n, 8, 8, 2)
        return np.concatenate([luma, np.moveaxis(chroma, -1, 1)], axis=1), 4
    return np.moveaxis(ycc, -1, 1), 1


def _quantise(blocks: np.ndarray, luma_parts: int, luma_q: np.ndarray, chroma_q: np.ndarray) -> np.ndarray:
    """Forward DCT and quantisation; (n, parts, 64) int64 coefficients in zig-zag order."""
    n, parts = blocks.shape[:2]
    x = blocks.astype(np.float64).reshape(-1, 8, 8) - (128.0 - _DESCALE_BIAS)
    # F = D x D^T as two large products: along the rows, then down the columns.
    rows = (x.reshape(-1, 8) @ _DCT_MATRIX.T).reshape(-1, 8, 8)
    coef = (rows.transpose(0, 2, 1).reshape(-1, 8) @ _DCT_MATRIX.T).reshape(-1, 8, 8).transpose(0, 2, 1)
    steps = np.stack([luma_q] * luma_parts + [chroma_q] * 2)
    q = np.rint(coef.reshape(n, parts, 8, 8) / steps).astype(np.int64).reshape(n, parts, 64)
    q = q[..., ZIGZAG_TO_NATURAL]
    np.clip(q[..., 1:], -_AC_MAX, _AC_MAX, out=q[..., 1:])
    np.clip(q[..., 0], -(_DC_MAX // 2), _DC_MAX // 2, out=q[..., 0])
    return np.asarray(q)


# Code tables indexed [0 for luma, 1 for chroma][symbol].
_DC_CODE = np.stack([_DC_LUMA[0], _DC_CHROMA[0]])
_DC_LEN = np.stack([_DC_LUMA[1], _DC_CHROMA[1]]).astype(np.int64)
_AC_CODE = np.stack([_AC_LUMA[0], _AC_CHROMA[0]])
_AC_LEN = np.stack([_AC_LUMA[1], _AC_CHROMA[1]]).astype(np.int64)
_SIZE = np.array([i.bit_length() for i in range(_DC_MAX + 1)], dtype=np.int64)  # JPEG size category


def _coded_values(code: np.ndarray, code_len: np.ndarray, v: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """A Huffman code followed by the size bits of the signed value v, as one item.

    Negative values are sent as v + 2^size - 1, so their first bit is 0.
    """
    size = _SIZE[np.abs(v)]
    extra = (v + ((v < 0) * ((np.int64(1) << size) - 1))).astype(np.uint64)
    return (code << size.astype(np.uint64)) | extra, code_len + size


def _dct_items(q: np.ndarray, luma_parts: int, base_keys: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Huffman items (key, value, nbits) of the coefficient blocks `q` (n, parts, 64).

    The DC values are predicted block to block in stream order, per
    component, from zero at the start of the frame. `base_keys` gives each
    macroblock's sort key; part p's items follow at 1 + 512 p + position.
    """
    n, parts, _ = q.shape
    chroma = np.zeros(parts, dtype=np.intp)
    chroma[luma_parts:] = 1

    # DC differences per component, in stream order.
    dc = q[..., 0]
    diff = np.empty_like(dc)
    diff[:, :luma_parts] = np.diff(dc[:, :luma_parts].reshape(-1), prepend=0).reshape(n, luma_parts)
    for p in (luma_parts, luma_parts + 1):
        diff[:, p] = np.diff(dc[:, p], prepend=0)
    if np.abs(diff).max() > _DC_MAX:
        raise EncodeError("a DC difference exceeds the range the DC code can carry")
    table = np.broadcast_to(chroma, diff.shape)
    size = _SIZE[np.abs(diff)]
    dc_vals, dc_lens = _coded_values(_DC_CODE[table, size], _DC_LEN[table, size], diff)
    block_key = (base_keys[:, None] + 1 + 512 * np.arange(parts)[None, :]).reshape(-1)
    keys = [block_key]
    vals = [dc_vals.reshape(-1)]
    lens = [dc_lens.reshape(-1)]

    # AC coefficients as (run, size) symbols. Sort positions: a coefficient
    # at zig-zag index k sits at 4 k + 3, the up to three runs of sixteen
    # zeros before it at 4 k + j, and the end of block at 256.
    ac = q[..., 1:].reshape(n * parts, 63)
    blk, pos = np.nonzero(ac)
    k = pos + 1
    value = ac[blk, pos]
    prev = np.zeros_like(k)
    prev[1:] = np.where(blk[1:] == blk[:-1], k[:-1], 0)
    run = k - prev - 1
    item_table = chroma[blk % parts]
    symbol = ((run & 15) << 4) | _SIZE[np.abs(value)]
    ac_vals, ac_lens = _coded_values(_AC_CODE[item_table, symbol], _AC_LEN[item_table, symbol], value)
    keys.append(block_key[blk] + 4 * k + 3)
    vals.append(ac_vals)
    lens.append(ac_lens)

    zrl_count = run >> 4
    if zrl_count.any():
        owner = np.repeat(np.arange(len(k)), zrl_count)
        j = np.arange(len(owner)) - np.repeat(np.cumsum(zrl_count) - zrl_count, zrl_count)
        keys.append(block_key[blk[owner]] + 4 * k[owner] + j)
        vals.append(_AC_CODE[item_table[owner], _ZRL])
        lens.append(_AC_LEN[item_table[owner], _ZRL])

    # End of block, unless the last coefficient is at zig-zag index 63.
    eob_blk = np.flatnonzero(ac[:, 62] == 0)
    keys.append(block_key[eob_blk] + 256)
    vals.append(_AC_CODE[chroma[eob_blk % parts], _EOB])
    lens.append(_AC_LEN[chroma[eob_blk % parts], _EOB])
    return np.concatenate(keys), np.concatenate(vals).astype(np.uint64), np.concatenate(lens)


# ---------------------------------------------------------------------------
# The block sequence

# Colours the decoder's cache holds at the start of every frame, packed
# YCbCr, by slot.
_CACHE_START = _format.VQ_CACHE_START
_BLACK_YCC = 0x108080  # Y 16, Cb 128, Cr 128 decodes to (0, 0, 0)
_BLACK_KEY = 0


def _ycc_key(ycc: int) -> int:
    arr = np.array([[(ycc >> 16) & 255, (ycc >> 8) & 255, ycc & 255]])
    return int(_pack(decoded_rgb(arr))[0])


class _ColourCache:
    """The encoder's copy of the decoder's four-slot colour cache.

    Slots are matched by the colour they decode to, so a cached colour is
    reused whatever YCbCr triple produced it; new colours replace the slot
    used longest ago.
    """

    def __init__(self) -> None:
        self.keys = [_ycc_key(c) for c in _CACHE_START]
        # Slot 0 starts out black, the colour of uncoded cells and fillers:
        # the other starting colours go first.
        self.last_use = [0, -3, -2, -1]
        self.clock = 0

    def holds(self, key: int) -> bool:
        return key in self.keys

    def header(self, keys: list[int], yccs: list[int]) -> list[tuple[int, int]]:
        """Header entries (value, nbits) that give one block the distinct colours `keys`.

        A cached entry names the colour its slot holds after the whole
        header, so new colours go only into slots no cached entry of the
        same block names.
        """
        slots = [self.keys.index(key) if key in self.keys else None for key in keys]
        free = sorted((s for s in range(4) if s not in slots), key=lambda s: self.last_use[s])
        entries = []
        for key, ycc, slot in zip(keys, yccs, slots):
            if slot is None:
                slot = free.pop(0)
                self.keys[slot] = key
                entries.append(((1 << 26) | (slot << 24) | ycc, 27))
            else:
                entries.append((slot, 3))
            self.clock += 1
            self.last_use[slot] = self.clock
        return entries


# Sort keys of the stream's items: block s owns keys s << 12 onwards; its
# flag comes first, then the VQ header entries, then the VQ indices or the
# coefficient blocks (see _dct_items).
_KEY_SHIFT = 12
_VQ_INDEX_KEY = 8


class _BlockWriter:
    """Lays out the blocks of one frame in order and tracks the decoder's state.

    Flags, positions and VQ headers are collected here as (key, value,
    nbits) items; the VQ indices and the DCT bodies are coded afterwards
    for all blocks at once and sorted in by key.
    """

    def __init__(self, grid: _Grid, vq: _VqCells, dct_kind: int) -> None:
        self.grid = grid
        self.vq = vq
        self.dct_kind = dct_kind
        self.cache = _ColourCache()
        self.position = 0  # raster index of the decoder's running position
        self.blocks = 0
        self.keys: list[int] = []
        self.vals: list[int] = []
        self.lens: list[int] = []
        self.dct_cells: list[int] = []
        self.dct_keys: list[int] = []
        self.vq_rows: list[int] = []
        self.vq_keys: list[int] = []
        self.vq_bits: list[int] = []

    def _item(self, key: int, value: int, nbits: int) -> None:
        self.keys.append(key)
        self.vals.append(value)
        self.lens.append(nbits)

    def _flag(self, kind: int, at: tuple[int, int] | None) -> int:
        key = self.blocks << _KEY_SHIFT
        if at is None:
            self._item(key, kind, 4)
        else:
            self._item(key, ((kind + EXPLICIT) << 16) | (at[0] << 8) | at[1], 20)
        return key

    def _advance(self, at: tuple[int, int] | None) -> None:
        # The decoder moves on from the block's cell; an explicit (x, y)
        # beyond the right edge wraps to the start of the next row.
        bx, by = self.grid.blocks_x, self.grid.blocks_y
        x, y = (self.position % bx, self.position // bx) if at is None else at
        x += 1
        if x >= bx:
            x = 0
            y += 1
            if y >= by:
                y = 0
        self.position = y * bx + x
        self.blocks += 1

    def _vq(self, keys: list[int], yccs: list[int], row: int, at: tuple[int, int] | None) -> None:
        entries = self.cache.header(keys, yccs)
        n = len(entries)
        kind = VQ1 if n == 1 else VQ2 if n == 2 else VQ4
        if n == 3:  # a fourth entry, never indexed: entry 0's slot again
            value, nbits = entries[0]
            entries.append(((value >> 24) & 3 if nbits == 27 else value, 3))
        key = self._flag(kind, at)
        for i, (value, nbits) in enumerate(entries):
            self._item(key + 1 + i, value, nbits)
        if n > 1:
            self.vq_rows.append(row)
            self.vq_keys.append(key + _VQ_INDEX_KEY)
            self.vq_bits.append(1 if n == 2 else 2)
        self._advance(at)

    def cell(self, cell: int, at: tuple[int, int] | None = None) -> None:
        """Code `cell` at the running position, or at `at` (which must be that cell)."""
        row = int(self.vq.row[cell])
        if row < 0:
            key = self._flag(self.dct_kind, at)
            self.dct_cells.append(cell)
            self.dct_keys.append(key)
            self._advance(at)
        else:
            n = int(self.vq.count[row])
            self._vq(self.vq.keys[row, :n].tolist(), self.vq.ycc[row, :n].tolist(), row, at)

    def filler(self, at: tuple[int, int] | None = None) -> None:
        """A black one-colour block: it looks exactly like a cell no block paints."""
        self._vq([_BLACK_KEY], [_BLACK_YCC], -1, at)

    def frame_end(self) -> None:
        self._item(self.blocks << _KEY_SHIFT, FRAME_END, 4)


def _with_passed_cells(grid: _Grid, changed: np.ndarray) -> np.ndarray:
    """The cells an update codes: `changed`, and those it must pass on the way.

    Explicit positions name only cells with x and y up to 255. A cell beyond
    is reached by running blocks from the last cell before it that one can
    name: (255, y) in its row, or (255, 255). In a grid at most 255 cells
    wide, (255, 255) lies beyond the right edge: a block there paints
    nothing and the decoder goes on at (0, 256). The cells in between are
    coded as they stand, so that a screen that holds the previous picture
    keeps them (a screen keeps every cell a frame does not paint, and would
    show a filler's black).
    """
    bx = grid.blocks_x
    tx, ty = changed % bx, changed // bx
    far = (tx > MAX_EXPLICIT) | (ty > MAX_EXPLICIT)
    if not far.any():
        return changed
    if bx <= MAX_EXPLICIT:
        beyond_rows = (MAX_EXPLICIT + 1) * bx
    else:
        beyond_rows = MAX_EXPLICIT * bx + MAX_EXPLICIT
    starts = np.where(ty[far] <= MAX_EXPLICIT, ty[far] * bx + MAX_EXPLICIT, beyond_rows)
    # Cells inside any [start, target) span, counted with a running sum.
    edges = np.zeros(grid.ncells + 1, dtype=np.int64)
    np.add.at(edges, starts, 1)
    np.add.at(edges, changed[far], -1)
    passed = np.flatnonzero(np.cumsum(edges[:-1]) > 0)
    return np.union1d(changed, passed)


def _write_blocks(writer: _BlockWriter, targets: np.ndarray) -> None:
    """Code the cells `targets` (ascending raster indices), each exactly once.

    Only `targets` are painted: a cell that explicit positions cannot name
    must follow a coded cell, or be (0, 256) in a grid at most 255 cells
    wide (see _with_passed_cells).
    """
    bx = writer.grid.blocks_x
    for target in targets.tolist():
        tx, ty = target % bx, target // bx
        if target == writer.position:
            writer.cell(target)
        elif tx <= MAX_EXPLICIT and ty <= MAX_EXPLICIT:
            writer.cell(target, (tx, ty))
        elif bx <= MAX_EXPLICIT and target == (MAX_EXPLICIT + 1) * bx:
            writer.filler((MAX_EXPLICIT, MAX_EXPLICIT))  # beyond the right edge: paints nothing
            writer.cell(target)
        else:
            raise AssertionError(f"cell {target} cannot be reached from {writer.position}")
    writer.frame_end()


block_limit = _format.block_limit


# ---------------------------------------------------------------------------
# The encoder


def _check_picture(name: str, picture: object) -> _Picture:
    if not isinstance(picture, np.ndarray):
        raise TypeError(f"{name} must be a numpy array, not {type(picture).__name__}")
    # Nothing is converted here: a wider sample or an alpha channel would
    # have to be dropped, and the caller knows best how.
    if picture.dtype != np.uint8:
        hint = ""
        if picture.dtype == np.uint16:
            hint = " (scale 16-bit samples first, e.g. ((picture.astype(np.uint32) * 255 + 32767) // 65535))"
        raise TypeError(f"{name} must have dtype uint8, not {picture.dtype}{hint}")
    if picture.ndim == 3 and picture.shape[2] == 4:
        raise ValueError(f"{name} has an alpha channel, which a frame cannot carry: "
                         f"composite it or drop it (picture[..., :3]) first; shape {picture.shape}")
    if picture.ndim != 3 or picture.shape[2] != 3:
        raise ValueError(f"{name} must have shape (height, width, 3), not {picture.shape}")
    return np.ascontiguousarray(picture)


def _vq_index_items(writer: _BlockWriter) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The 64 pixel indices of every VQ2 and VQ4 block, packed in 32-bit items."""
    rows = np.array(writer.vq_rows, dtype=np.intp)
    bits = np.array(writer.vq_bits, dtype=np.int64)
    base = np.array(writer.vq_keys, dtype=np.int64)
    keys, vals = [], []
    for nbits in (1, 2):
        sel = bits == nbits
        per_word = 32 // nbits
        idx = writer.vq.index[rows[sel]].astype(np.uint64).reshape(-1, 64 // per_word, per_word)
        shifts = np.uint64(32) - np.uint64(nbits) * np.arange(1, per_word + 1, dtype=np.uint64)
        words = (idx << shifts).sum(axis=2, dtype=np.uint64)
        keys.append((base[sel][:, None] + np.arange(words.shape[1])).reshape(-1))
        vals.append(words.reshape(-1))
    k = np.concatenate(keys)
    return k, np.concatenate(vals), np.full(len(k), 32, dtype=np.int64)


def encode_frame(
    picture: _Picture,
    *,
    mode: Mode = MODE_422,
    low: bool = False,
    previous: _Picture | None = None,
) -> bytes:
    """Encode a (height, width, 3) uint8 RGB picture as one frame.

    ``mode`` is ``MODE_422`` (16 x 16 cells, half-resolution chroma) or
    ``MODE_444`` (8 x 8 cells, full chroma). ``low`` selects the coarser
    quantiser pair for the DCT cells. With ``previous`` (a picture of the
    same shape) only the cells that differ from it are coded (and those an
    update must pass beyond the reach of explicit positions, as they stand):
    applied to a ``Screen`` that shows ``previous``, the frame paints
    ``picture``; ``decode_frame`` gives the coded cells on black.

    Decode the result with ``decode_frame(frame, width, height)``.
    """
    picture = _check_picture("picture", picture)
    if isinstance(mode, bool) or mode not in (MODE_422, MODE_444):
        raise ValueError(f"mode must be {MODE_422} or {MODE_444}, not {mode!r}")
    if not isinstance(low, (bool, np.bool_)):
        raise TypeError(f"low must be a bool, not {type(low).__name__}")
    if previous is not None:
        previous = _check_picture("previous", previous)
        if previous.shape != picture.shape:
            raise ValueError(f"previous has shape {previous.shape}, but picture has {picture.shape}")

    header = bytes([0, 0, mode >> 8, mode & 0xFF])
    height, width = picture.shape[:2]
    if width == 0 or height == 0:
        return header + pack_bits(np.array([FRAME_END << 28]), np.array([32])) + bytes(4)

    grid = _grid(picture, mode)
    if previous is None:
        targets = np.arange(grid.ncells)
    else:
        targets = _with_passed_cells(grid, _changed_cells(picture, previous, grid))
    writer = _BlockWriter(grid, _find_vq_cells(grid, targets), DCT_LOW if low else DCT)
    _write_blocks(writer, targets)
    limit = block_limit(width, height, mode)
    if writer.blocks > limit:  # each block paints a cell of its own, so this cannot happen
        raise EncodeError(f"the frame needs {writer.blocks} blocks, more than the limit of {limit}")

    items = [(np.array(writer.keys, dtype=np.int64), np.array(writer.vals, dtype=np.uint64),
              np.array(writer.lens, dtype=np.int64))]
    if writer.vq_rows:
        items.append(_vq_index_items(writer))
    if writer.dct_cells:
        blocks, luma_parts = _dct_blocks(grid, np.array(writer.dct_cells, dtype=np.intp))
        if low:
            luma_q, chroma_q = QUANT_LUMA_LOW, QUANT_CHROMA_LOW
        else:
            luma_q = QUANT_LUMA_422 if mode == MODE_422 else QUANT_LUMA_444
            chroma_q = QUANT_CHROMA
        q = _quantise(blocks, luma_parts, luma_q, chroma_q)
        items.append(_dct_items(q, luma_parts, np.array(writer.dct_keys, dtype=np.int64)))

    keys, vals, lens = (np.concatenate(column) for column in zip(*items))
    order = np.argsort(keys, kind="stable")
    stream = pack_bits(vals[order], lens[order])
    # The decoder needs at least two words after the header.
    return header + stream + bytes(max(0, 8 - len(stream)))
