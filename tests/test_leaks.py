"""Repeated calls through every path of `decode_frame` and `Screen` leave no
memory behind.

Each case is one way through a module: a decoded picture, an argument
binding or conversion error, each failure of the frame driver, the panic of
an impossible picture size and the MemoryError of one that cannot be had;
for a screen also its making, each way a frame is applied or fails, and
each way its buffer is taken; and inspect, for a frame that holds up and
for broken ones.
After a warm-up, many more calls must leave the interpreter's allocated
blocks (a leaked reference keeps its object) and the resident memory (a
leaked picture or table) where they were.
"""

from __future__ import annotations

import gc
import os
import sys
from pathlib import Path

import numpy as np
import pytest

from framebits import FRAME_END, MODE_422, MODE_444, VQ1, VQ2, BitWriter
from quell_bridge._orvik5 import decode_frame, decoder_version
from quell_bridge._screen import Screen, inspect

WARM_UP = 50
CALLS = 500  # a leak of one object or one picture per call stands out clearly
BLOCK_TOLERANCE = 50  # allocated blocks
RSS_TOLERANCE = 1 << 20  # bytes; a leaked 64 x 48 picture per call is 4.6 MB

END_444 = bytes.fromhex("0000 01BC 0000 0090 0000 0000")
DCT_422 = bytes.fromhex("0000 01A6 4551 140B 0000 4800")  # one flat DCT macroblock


def _vq_frame() -> bytes:
    w = BitWriter()
    w.flag(VQ2).vq_entry(0, (0x10, 0x20, 0x30)).vq_entry(1)
    for p in range(64):
        w.put(p & 1, 1)
    w.flag(VQ1).vq_entry(2, (0x80, 0x40, 0xC0))
    w.flag(FRAME_END)
    return w.frame(MODE_444)


def _vq1_blocks(count: int) -> bytes:
    """`count` VQ1 blocks with a cached colour, then FRAME_END: cheap blocks."""
    w = BitWriter()
    for _ in range(count):
        w.flag(VQ1).vq_entry(0)
    return w.flag(FRAME_END).frame(MODE_444)


