"""The four fixed Huffman codes of DCT blocks, for the tools that write frames.

Each code is given as the number of codes of each length 1 to 16 and its
symbols in canonical order (the baseline tables of ITU-T T.81 Annex K), as
:mod:`quell_bridge.format` holds them.
"""

from __future__ import annotations

from collections.abc import Sequence

from . import format as _format

DC_LUMA_COUNTS = _format.DC_LUMA_COUNTS
DC_CHROMA_COUNTS = _format.DC_CHROMA_COUNTS
AC_LUMA_COUNTS = _format.AC_LUMA_COUNTS
AC_CHROMA_COUNTS = _format.AC_CHROMA_COUNTS
DC_SYMBOLS = _format.DC_SYMBOLS
AC_LUMA_SYMBOLS = bytes(_format.AC_LUMA_SYMBOLS)
AC_CHROMA_SYMBOLS = bytes(_format.AC_CHROMA_SYMBOLS)


def canonical_codes(counts: Sequence[int], symbols: Sequence[int]) -> dict[int, tuple[int, int]]:
    """symbol -> (code, length): each length's codes follow the last code of
    the length before, shifted left by one (T.81 Annex C)."""
    table: dict[int, tuple[int, int]] = {}
    code = 0
    k = 0
    for length, count in enumerate(counts, start=1):
        for _ in range(count):
            table[symbols[k]] = (code, length)
            code += 1
            k += 1
        code <<= 1
    return table


DC_LUMA = canonical_codes(DC_LUMA_COUNTS, DC_SYMBOLS)
DC_CHROMA = canonical_codes(DC_CHROMA_COUNTS, DC_SYMBOLS)
AC_LUMA = canonical_codes(AC_LUMA_COUNTS, AC_LUMA_SYMBOLS)
AC_CHROMA = canonical_codes(AC_CHROMA_COUNTS, AC_CHROMA_SYMBOLS)
