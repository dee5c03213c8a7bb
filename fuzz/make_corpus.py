#!/usr/bin/env python3
"""Writes the fuzzer's seed corpus into fuzz/corpus/.

Each seed is five control bytes (see decode_frame_fuzzer.cpp) followed by
the frame's bitstream, or by a whole frame when the selector is 7. The
seeds are the documented example frames, short and malformed frames, and
random frames of VQ and DCT blocks made by a small encoder below, each
ending with FRAME_END, and the first kilobyte of each frame in
examples/*.frame (made with quell_bridge.encoder), with a picture size cut
down from the one in the file name (NAME-WxH.MODE.frame).

It also writes the raw regression inputs into fuzz/regressions/ (see
regressions() below); crashers found by fuzzing are kept there as well.

Usage: python3 fuzz/make_corpus.py [--examples DIR]
"""

from __future__ import annotations

import argparse
import hashlib
import random
import re
import struct
from pathlib import Path

from quell_bridge import huffman_codes

HERE = Path(__file__).resolve().parent
CORPUS = HERE / "corpus"

SEL_422, SEL_444, SEL_MODE_WORD, SEL_WHOLE = 0, 3, 6, 7
MAX_LEN = 1024  # the fuzzer's -max_len
TINY, HEAD_FF, VARY_HEAD = 0x08, 0x10, 0x20
RAW = 0xFF  # whole frame as given, tiny picture, nothing appended


def control(selector: int, width: int, height: int, flags: int = 0) -> bytes:
    if width == 0xFFFF or height == 0xFFFF:  # a huge side, no pixels
        return bytes([selector | flags]) + struct.pack(">HH", width, height)
    if selector == RAW:
        assert width <= 20 and height <= 20
        return bytes([RAW]) + struct.pack(">HH", width, height)
    tiny = flags & TINY
    assert 0 <= width <= (20 if tiny else 300) and 0 <= height <= (20 if tiny else 300)
    return bytes([selector | flags]) + struct.pack(">HH", width, height)


# --- bit writer: MSB-first bits packed into 32-bit little-endian words ----


class BitWriter:
    def __init__(self) -> None:
        self.bits: list[int] = []

    def put(self, value: int, n: int) -> None:
        for i in range(n - 1, -1, -1):
            self.bits.append((value >> i) & 1)

    def to_bytes(self) -> bytes:
        bits = self.bits + [0] * (-len(self.bits) % 32)
        out = bytearray()
        for w in range(0, len(bits), 32):
            word = 0
            for b in bits[w : w + 32]:
                word = word << 1 | b
            out += struct.pack("<I", word)
        return bytes(out)


# --- the four fixed Huffman codes, symbol -> (code, length) ------------------

DC_LUMA, DC_CHROMA = huffman_codes.DC_LUMA, huffman_codes.DC_CHROMA
AC_LUMA, AC_CHROMA = huffman_codes.AC_LUMA, huffman_codes.AC_CHROMA


def size_bits(v: int) -> tuple[int, int]:
    """JPEG magnitude category and the value's additional bits."""
    s = abs(v).bit_length()
    return s, (v if v >= 0 else v + (1 << s) - 1)


def put_block(w: BitWriter, dc_diff: int, acs: list[tuple[int, int]], luma: bool) -> None:
    dc_table, ac_table = (DC_LUMA, AC_LUMA) if luma else (DC_CHROMA, AC_CHROMA)
    s, extra = size_bits(dc_diff)
    w.put(*dc_table[s])
    if s:
        w.put(extra, s)
    k = 1
    for run, value in acs:
        while run >= 16:
            w.put(*ac_table[0xF0])
            run -= 16
            k += 16
        s, extra = size_bits(value)
        w.put(*ac_table[run << 4 | s])
        w.put(extra, s)
        k += run + 1
    if k < 64:
        w.put(*ac_table[0x00])


