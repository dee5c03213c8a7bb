"""inspect(): a frame walked as decode_frame walks it, without a picture.

Its reference is decoding itself: the failure message is decode_frame's, the
cells painted are those a Screen reports, and the counts follow the blocks
that the frame was written with.
"""

from __future__ import annotations

from pathlib import Path

import pytest

from framebits import (
    FRAME_END,
    MODE_422,
    MODE_444,
    VQ1,
    VQ1_AT,
    VQ2,
    VQ4_AT,
    BitWriter,
)
from quell_bridge import FrameInfo, Screen, decode_frame, inspect

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
H = bytes.fromhex


def _painted_cells(frame: bytes, width: int, height: int, cell: int) -> int:
    count = 0
    for _, _, w, h in Screen(width, height).apply(frame):
        count += -(-w // cell) * -(-h // cell)
    return count


def _decode_error(frame: bytes, width: int, height: int) -> str | None:
    try:
        decode_frame(frame, width, height)
    except ValueError as e:
        return str(e)
    except BaseException as e:  # PanicException
        if type(e).__name__ != "PanicException":
            raise
        return str(e)
    return None


def _vq1(count: int) -> BitWriter:
    w = BitWriter()
    for i in range(count):
        w.flag(VQ1).vq_entry(0, (81, 90, 240) if i == 0 else None)
    return w


FRAMES = [
    ("too short", b"\0\x01\xa6", 24, 16),
    ("unknown mode", H("00001234") + bytes(8), 24, 16),
    ("too short for the reader", H("000001BC") + bytes(4), 24, 16),
    ("capacity overflow", H("000001BC") + bytes(4), 2**62, 1),
    ("unknown flag at once", H("000001A6000000A000000000"), 24, 16),
    ("unknown flag after cells", _vq1(3).flag(2).frame(MODE_444), 24, 16),
    ("block limit", _vq1(4097).flag(FRAME_END).frame(MODE_444), 24, 16),
    ("block limit of zero bits", H("000001A6") + bytes(8), 64, 64),
    ("end at once", H("000001BC0000009000000000"), 16, 8),
    ("empty picture", _vq1(3).flag(FRAME_END).frame(MODE_444), 0, 5),
] + [(p.name, p.read_bytes(), *map(int, p.name.split("-")[-1].split(".")[0].split("x")))
     for p in sorted(EXAMPLES.glob("*.frame"))] + [
    ("example at another size", (EXAMPLES / "desktop-update-1280x1024.444.frame").read_bytes(), 640, 480),
]


@pytest.mark.parametrize(("frame", "width", "height"), [f[1:] for f in FRAMES], ids=[f[0] for f in FRAMES])
def test_inspect_agrees_with_decoding(frame: bytes, width: int, height: int) -> None:
    info = inspect(frame, width, height)
    assert isinstance(info, FrameInfo) and (info.width, info.height) == (width, height)
    error = _decode_error(frame, width, height)
    assert info.error == error
    assert info.ended == (error is None)
    if info.mode is None:
        assert error is not None and error.startswith(("codec_data too short (", "unknown mode"))
        return
    assert info.mode == int.from_bytes(frame[2:4], "big") and info.cell == (16 if info.mode == MODE_422 else 8)
    assert (info.columns, info.rows) == (-(-width // info.cell), -(-height // info.cell))
    if error is None:
        assert info.cells_painted == _painted_cells(frame, width, height, info.cell)


def test_blocks_by_kind_and_cells_painted() -> None:
    w = BitWriter()
    w.flag(VQ1).vq_entry(0, (16, 128, 128))
    w.flag(VQ2).vq_entry(0).vq_entry(1).put(0, 64)
    w.flag(VQ4_AT, 1, 1).vq_entry(0).vq_entry(1).vq_entry(2).vq_entry(3).put(0, 128)
    w.flag(VQ1_AT, 0, 0).vq_entry(2)  # painted again: one cell
    frame = w.flag(FRAME_END).frame(MODE_444)
    info = inspect(frame, 24, 16)
    assert info.blocks == {"VQ1": 1, "VQ2": 1, "VQ1_AT": 1, "VQ4_AT": 1} and info.block_count == 4
    assert (info.cells_painted, info.outside, info.past_end, info.ended, info.error) == (3, 0, 0, True, None)
    assert not info.wrong_size


def test_dct_blocks_are_read_bit_for_bit() -> None:
    # A walk that skipped a DCT block wrongly would not land on the flags after it.
    import numpy as np

    from quell_bridge.encoder import encode_frame

    picture = np.random.default_rng(2).integers(0, 256, (32, 48, 3), dtype=np.uint8)
    for mode, low in ((MODE_422, False), (MODE_444, True)):
        frame = encode_frame(picture, mode=mode, low=low)
        info = inspect(frame, 48, 32)
        cells = info.columns * info.rows
        assert info.ended and info.cells_painted == cells
        assert sum(n for kind, n in info.blocks.items() if kind.startswith("DCT")) > 0
        assert info.block_count == cells


@pytest.mark.parametrize(("blocks", "size", "outside", "past_end"), [
    # A 2 x 2 grid: the fifth running block wraps to the first cell.
    ([(VQ1, None)] * 4, (16, 16), 0, 0),
    ([(VQ1, None)] * 5, (16, 16), 0, 1),
    ([(VQ1, None)] * 6 + [(VQ1_AT, (0, 0)), (VQ1, None)], (16, 16), 0, 2),
    # Explicit positions beyond the grid, and what runs on from them.
    ([(VQ1_AT, (2, 0)), (VQ1_AT, (0, 2)), (VQ1_AT, (1, 1))], (16, 16), 2, 0),
    ([(VQ1_AT, (255, 255)), (VQ1, None)], (16, 16), 1, 0),
    ([(VQ1_AT, (1, 1)), (VQ1, None)], (16, 16), 0, 1),
], ids=["whole", "wrapped", "wrapped-then-explicit", "outside", "outside-then-running", "last-then-running"])
def test_blocks_outside_the_grid_or_past_its_end(blocks: list, size: tuple[int, int], outside: int,
                                                  past_end: int) -> None:
    w = BitWriter()
    for i, (flag, at) in enumerate(blocks):
        w.flag(flag, *(at or ())).vq_entry(0, (200, 100, 50) if i == 0 else None)
    info = inspect(w.flag(FRAME_END).frame(MODE_444), *size)
    assert (info.outside, info.past_end) == (outside, past_end)
    assert info.wrong_size == (outside + past_end > 0)


def test_the_counts_go_up_to_the_failure() -> None:
    frame = _vq1(2).flag(VQ2).vq_entry(0).vq_entry(1).put(0, 64).flag(10).frame(MODE_444)
    info = inspect(frame, 64, 8)
    assert info.error == "unknown block flag: 10" and not info.ended
    assert info.blocks == {"VQ1": 2, "VQ2": 1} and info.cells_painted == 3


@pytest.mark.parametrize(("args", "error", "message"), [
    (("abc", 1, 1), TypeError, "argument 'codec_data': a bytes-like object is required, not 'str'"),
    ((b"", -1, 1), OverflowError, None),
    ((b"", 1.5, 1), TypeError, "argument 'width': "),
    ((b"", 1), TypeError, "inspect() missing 1 required positional argument: 'height'"),
])
def test_argument_errors(args: tuple, error: type[Exception], message: str | None) -> None:
    with pytest.raises(error) as caught:
        inspect(*args)
    if message is not None:
        assert str(caught.value).startswith(message)


def test_any_bytes_like_object_and_no_picture() -> None:
    frame = (EXAMPLES / "console-1024x768.422.frame").read_bytes()
    assert inspect(bytearray(frame), 1024, 768) == inspect(memoryview(frame), 1024, 768) == inspect(frame, 1024, 768)
    # A picture of 12 GiB: only a bit per cell is needed (8 MiB).
    huge = inspect(H("000001BC0000009000000000"), 2**16, 2**16)
    assert huge.ended and (huge.columns, huge.rows) == (2**13, 2**13)
