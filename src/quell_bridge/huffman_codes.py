"""The four fixed Huffman codes of DCT blocks, for the tools that write frames.

Each code is given as the number of codes of each length 1 to 16 and its
symbols in canonical order (the baseline tables of ITU-T T.81 Annex K).
"""

from __future__ import annotations

from collections.abc import Sequence

DC_LUMA_COUNTS = (0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0)
DC_CHROMA_COUNTS = (0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0)
AC_LUMA_COUNTS = (0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D)
AC_CHROMA_COUNTS = (0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77)
DC_SYMBOLS = tuple(range(12))
AC_LUMA_SYMBOLS = bytes.fromhex(
    "01020300041105122131410613516107227114328191a1082342b1c11552d1f0"
    "2433627282090a161718191a25262728292a3435363738393a43444546474849"
    "4a535455565758595a636465666768696a737475767778797a83848586878889"
    "8a92939495969798999aa2a3a4a5a6a7a8a9aab2b3b4b5b6b7b8b9bac2c3c4c5"
    "c6c7c8c9cad2d3d4d5d6d7d8d9dae1e2e3e4e5e6e7e8e9eaf1f2f3f4f5f6f7f8"
    "f9fa"
)
AC_CHROMA_SYMBOLS = bytes.fromhex(
    "000102031104052131061241510761711322328108144291a1b1c109233352f0"
    "156272d10a162434e125f11718191a262728292a35363738393a434445464748"
    "494a535455565758595a636465666768696a737475767778797a828384858687"
    "88898a92939495969798999aa2a3a4a5a6a7a8a9aab2b3b4b5b6b7b8b9bac2c3"
    "c4c5c6c7c8c9cad2d3d4d5d6d7d8d9dae2e3e4e5e6e7e8e9eaf2f3f4f5f6f7f8"
    "f9fa"
)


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