def random_acs(rng: random.Random) -> list[tuple[int, int]]:
    acs, k = [], 1
    for _ in range(rng.choice([0, 0, 1, 2, 5, 12, 40])):
        run = rng.choice([0, 0, 0, 1, 3, 7, 15, 17, 30])
        if k + run > 63:
            break
        value = rng.choice([-1, 1, 2, -3]) if rng.random() < 0.7 else rng.randint(-1023, 1023) or 1
        acs.append((run, value))
        k += run + 1
    return acs


def put_dct(w: BitWriter, rng: random.Random, is_422: bool) -> None:
    for _ in range(4 if is_422 else 1):
        put_block(w, rng.randint(-300, 300) if rng.random() < 0.5 else rng.randint(-2047, 2047),
                  random_acs(rng), True)
    for _ in range(2):
        put_block(w, rng.randint(-100, 100), random_acs(rng), False)


def put_vq(w: BitWriter, rng: random.Random, entries: int) -> None:
    for _ in range(entries):
        new = rng.random() < 0.5
        w.put(int(new), 1)
        w.put(rng.randrange(4), 2)
        if new:
            w.put(rng.getrandbits(24), 24)
    index_bits = {1: 0, 2: 1, 4: 2}[entries]
    for _ in range(64):
        w.put(rng.getrandbits(index_bits) if index_bits else 0, index_bits)


def random_stream(rng: random.Random, is_422: bool, blocks: int) -> bytes:
    w = BitWriter()
    for _ in range(blocks):
        flag = rng.choice([0, 4, 5, 6, 7, 8, 12, 13, 14, 15])
        w.put(flag, 4)
        if flag >= 8:
            w.put(rng.randrange(24), 8)
            w.put(rng.randrange(24), 8)
        if flag in (0, 4, 8, 12):
            put_dct(w, rng, is_422)
        else:
            put_vq(w, rng, {5: 1, 6: 2, 7: 4}[flag & 7])
    w.put(9, 4)  # FRAME_END
    return w.to_bytes()


# --- the seeds ---------------------------------------------------------------

# Whole frames from the format's description, with their picture sizes.
DOCUMENTED = [
    ("end_444", "00 00 01 BC 00 00 00 90 00 00 00 00", 16, 8),
    ("flag10_422", "00 00 01 A6 00 00 00 A0 00 00 00 00", 16, 16),
    ("vq1_new", "00 00 01 BC FF AB 98 5C 00 00 00 20", 8, 8),
    ("vq1_at", "00 00 01 BC 20 15 30 D0 00 00 00 00", 32, 16),
    ("vq2", "00 00 01 BC 60 40 20 68 55 55 55 55 55 55 55 55 00 00 00 64", 8, 8),
    ("dct_444", "00 00 01 BC 00 24 80 02 00 00 00 00", 8, 8),
    ("dct_422", "00 00 01 A6 45 51 14 0B 00 00 48 00", 16, 16),
    ("short3", "00 01 A6", 4, 4),
    ("short8_422", "00 00 01 A6 00 00 00 90", 4, 4),
    ("mode_a601", "00 00 A6 01 00 00 00 90 00 00 00 00", 4, 4),
    ("mode_01bd", "FF FF 01 BD 00 00 00 90 00 00 00 00", 4, 4),
    ("empty_picture", "00 00 01 BC 00 00 00 90 00 00 00 00", 0, 7),
]


