"""Compares the format's constants in the decoding core with src/quell_bridge/format.py.

    python check_format_constants.py BINARY

BINARY is the format_constants program, which prints the core's values as
one JSON object. format.py is loaded from the source tree by its path, so
neither the package nor its compiled module needs to be installed. Prints
one line per difference and exits with 1 when there is any.
"""

from __future__ import annotations

import importlib.util
import json
import subprocess
import sys
from pathlib import Path
from types import ModuleType
from typing import Any

FORMAT_PY = Path(__file__).resolve().parents[2] / "src" / "quell_bridge" / "format.py"

FLAGS = ("DCT", "DCT_LOW", "VQ1", "VQ2", "VQ4", "DCT_AT", "FRAME_END", "DCT_LOW_AT", "VQ1_AT", "VQ2_AT", "VQ4_AT")
QUANTS = ("QUANT_LUMA_422", "QUANT_LUMA_444", "QUANT_CHROMA", "QUANT_LUMA_LOW", "QUANT_CHROMA_LOW")


def load_format() -> ModuleType:
    found = importlib.util.spec_from_file_location("quell_bridge_format", FORMAT_PY)
    assert found is not None and found.loader is not None
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def built_table(counts: tuple[int, ...], symbols: tuple[int, ...]) -> dict[str, Any]:
    """What the core builds from a count list and a symbol list: the first code
    of each length (0xFFFF for none, entry 0 unused), the symbol places
    [length][i] for lengths 0..16 (0 where no code is), and the code length of each 16-bit
    prefix as runs [first prefix, length]; the prefixes past the last code
    take the longest length, the all-ones prefix 0."""
    min_codes = [0]
    rows = [[0] * 256 for _ in range(17)]
    lengths: list[int] = []
    code, k = 0, 0
    for length, count in enumerate(counts, start=1):
        min_codes.append(code if count else 0xFFFF)
        for i in range(count):
            if i < 256:
                rows[length][i] = symbols[k] if k < len(symbols) else -1
            lengths += [length] * (1 << (16 - length))
            k += 1
        code = (code + count) * 2
    if k != len(symbols):
        rows.append([-1])  # the symbols and the counts disagree in number
    lengths = lengths[:0xFFFF]
    lengths += [max(lengths, default=0)] * (0xFFFF - len(lengths)) + [0]
    runs = [[v, n] for v, n in enumerate(lengths) if v == 0 or lengths[v - 1] != n]
    return {"min_codes": min_codes, "symbols": rows, "length_runs": runs}


def first_difference(core_value: object, python_value: object, where: str = "") -> str:
    """Where two values first differ, and how, in a few words."""
    if isinstance(core_value, list) and isinstance(python_value, list):
        for i, (c, p) in enumerate(zip(core_value, python_value)):
            if c != p:
                return first_difference(c, p, f"{where}[{i}]")
        if len(core_value) != len(python_value):
            return f"{where}: core has {len(core_value)} entries, format.py {len(python_value)}"
    return f"{where or 'value'}: core {core_value!r}, format.py {python_value!r}"


def differences(core: dict[str, Any], fmt: ModuleType) -> list[str]:
    out: list[str] = []

    def same(name: str, core_value: object, python_value: object) -> None:
        if core_value != python_value:
            out.append(f"{name}: {first_difference(core_value, python_value)}")

    for name in ("MODE_422", "MODE_444", "CELL_422", "CELL_444"):
        same(name, core[name], getattr(fmt, name))
    same("cell_size(MODE_422)", core["CELL_422"], fmt.cell_size(fmt.MODE_422))
    same("cell_size(MODE_444)", core["CELL_444"], fmt.cell_size(fmt.MODE_444))
    for name in FLAGS:
        same(name, core["flags"][name], getattr(fmt, name))
    same("INVALID_FLAGS", core["INVALID_FLAGS"], list(fmt.INVALID_FLAGS))

    for width, height, mode, limit in core["block_limits"]:
        same(f"block_limit({width}, {height}, {mode})", limit, fmt.block_limit(width, height, mode))
    same("BLOCK_LIMIT_MIN (block_limit of an empty picture)", core["block_limits"][0][3], fmt.BLOCK_LIMIT_MIN)

    same("MAX_EXPLICIT (the cell an all-ones position paints)", core["explicit_all_ones_cell"],
         [fmt.MAX_EXPLICIT, fmt.MAX_EXPLICIT])
    same("VQ_CACHE_START", core["VQ_CACHE_START"], list(fmt.VQ_CACHE_START))

    tables = {
        "cr_to_r": (fmt.CR_TO_R, fmt.CHROMA_OFFSET),
        "cb_to_b": (fmt.CB_TO_B, fmt.CHROMA_OFFSET),
        "cr_to_g": (fmt.CR_TO_G, fmt.CHROMA_OFFSET),
        "cb_to_g": (fmt.CB_TO_G, fmt.CHROMA_OFFSET),
        "luma": (fmt.LUMA, fmt.LUMA_OFFSET),
    }
    for name, (factor, offset) in tables.items():
        same(f"colour table {name} (from its factor and offset)", core["color_luts"][name],
             [fmt.color_contribution(i, factor, offset) for i in range(256)])

    for name in QUANTS:
        same(name, core[name], list(getattr(fmt, name)))
    same("ZIGZAG_TO_NATURAL", core["ZIGZAG_TO_NATURAL"], list(fmt.ZIGZAG_TO_NATURAL))
    for pair, scales in core["quant_scales"].items():
        same(f"QUANT_SCALE (scales that reproduce the decoder, {pair})", scales, [fmt.QUANT_SCALE])

    huffman = {
        "dc_luma": (fmt.DC_LUMA_COUNTS, fmt.DC_SYMBOLS),
        "ac_luma": (fmt.AC_LUMA_COUNTS, fmt.AC_LUMA_SYMBOLS),
        "dc_chroma": (fmt.DC_CHROMA_COUNTS, fmt.DC_SYMBOLS),
        "ac_chroma": (fmt.AC_CHROMA_COUNTS, fmt.AC_CHROMA_SYMBOLS),
    }
    for name, (counts, symbols) in huffman.items():
        if len(counts) != 16:
            out.append(f"Huffman {name}: format.py has {len(counts)} counts, not 16")
            continue
        expected = built_table(tuple(counts), tuple(symbols))
        for part in ("min_codes", "symbols", "length_runs"):
            same(f"Huffman {name} {part} (from the counts and symbols)", core["huffman"][name][part],
                 expected[part])
    return out


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    run = subprocess.run([sys.argv[1]], capture_output=True, text=True, check=True)
    problems = differences(json.loads(run.stdout), load_format())
    for line in problems:
        print(f"format constant differs: {line}")
    if not problems:
        print(f"format.py agrees with the core ({FORMAT_PY})")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