class Index:
    """An index protocol object: its value, or a fresh exception from a factory."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        if callable(self.value):
            raise self.value()
        return self.value


def _runtime_error() -> RuntimeError:
    return RuntimeError("no index here")


def _chained_type_error() -> TypeError:
    error = TypeError("no index here")
    error.__cause__ = KeyError("cause")
    return error


class Bytes(bytes):
    pass


VQ_FRAME = _vq_frame()
LIMIT_EXCEEDED = _vq1_blocks(4097)  # block limit 4096 for an 8 x 8 picture
PANIC = "PanicException"  # not a module attribute; matched by name

# (name, function, arguments, keyword arguments, expected exception or None, calls)
CASES = [
    ("picture 444", decode_frame, (END_444, 64, 48), {}, None, CALLS),
    ("picture 422 dct", decode_frame, (DCT_422, 40, 24), {}, None, CALLS),
    ("picture vq", decode_frame, (VQ_FRAME, 8, 8), {}, None, CALLS),
    ("empty picture", decode_frame, (END_444, 0, 5), {}, None, CALLS),
    ("keywords", decode_frame, (), {"height": 8, "codec_data": Bytes(END_444), "width": Index(16)}, None, CALLS),
    ("version", decoder_version, (), {}, None, CALLS),
    ("version with argument", decoder_version, (1,), {}, TypeError, CALLS),
    ("no arguments", decode_frame, (), {}, TypeError, CALLS),
    ("one missing", decode_frame, (END_444, 8), {}, TypeError, CALLS),
    ("too many", decode_frame, (END_444, 8, 8, 8), {"depth": 1}, TypeError, CALLS),
    ("unknown keyword", decode_frame, (END_444, 8), {"depth": 8}, TypeError, CALLS),
    ("given twice", decode_frame, (END_444, 8, 8), {"width": 8}, TypeError, CALLS),
    ("codec_data str", decode_frame, ("frame", 8, 8), {}, TypeError, CALLS),
    ("codec_data bytearray", decode_frame, (bytearray(END_444), 8, 8), {}, TypeError, CALLS),
    ("width negative", decode_frame, (END_444, -1, 8), {}, OverflowError, CALLS),
    ("height 2**64", decode_frame, (END_444, 8, 2**64), {}, OverflowError, CALLS),
    ("width float", decode_frame, (END_444, 1.5, 8), {}, TypeError, CALLS),
    ("index raises", decode_frame, (END_444, Index(_runtime_error), 8), {}, RuntimeError, CALLS),
    ("index type error with cause", decode_frame, (END_444, 8, Index(_chained_type_error)), {}, TypeError, CALLS),
    ("too short", decode_frame, (b"\0\x01\xa6", 8, 8), {}, ValueError, CALLS),
    ("unknown mode", decode_frame, (b"\0\0\x12\x34" + bytes(8), 8, 8), {}, ValueError, CALLS),
    ("too short for the reader", decode_frame, (b"\0\0\x01\xbc" + bytes(4), 8, 8), {}, ValueError, CALLS),
    ("unknown flag", decode_frame, (bytes.fromhex("0000 01A6 0000 00A0 0000 0000"), 16, 16), {}, ValueError, CALLS),
    ("block limit", decode_frame, (LIMIT_EXCEEDED, 8, 8), {}, ValueError, CALLS),
    # Each panic writes one diagnostic line to stderr.
    ("capacity overflow", decode_frame, (b"\0\0\x01\xbc" + bytes(4), 2**62, 1), {}, PANIC, CALLS),
    ("memory error", decode_frame, (b"\0\0\x01\xbc" + bytes(4), 2**40, 1), {}, MemoryError, CALLS),
]


SCREEN = Screen(64, 48)
EXAMPLE = (Path(__file__).resolve().parent.parent / "examples" / "rocket-640x427.444.frame").read_bytes()
ROCKET = Screen(640, 427)


def _painted_cells() -> BitWriter:
    w = BitWriter()
    w.flag(VQ1).vq_entry(1, (200, 30, 90))
    for _ in range(20):
        w.flag(VQ1).vq_entry(1)
    return w


def _take_buffer(screen) -> None:
    memoryview(screen).release()


def _as_array(screen) -> None:
    np.asarray(screen)


SCREEN_CASES = [
    ("screen", Screen, (64, 48), {}, None, CALLS),
    ("screen 1080p", Screen, (1920, 1080), {}, None, CALLS),
    ("screen empty", Screen, (0, 5), {}, None, CALLS),
    ("screen keywords", Screen, (), {"height": 8, "width": Index(16)}, None, CALLS),
    ("screen one missing", Screen, (8,), {}, TypeError, CALLS),
    ("screen too many", Screen, (8, 8, 8), {"depth": 1}, TypeError, CALLS),
    ("screen unknown keyword", Screen, (8,), {"depth": 8}, TypeError, CALLS),
    ("screen given twice", Screen, (8, 8), {"width": 8}, TypeError, CALLS),
    ("screen width float", Screen, (1.5, 8), {}, TypeError, CALLS),
    ("screen height negative", Screen, (8, -1), {}, OverflowError, CALLS),
    ("screen index raises", Screen, (Index(_runtime_error), 8), {}, RuntimeError, CALLS),
    ("screen index type error with cause", Screen, (8, Index(_chained_type_error)), {}, TypeError, CALLS),
    ("screen memory error", Screen, (2**40, 1), {}, MemoryError, CALLS),
    ("screen beyond the address range", Screen, (2**62, 1), {}, MemoryError, CALLS),
    ("apply vq", SCREEN.apply, (VQ_FRAME,), {}, None, CALLS),
    ("apply dct 422", SCREEN.apply, (DCT_422,), {}, None, CALLS),
    ("apply example", ROCKET.apply, (EXAMPLE,), {}, None, CALLS),
    ("apply nothing painted", SCREEN.apply, (END_444,), {}, None, CALLS),
    ("apply keyword", SCREEN.apply, (), {"codec_data": VQ_FRAME}, None, CALLS),
    ("apply bytearray", SCREEN.apply, (bytearray(VQ_FRAME),), {}, None, CALLS),
    ("apply ndarray", SCREEN.apply, (np.frombuffer(VQ_FRAME, np.uint8),), {}, None, CALLS),
    ("apply missing", SCREEN.apply, (), {}, TypeError, CALLS),
    ("apply too many", SCREEN.apply, (VQ_FRAME, 1), {}, TypeError, CALLS),
    ("apply unknown keyword", SCREEN.apply, (), {"data": VQ_FRAME}, TypeError, CALLS),
    ("apply str", SCREEN.apply, ("frame",), {}, TypeError, CALLS),
    ("apply not contiguous", SCREEN.apply, (memoryview(VQ_FRAME * 2)[::2],), {}, TypeError, CALLS),
    ("apply too short", SCREEN.apply, (b"\0\x01\xa6",), {}, ValueError, CALLS),
    ("apply unknown mode", SCREEN.apply, (b"\0\0\x12\x34" + bytes(8),), {}, ValueError, CALLS),
    ("apply too short for the reader", SCREEN.apply, (b"\0\0\x01\xbc" + bytes(4),), {}, ValueError, CALLS),
    ("apply unknown flag after cells", SCREEN.apply, (_painted_cells().flag(11).frame(MODE_444),), {},
     ValueError, CALLS),
    ("apply block limit", SCREEN.apply, (LIMIT_EXCEEDED,), {}, ValueError, CALLS),
    ("apply changed", SCREEN.apply, (VQ_FRAME,), {"changed": True}, None, CALLS),
    ("apply example changed", ROCKET.apply, (EXAMPLE,), {"changed": True}, None, CALLS),
    ("apply changed failing", SCREEN.apply, (LIMIT_EXCEEDED,), {"changed": True}, ValueError, CALLS),
    ("apply changed positional", SCREEN.apply, (VQ_FRAME, True), {}, TypeError, CALLS),
    ("inspect example", inspect, (EXAMPLE, 640, 427), {}, None, CALLS),
    ("inspect broken", inspect, (LIMIT_EXCEEDED, 8, 8), {}, None, CALLS),
    ("inspect refused header", inspect, (b"\0\0\x12\x34", 8, 8), {}, None, CALLS),
    ("inspect str", inspect, ("frame", 8, 8), {}, TypeError, CALLS),
    ("inspect width negative", inspect, (END_444, -1, 8), {}, OverflowError, CALLS),
    ("inspect missing", inspect, (END_444,), {}, TypeError, CALLS),
    ("screen buffer", _take_buffer, (SCREEN,), {}, None, CALLS),
    ("screen as array", _as_array, (ROCKET,), {}, None, CALLS),
    ("screen copied", bytes, (ROCKET,), {}, None, CALLS),
]


def _resident_bytes() -> int:
    fields = Path("/proc/self/statm").read_text().split()
    return int(fields[1]) * os.sysconf("SC_PAGE_SIZE")


def _under_address_sanitizer() -> bool:
    # ASan holds freed memory back in its quarantine, so resident memory grows
    # by design there; the sanitized run checks leaks with LeakSanitizer.
    try:
        maps = Path("/proc/self/maps").read_text()
    except OSError:
        return False
    return "libasan" in maps or "libclang_rt.asan" in maps


def _is_expected(error: BaseException, expected) -> bool:
    if expected == PANIC:
        return type(error).__name__ == PANIC and not isinstance(error, Exception)
    return expected is not None and isinstance(error, expected)


def _call(function, args, kwargs, expected, times):
    for _ in range(times):
        try:
            function(*args, **kwargs)
        except BaseException as error:  # PanicException derives from BaseException
            if not _is_expected(error, expected):
                raise
        else:
            assert expected is None, f"no {expected} raised"


@pytest.mark.skipif(not Path("/proc/self/statm").exists(), reason="needs /proc")
@pytest.mark.parametrize(
    "function, args, kwargs, expected, calls",
    [case[1:] for case in CASES + SCREEN_CASES],
    ids=[case[0] for case in CASES + SCREEN_CASES],
)
def test_repeated_calls_do_not_leak(function, args, kwargs, expected, calls):
    _call(function, args, kwargs, expected, WARM_UP)
    gc.collect()
    blocks_before = sys.getallocatedblocks()
    rss_before = _resident_bytes()

    _call(function, args, kwargs, expected, calls)
    gc.collect()
    blocks_grown = sys.getallocatedblocks() - blocks_before
    rss_grown = _resident_bytes() - rss_before
    if rss_grown >= RSS_TOLERANCE:
        # Resident memory also moves in steps that no call leaves behind: a
        # huge page of the heap, or under an emulator (qemu-user) its own
        # translated code, which the process's figures include. A step
        # happens once; a leak grows again with as many calls more.
        rss_before = _resident_bytes()
        _call(function, args, kwargs, expected, calls)
        gc.collect()
        rss_grown = _resident_bytes() - rss_before

    assert blocks_grown < BLOCK_TOLERANCE, f"{blocks_grown} blocks more after {calls} calls"
    if not _under_address_sanitizer():
        assert rss_grown < RSS_TOLERANCE, f"resident memory grew by {rss_grown} bytes in {calls} calls"