def seeds(rng: random.Random, examples: Path | None):
    for name, hexbytes, w, h in DOCUMENTED:
        yield name, control(SEL_WHOLE, w, h) + bytes.fromhex(hexbytes)
    # The same streams through the header-building selectors.
    yield "vq2_head_ff", control(SEL_444, 8, 8, HEAD_FF | VARY_HEAD) + bytes.fromhex(
        "60 40 20 68 55 55 55 55 55 55 55 55 00 00 00 64")
    yield "dct_422_sel", control(SEL_422, 16, 16, VARY_HEAD) + bytes.fromhex("45 51 14 0B 00 00 48 00")
    yield "mode_word_1a6", control(SEL_MODE_WORD, 17, 9) + bytes.fromhex("01 A6 00 00 00 90 00 00 00 00")
    yield "mode_word_bad", control(SEL_MODE_WORD, 3, 3) + bytes.fromhex("12 34 00 00 00 90 00 00 00 00")
    # Pictures of no pixels with a side near 2^64.
    own = random.Random(7)
    yield "huge_width", control(SEL_422, 0xFFFF, 0) + random_stream(own, True, 4)
    yield "huge_height", control(SEL_444, 15, 0xFFFF) + random_stream(own, False, 4)

    for i in range(24):
        is_422 = i % 2 == 0
        tiny = i % 3 == 0
        side = 20 if tiny else 300
        w, h = rng.randint(0, side), rng.randint(0, side)
        if i % 4 == 1:
            w, h = rng.randint(1, min(64, side)), rng.randint(1, min(64, side))
        stream = random_stream(rng, is_422, rng.choice([1, 2, 4, 8, 20, 60]))
        sel = SEL_422 if is_422 else SEL_444
        flags = (TINY if tiny else 0) | (VARY_HEAD if i % 5 == 0 else 0)
        yield f"random_{'422' if is_422 else '444'}_{i:02d}", control(sel, w, h, flags) + stream

    # Real encoder output: the start of each example frame (the fuzzer's
    # inputs are at most MAX_LEN bytes), with the picture cut down to the
    # fuzzer's bounds; blocks placed beyond it paint nothing.
    for path in sorted(examples.glob("*.frame")) if examples else []:
        data = path.read_bytes()[: MAX_LEN - 5]
        m = re.search(r"(\d+)x(\d+)", path.stem)
        w, h = (int(m.group(1)), int(m.group(2))) if m else (64, 64)
        for tag, (cw, ch) in (("", (min(w, 300), min(h, 300))), ("_tiny", (min(w, 20), min(h, 20)))):
            flags = TINY if tag else 0
            yield f"example_{path.stem}{tag}", control(SEL_WHOLE, cw, ch, flags) + data


def regressions():
    yield "raw_zeros_444", control(RAW, 8, 8) + bytes.fromhex("00 00 01 BC") + bytes(8)
    yield "raw_zeros_422", control(RAW, 20, 17) + bytes.fromhex("FF FF 01 A6") + bytes(8)
    yield "raw_short", control(RAW, 5, 5) + bytes.fromhex("00 00 01 BC 00 00 00 90")
    # A last word of three bytes: its missing top byte reads as zero bits
    # ahead of the bytes that are there.
    yield "raw_odd_length", control(RAW, 9, 9) + bytes.fromhex("00 00 01 BC 5C 98 AB FF 00 00 00 00 40 2B 00")
    # 4096 VQ1 blocks with a cached colour (7 bits each, flag included), then
    # FRAME_END: decodes. One block more and the limit fails the frame.
    for name, blocks in (("raw_limit_ok", 4096), ("raw_limit_exceeded", 4097)):
        w = BitWriter()
        for _ in range(blocks):
            w.put(0b0101_000, 7)
        w.put(9, 4)
        yield name, control(RAW, 8, 8) + bytes.fromhex("00 00 01 BC") + w.to_bytes()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--examples", type=Path, default=HERE.parent / "examples")
    parser.add_argument("--out", type=Path, default=CORPUS)
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)
    rng = random.Random(20240611)
    total = 0
    for name, data in seeds(rng, args.examples if args.examples.is_dir() else None):
        (args.out / f"{name}.bin").write_bytes(data)
        total += len(data)
    print(f"wrote {len(list(args.out.iterdir()))} seeds, {total} bytes, to {args.out}")
    regress = HERE / "regressions"
    regress.mkdir(exist_ok=True)
    for name, data in regressions():
        (regress / f"{name}.bin").write_bytes(data)


if __name__ == "__main__":
    main()
