"""Screen: frames painted onto a persistent picture.

The reference for every pixel is decode_frame: after a frame, each painted
cell holds what decode_frame gives it for that frame and size, and every
other pixel what the screen held before. A frame that fails leaves the
screen as it was, byte for byte.
"""

from __future__ import annotations

import inspect
import io
import mmap
import os
import pickle
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

from framebits import FRAME_END, MODE_422, MODE_444, VQ1, VQ1_AT, BitWriter, yuv_to_rgb
from quell_bridge import Screen, decode_frame
from quell_bridge.cli import _bytes
from quell_bridge.encoder import encode_frame

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
H = bytes.fromhex

WHITE = (235, 128, 128)


def cell_of(mode: int) -> int:
    return 16 if mode == MODE_422 else 8


def vq1_frame(mode: int, cells: list[tuple[int, int]], colour=WHITE) -> bytes:
    """One VQ1 block of `colour` at each explicit position, then FRAME_END."""
    w = BitWriter()
    for i, (x, y) in enumerate(cells):
        w.flag(VQ1_AT, x, y).vq_entry(0, colour if i == 0 else None)
    return w.flag(FRAME_END).frame(mode)


def full_frame(mode: int, width: int, height: int, colour) -> bytes:
    cell = cell_of(mode)
    return vq1_frame(mode, [(x, y) for y in range(-(-height // cell)) for x in range(-(-width // cell))], colour)


def as_array(screen: Screen) -> np.ndarray:
    return np.array(screen)  # a copy


def painted_over(before: np.ndarray, frame: bytes, rects) -> np.ndarray:
    """`before` with decode_frame's pixels in every rectangle."""
    h, w = before.shape[:2]
    decoded = np.frombuffer(decode_frame(frame, w, h), np.uint8).reshape(h, w, 3)
    out = before.copy()
    for x, y, rw, rh in rects:
        out[y : y + rh, x : x + rw] = decoded[y : y + rh, x : x + rw]
    return out


def runs_of(cells: set[tuple[int, int]], cell: int, width: int, height: int) -> list[tuple[int, int, int, int]]:
    """The rectangles of painted cells, written out independently of the module."""
    rects = []
    for cy in sorted({y for _, y in cells}):
        xs = sorted(x for x, y in cells if y == cy)
        start = prev = xs[0]
        for x in xs[1:] + [None]:
            if x is not None and x == prev + 1:
                prev = x
                continue
            x0, y0 = start * cell, cy * cell
            rects.append((x0, y0, min((prev + 1) * cell, width) - x0, min(cell, height - y0)))
            if x is not None:
                start = prev = x
    return rects


# ---------------------------------------------------------------------------
# Making a screen


def test_a_new_screen_is_black():
    screen = Screen(21, 13)
    assert (screen.width, screen.height) == (21, 13)
    assert bytes(screen) == bytes(21 * 13 * 3)
    assert repr(screen) == "<quell_bridge.Screen 21x13>"
    assert str(inspect.signature(Screen)) == "(width, height, layout='RGB')"
    assert screen.layout == "RGB"
    assert Screen(width=2, height=1).width == 2


@pytest.mark.parametrize("width, height", [(0, 0), (0, 5), (7, 0), (2**64 - 1, 0)])
def test_empty_screens_walk_frames_and_paint_nothing(width, height):
    screen = Screen(width, height)
    assert screen.apply(full_frame(MODE_444, 16, 16, WHITE)) == []
    assert bytes(screen) == b""
    with pytest.raises(ValueError, match="^unknown block flag: 11$"):
        screen.apply(BitWriter().flag(VQ1).vq_entry(0).flag(11).frame(MODE_422))


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((), {}, TypeError, "Screen() missing 2 required positional arguments: 'width' and 'height'"),
        ((1,), {}, TypeError, "Screen() missing 1 required positional argument: 'height'"),
        ((), {"height": 1}, TypeError, "Screen() missing 1 required positional argument: 'width'"),
        ((1, 2, "L", 3), {}, TypeError, "Screen() takes 3 positional arguments but 4 were given"),
        ((1, 2, 3), {}, TypeError, "Screen() argument 'layout' must be str, not 'int'"),
        ((1, 2), {"layout": "rgb"}, ValueError, "Screen() layout must be 'RGB', 'BGR', 'RGBA', 'BGRA' or 'L', not 'rgb'"),
        ((), {"layout": "L"}, TypeError, "Screen() missing 2 required positional arguments: 'width' and 'height'"),
        ((1, 2), {"depth": 3}, TypeError, "Screen() got an unexpected keyword argument 'depth'"),
        ((1, 2), {"width": 3}, TypeError, "Screen() got multiple values for argument 'width'"),
        ((1.5, 2), {}, TypeError, "argument 'width': 'float' object cannot be interpreted as an integer"),
        ((1, "2"), {}, TypeError, "argument 'height': 'str' object cannot be interpreted as an integer"),
        ((-1, 2), {}, OverflowError, None),
        ((1, 2**64), {}, OverflowError, None),
        ((2**40, 2**40), {}, MemoryError,
         "not enough memory for a 1099511627776 x 1099511627776 picture (3298534883328.0 TiB)"),
    ],
)
def test_bad_arguments(args, kwargs, error, message):
    with pytest.raises(error) as info:
        Screen(*args, **kwargs)
    assert type(info.value) is error
    if message is not None:
        assert str(info.value) == message


# A picture that cannot be had is named with its size in the command line's
# words and units (as they format it): in memory, beyond the address range,
# beyond 2**64 bytes, in every pixel size.
@pytest.mark.parametrize(
    "width, height, layout",
    [
        (2**40, 1, "RGB"),
        (2**20, 2**23, "L"),
        (2**62, 1, "RGB"),
        (2**31, 2**31, "RGBA"),
        (3, 2**63, "BGR"),
        (2**64 - 1, 2**64 - 1, "RGB"),
    ],
)
def test_a_picture_that_cannot_be_had_is_named(width, height, layout):
    pixel = {"L": 1, "RGBA": 4}.get(layout, 3)
    with pytest.raises(MemoryError) as info:
        Screen(width, height, layout)
    assert str(info.value) == f"not enough memory for a {width} x {height} picture ({_bytes(width * height * pixel)})"


# ---------------------------------------------------------------------------
# Frames against decode_frame


def test_example_frames_in_sequence():
    """The examples one after another, each onto the one before, sized for the
    screen or not: every pixel is decode_frame's or the previous one, and a
    frame that decode_frame refuses for the size changes nothing."""
    frames = sorted(EXAMPLES.glob("*.frame"))
    assert frames
    refused = 0
    for width, height in [(1280, 1024), (1024, 768), (641, 427), (333, 222)]:
        screen = Screen(width, height)
        expected = as_array(screen)
        for path in frames + frames[::-1]:
            frame = path.read_bytes()
            try:
                decode_frame(frame, width, height)
            except ValueError as error:
                refused += 1
                with pytest.raises(ValueError, match=f"^{error}$"):
                    screen.apply(frame)
            else:
                expected = painted_over(expected, frame, screen.apply(frame))
            np.testing.assert_array_equal(np.asarray(screen), expected, err_msg=path.name)
    assert refused > 0


def test_desktop_update_over_the_desktop():
    screen = Screen(1280, 1024)
    whole = screen.apply((EXAMPLES / "desktop-1280x1024.444.frame").read_bytes())
    assert whole == [(0, y, 1280, 8) for y in range(0, 1024, 8)]
    update = (EXAMPLES / "desktop-update-1280x1024.444.frame").read_bytes()
    before = as_array(screen)
    rects = screen.apply(update)
    assert 0 < sum(w * h for _, _, w, h in rects) < 1280 * 1024 // 2
    np.testing.assert_array_equal(np.asarray(screen), painted_over(before, update, rects))


@pytest.mark.parametrize("mode", [MODE_422, MODE_444])
@pytest.mark.parametrize("width, height", [(64, 48), (37, 21)])
def test_encoded_updates_paint_exactly_the_changed_cells(mode, width, height):
    rng = np.random.default_rng(width * mode)
    cell = cell_of(mode)
    cols, rows = -(-width // cell), -(-height // cell)
    picture = rng.integers(0, 256, (height, width, 3), dtype=np.uint8)
    screen = Screen(width, height)
    screen.apply(encode_frame(picture, mode=mode))
    for step in range(4):
        changed = {(int(x), int(y)) for x, y in zip(rng.integers(0, cols, 5), rng.integers(0, rows, 5))}
        changed |= {(cols - 1, rows - 1)} if step % 2 else {(0, rows - 1), (cols - 1, 0)}
        after = picture.copy()
        for x, y in changed:
            block = after[y * cell : (y + 1) * cell, x * cell : (x + 1) * cell]
            block[...] = 255 - block
        frame = encode_frame(after, mode=mode, previous=picture)
        before = as_array(screen)
        rects = screen.apply(frame)
        # The encoder may repaint a few unchanged cells on its way to the
        # changed ones; every changed cell is painted.
        covered = {(x // cell + i, y // cell) for x, y, w, _ in rects for i in range(-(-w // cell))}
        assert changed <= covered
        assert rects == runs_of(covered, cell, width, height)
        np.testing.assert_array_equal(np.asarray(screen), painted_over(before, frame, rects))
        picture = after


@pytest.mark.parametrize(
    "mode, width, height, cells, rects",
    [
        # Runs in a row, from the left; rows from the top whatever the order.
        (MODE_444, 64, 16, [(3, 1), (0, 0), (1, 0), (3, 0)], [(0, 0, 16, 8), (24, 0, 8, 8), (24, 8, 8, 8)]),
        # The right and bottom edges clip the rectangles.
        (MODE_444, 21, 13, [(1, 1), (2, 1), (2, 0)], [(16, 0, 5, 8), (8, 8, 13, 5)]),
        (MODE_422, 21, 13, [(0, 0), (1, 0)], [(0, 0, 21, 13)]),
        (MODE_422, 40, 40, [(2, 2)], [(32, 32, 8, 8)]),
        # A cell painted twice is one rectangle.
        (MODE_444, 16, 8, [(1, 0), (1, 0), (0, 0), (1, 0)], [(0, 0, 16, 8)]),
        # Explicit positions outside the grid paint nothing.
        (MODE_444, 20, 20, [(3, 0), (0, 3), (255, 255)], []),
        (MODE_444, 20, 20, [(7, 0), (2, 2), (0, 200)], [(16, 16, 4, 4)]),
    ],
)
def test_rectangles(mode, width, height, cells, rects):
    screen = Screen(width, height)
    frame = vq1_frame(mode, cells)
    assert screen.apply(frame) == rects
    np.testing.assert_array_equal(np.asarray(screen), painted_over(as_array(Screen(width, height)), frame, rects))


def test_nothing_painted_gives_an_empty_list_and_keeps_the_screen():
    screen = Screen(16, 16)
    screen.apply(full_frame(MODE_444, 16, 16, WHITE))
    assert screen.apply(H("000001BC0000009000000000")) == []
    assert set(bytes(screen)) == {255}


def test_a_cell_painted_black_is_reported_and_painted():
    # Where decode_frame could not tell "painted black" from "not painted".
    screen = Screen(16, 8)
    screen.apply(full_frame(MODE_444, 16, 8, WHITE))
    assert screen.apply(vq1_frame(MODE_444, [(1, 0)], (16, 128, 128))) == [(8, 0, 8, 8)]
    picture = np.asarray(screen)
    assert (picture[:, :8] == 255).all() and (picture[:, 8:] == 0).all()


def test_tables_are_reused_without_carrying_state_between_frames():
    # The VQ colour cache and the DC predictors start afresh with every frame.
    colour = (90, 200, 60)
    screen = Screen(16, 8)
    screen.apply(BitWriter().flag(VQ1).vq_entry(3, colour).flag(VQ1).vq_entry(3).flag(FRAME_END).frame(MODE_444))
    second = BitWriter().flag(VQ1).vq_entry(3).flag(FRAME_END).frame(MODE_444)
    assert screen.apply(second) == [(0, 0, 8, 8)]
    assert bytes(screen)[:3] == bytes(yuv_to_rgb(0xC0, 0x80, 0x00))
    assert bytes(screen)[-3:] == bytes(yuv_to_rgb(*colour))


# ---------------------------------------------------------------------------
# changed=True: only the cells whose pixels the frame changed

RED = (81, 90, 240)


def changed_cells(before: np.ndarray, after: np.ndarray, cell: int) -> list[tuple[int, int, int, int]]:
    """The rectangles of apply(changed=True), from the pictures themselves."""
    h, w = before.shape[:2]
    rows, cols = -(-h // cell), -(-w // cell)
    differs = np.zeros((rows, cols), bool)
    for y in range(rows):
        for x in range(cols):
            block = np.s_[y * cell : (y + 1) * cell, x * cell : (x + 1) * cell]
            differs[y, x] = not np.array_equal(before[block], after[block])
    rects = []
    for y in range(rows):
        x = 0
        while x < cols:
            if not differs[y, x]:
                x += 1
                continue
            end = x
            while end < cols and differs[y, end]:
                end += 1
            rects.append((x * cell, y * cell, min(end * cell, w) - x * cell, min(cell, h - y * cell)))
            x = end
    return rects


def test_changed_leaves_out_cells_painted_with_their_own_pixels():
    screen = Screen(21, 13)
    screen.apply(full_frame(MODE_444, 21, 13, WHITE))
    w = BitWriter()
    w.flag(VQ1_AT, 0, 0).vq_entry(0, WHITE)  # as it was
    w.flag(VQ1_AT, 1, 0).vq_entry(1, RED)
    w.flag(VQ1_AT, 2, 1).vq_entry(0)  # as it was, at the clipped corner
    w.flag(VQ1_AT, 2, 0).vq_entry(1)
    w.flag(VQ1_AT, 1, 0).vq_entry(0)  # painted twice: back to white, so unchanged
    frame = w.flag(FRAME_END).frame(MODE_444)
    before = as_array(screen)
    assert screen.apply(frame, changed=True) == [(16, 0, 5, 8)]
    # What the screen holds does not depend on what is reported.
    other = Screen(21, 13)
    other.apply(full_frame(MODE_444, 21, 13, WHITE))
    assert other.apply(frame) == [(0, 0, 21, 8), (16, 8, 5, 5)]
    assert bytes(screen) == bytes(other)
    assert changed_cells(before, as_array(screen), 8) == [(16, 0, 5, 8)]


@pytest.mark.parametrize("mode", [MODE_422, MODE_444])
def test_an_update_applied_twice_changes_nothing_the_second_time(mode):
    rng = np.random.default_rng(11)
    first = rng.integers(0, 256, (48, 80, 3), dtype=np.uint8)
    second = first.copy()
    second[5:20, 30:61] = rng.integers(0, 256, (15, 31, 3), dtype=np.uint8)
    second[40:, :9] = 0
    update = encode_frame(second, mode=mode, previous=first)
    screen = Screen(80, 48)
    screen.apply(encode_frame(first, mode=mode))
    painted = Screen(80, 48)
    painted.apply(encode_frame(first, mode=mode))
    before = as_array(screen)
    rects = screen.apply(update, changed=True)
    assert rects == changed_cells(before, as_array(screen), cell_of(mode)) != []
    painted.apply(update)
    assert bytes(screen) == bytes(painted)
    assert screen.apply(update) != [] and screen.apply(update, changed=True) == []


def test_changed_on_a_new_screen_leaves_out_black_cells():
    screen = Screen(16, 8)
    assert screen.apply(vq1_frame(MODE_444, [(0, 0), (1, 0)], (16, 128, 128)), changed=True) == []
    assert screen.apply(vq1_frame(MODE_444, [(1, 0)], WHITE), changed=True) == [(8, 0, 8, 8)]
    assert screen.apply(vq1_frame(MODE_444, [(1, 0)], WHITE), changed=False) == [(8, 0, 8, 8)]


def test_changed_with_a_failing_frame_raises_and_changes_nothing():
    screen = Screen(24, 16)
    screen.apply(vq1_frame(MODE_444, [(0, 0), (2, 1)], (200, 30, 90)))
    before = bytes(screen)
    with pytest.raises(ValueError, match="^unknown block flag: 2$"):
        screen.apply(vq1_blocks(3).flag(2).frame(MODE_444), changed=True)
    assert bytes(screen) == before


def test_changed_is_keyword_only():
    screen = Screen(8, 8)
    assert str(inspect.signature(screen.apply)) == "(codec_data, *, changed=False)"
    with pytest.raises(TypeError, match=r"^Screen\.apply\(\) takes 1 positional argument but 2 were given$"):
        screen.apply(vq1_frame(MODE_444, [(0, 0)]), True)

    class Unsure:
        def __bool__(self):
            raise RuntimeError("neither")

    with pytest.raises(RuntimeError, match="neither"):
        screen.apply(vq1_frame(MODE_444, [(0, 0)]), changed=Unsure())
    assert bytes(screen) == bytes(8 * 8 * 3)  # refused before anything is painted


# ---------------------------------------------------------------------------
# Failures leave the screen as it was


def vq1_blocks(count: int) -> BitWriter:
    w = BitWriter().flag(VQ1).vq_entry(0, (81, 90, 240))
    for _ in range(count - 1):
        w.flag(VQ1).vq_entry(0)
    return w


BROKEN = [
    ("too short", b"\0\x01\xa6"),
    ("unknown mode", H("00001234") + bytes(8)),
    ("too short for the reader", H("000001BC") + bytes(4)),
    ("unknown flag at once", H("000001A6000000A000000000")),
    ("unknown flag after cells", vq1_blocks(3).flag(2).frame(MODE_444)),
    ("unknown flag after every cell", vq1_blocks(6).flag(11).frame(MODE_444)),
    ("block limit after cells", vq1_blocks(4097).flag(FRAME_END).frame(MODE_444)),
    ("block limit, 422", vq1_blocks(4097).frame(MODE_422)),
    ("cut short", H("000001A64551140B00004800")[:9] + bytes(3)),
]


@pytest.mark.parametrize("frame", [f for _, f in BROKEN], ids=[n for n, _ in BROKEN])
def test_a_failing_frame_raises_like_decode_frame_and_changes_nothing(frame):
    screen = Screen(24, 16)
    screen.apply(vq1_frame(MODE_444, [(0, 0), (2, 1)], (200, 30, 90)))
    before = bytes(screen)
    with pytest.raises(ValueError) as expected:
        decode_frame(frame, 24, 16)
    with pytest.raises(ValueError) as info:
        screen.apply(frame)
    assert type(info.value) is ValueError
    assert info.value.args == expected.value.args
    assert bytes(screen) == before
    # The screen goes on as before.
    assert screen.apply(vq1_frame(MODE_444, [(1, 0)])) == [(8, 0, 8, 8)]


# A full frame grows the screen's store of saved cells beyond 1 MiB (12,288
# cells of 192 bytes); a small frame after it gives the store back, and the
# next large frame grows it again: one that fails is still undone, and the
# changed cells are still found.
def test_frames_after_the_saved_cells_are_given_back():
    width, height = 1024, 768
    cells = (width // 8) * (height // 8)
    screen = Screen(width, height)
    small = vq1_frame(MODE_444, [(3, 2)], (90, 200, 40))
    screen.apply(full_frame(MODE_444, width, height, (200, 30, 90)))
    screen.apply(small)
    before = as_array(screen)
    with pytest.raises(ValueError, match="^unknown block flag: 2$"):
        screen.apply(vq1_blocks(cells - 1).flag(2).frame(MODE_444))
    assert np.array_equal(as_array(screen), before)

    screen.apply(small)
    again = full_frame(MODE_444, width, height, (30, 60, 250))
    painted = [(0, y, width, 8) for y in range(0, height, 8)]
    assert screen.apply(again, changed=True) == painted
    assert bytes(screen) == decode_frame(again, width, height)
    screen.apply(small)
    assert screen.apply(again, changed=True) == [(24, 16, 8, 8)]


# ---------------------------------------------------------------------------
# Arguments of apply


def _bytes_likes(frame: bytes):
    array = np.frombuffer(frame, np.uint8)
    yield bytes(frame)
    yield bytearray(frame)
    yield memoryview(frame)
    yield memoryview(b"xx" + frame)[2:]
    yield array.copy()
    yield array.view(np.int16) if len(frame) % 2 == 0 else array
    m = mmap.mmap(-1, len(frame))
    m.write(frame)
    yield m


def test_codec_data_is_any_contiguous_buffer():
    frame = vq1_frame(MODE_444, [(1, 1)])
    reference = Screen(16, 16)
    reference.apply(frame)
    for data in _bytes_likes(frame):
        screen = Screen(16, 16)
        assert screen.apply(data) == [(8, 8, 8, 8)], type(data)
        assert bytes(screen) == bytes(reference), type(data)
    assert Screen(16, 16).apply(codec_data=frame) == [(8, 8, 8, 8)]


@pytest.mark.parametrize(
    "data, message",
    [
        ("abc", "argument 'codec_data': a bytes-like object is required, not 'str'"),
        (None, "argument 'codec_data': a bytes-like object is required, not 'NoneType'"),
        ([0, 0, 1, 188], "argument 'codec_data': a bytes-like object is required, not 'list'"),
        (memoryview(bytes(24))[::2], "argument 'codec_data': the buffer of a 'memoryview' object is not C-contiguous"),
        (np.zeros((4, 6), np.uint8).T, "argument 'codec_data': the buffer of a 'ndarray' object is not C-contiguous"),
    ],
)
def test_codec_data_of_other_types(data, message):
    with pytest.raises(TypeError) as info:
        Screen(8, 8).apply(data)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "Screen.apply() missing 1 required positional argument: 'codec_data'"),
        ((b"", b""), {}, "Screen.apply() takes 1 positional argument but 2 were given"),
        ((b"",), {"codec_data": b""}, "Screen.apply() got multiple values for argument 'codec_data'"),
        ((), {"data": b""}, "Screen.apply() got an unexpected keyword argument 'data'"),
    ],
)
def test_apply_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        Screen(8, 8).apply(*args, **kwargs)
    assert str(info.value) == message


def test_the_frame_buffer_is_held_during_the_call_only():
    frame = bytearray(vq1_frame(MODE_444, [(0, 0)]))
    Screen(8, 8).apply(frame)
    frame.extend(b"\0")  # resizable again: the export was released
    m = mmap.mmap(-1, 16)
    with pytest.raises(ValueError):
        Screen(8, 8).apply(m)
    m.close()  # would raise BufferError if the failed call still held it


# ---------------------------------------------------------------------------
# The buffer


def test_the_buffer_is_a_read_only_height_width_3_array():
    screen = Screen(5, 3)
    view = memoryview(screen)
    assert (view.shape, view.strides, view.format, view.itemsize) == ((3, 5, 3), (15, 3, 1), "B", 1)
    assert view.readonly and view.c_contiguous and view.nbytes == 45
    array = np.asarray(screen)
    assert array.shape == (3, 5, 3) and array.dtype == np.uint8
    assert not array.flags.writeable and array.flags.c_contiguous
    with pytest.raises(ValueError):
        array[0, 0, 0] = 1
    with pytest.raises(TypeError):
        view[0, 0, 0] = 1  # type: ignore[index]
    # A request for a writable buffer is refused, and nothing is written.
    with pytest.raises(TypeError):
        io.BytesIO(b"\xff" * 45).readinto(screen)  # type: ignore[arg-type]
    assert bytes(screen) == bytes(45)


def test_views_share_the_picture_and_see_later_frames():
    screen = Screen(1920, 1080)
    array = np.asarray(screen)
    copy = bytes(screen)
    screen.apply(vq1_frame(MODE_422, [(119, 67)]))
    assert np.shares_memory(array, np.asarray(screen))
    assert (array[1072:, 1904:] == 255).all() and array[:1072].max() == 0
    assert copy == bytes(1920 * 1080 * 3)
    image = Image.frombuffer("RGB", (1920, 1080), screen, "raw", "RGB", 0, 1)
    assert image.getpixel((1919, 1079)) == (255, 255, 255) and image.getpixel((0, 0)) == (0, 0, 0)
    # A view keeps the screen alive.
    del screen
    assert array[1079, 1919, 0] == 255


# An empty picture is an empty view, as decode_frame gives b'' for it; a side
# beyond Py_ssize_t (only an empty picture has one) shows as 0.
@pytest.mark.parametrize(
    "width, height, layout, shape",
    [
        (0, 4, "RGB", (4, 0, 3)),
        (6, 0, "RGB", (0, 6, 3)),
        (6, 0, "L", (0, 6)),
        (2**63, 0, "RGB", (0, 0, 3)),
        (2**62, 0, "RGBA", (0, 0, 4)),  # a row beyond Py_ssize_t
        (0, 2**63, "RGB", (0, 0, 3)),
        (0, 2**64 - 1, "L", (0, 0)),
        (2**64 - 1, 0, "BGRA", (0, 0, 4)),
    ],
)
def test_buffer_of_an_empty_screen(width, height, layout, shape):
    screen = Screen(width, height, layout)
    assert (screen.width, screen.height) == (width, height)
    view = memoryview(screen)
    assert (view.shape, view.nbytes, view.readonly, view.c_contiguous) == (shape, 0, True, True)
    assert np.asarray(screen).shape == shape
    assert bytes(screen) == decode_frame(full_frame(MODE_444, 16, 16, WHITE), width, height) == b""


# ---------------------------------------------------------------------------
# Threads


COLOURS = [(16 + 20 * i, 60 + 10 * i, 200 - 15 * i) for i in range(8)]


def _run_threads(target, count: int) -> None:
    errors: list[BaseException] = []

    def guarded(i):
        try:
            target(i)
        except BaseException as e:  # noqa: BLE001 - reported in the main thread
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


def test_calls_on_one_screen_run_one_after_another():
    # Each frame paints every cell in its own colour, in its own order; two
    # frames painted at once would leave a mixture, or mix up the rectangles.
    width, height = 256, 128
    cells = [(x, y) for y in range(16) for x in range(32)]
    frames = [vq1_frame(MODE_444, cells[i:] + cells[:i], c) for i, c in enumerate(COLOURS)]
    pictures = {decode_frame(f, width, height) for f in frames}
    failing = vq1_blocks(4097).frame(MODE_444)
    screen = Screen(width, height)

    def work(i):
        for k in range(30):
            assert screen.apply(frames[(i + k) % 8]) == [(0, y, 256, 8) for y in range(0, 128, 8)]
            with pytest.raises(ValueError):
                screen.apply(failing)

    _run_threads(work, 8)
    assert bytes(screen) in pictures


def test_screens_on_threads_match_one_thread():
    frames = sorted(EXAMPLES.glob("*.frame"))
    sizes = [(1280, 1024), (1920, 1080), (1300, 1111), (2000, 1024)]  # room for every example

    def sequence(i):
        screen = Screen(*sizes[i % 4])
        rects = [screen.apply(p.read_bytes()) for p in frames[i % 2 :] + frames]
        return bytes(screen), rects

    expected = [sequence(i) for i in range(8)]
    results: list = [None] * 8

    def work(i):
        results[i] = sequence(i)

    _run_threads(work, 8)
    assert results == expected


# While the interpreter finalises it ends each daemon thread that asks for
# the interpreter lock back, by unwinding the thread's stack: a thread inside
# apply meets it when it takes the lock back after painting (inspect after
# its walk, load and copy after theirs). The child exits while its threads
# paint frames onto three screens, asking for the changed cells every other
# frame, while two of them inspect the frames and one copies its screen and
# loads the copy back now and then: good frames, or frames that all fail
# (many more trips through the lock).
EXIT_WHILE_PAINTING = Path(__file__).resolve().parent / "exit_while_painting.py"


@pytest.mark.parametrize("frames", ["good", "failing"])
def test_exit_while_daemon_threads_apply_frames(frames):
    chosen = sorted(EXAMPLES.glob("*.frame")) if frames == "good" else []
    data = pickle.dumps([p.read_bytes() for p in chosen] or [f for _, f in BROKEN])
    # What the ended threads held (their frames' buffers, inspect's decoder)
    # is never given back: the interpreter ends them, not they themselves.
    # Under LeakSanitizer (scripts/run-robustness) that would be reported as
    # leaked, so the child alone runs without leak detection; every other
    # check of the sanitizers stays on.
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    runs = 16
    failed = []
    for start in range(0, runs, 4):
        children = [
            subprocess.Popen(
                [sys.executable, str(EXIT_WHILE_PAINTING), str(0.01 * (1 + run % 8))],
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                env=env,
            )
            for run in range(start, start + 4)
        ]
        for child in children:
            out, err = child.communicate(data, timeout=60)
            if child.returncode != 0 or out or err:
                failed.append((child.returncode, err.decode(errors="replace")[-300:]))
    assert not failed, f"{len(failed)} of {runs} exits failed: {failed[:3]}"


# ---------------------------------------------------------------------------
# Starting from a picture: load and copy


def test_load_and_copy():
    picture = bytes(range(256)) * 6  # 16 x 32 x 3 bytes
    screen = Screen(16, 32)
    assert screen.load(picture) is None and bytes(screen) == picture
    copy = screen.copy()
    assert type(copy) is Screen and (copy.width, copy.height) == (16, 32) and bytes(copy) == picture
    # Frames paint over the loaded picture; the copy is a screen of its own.
    frame = vq1_frame(MODE_444, [(1, 1)])
    rects = screen.apply(frame)
    assert bytes(screen) == painted_over(np.frombuffer(picture, np.uint8).reshape(32, 16, 3), frame,
                                         rects).tobytes()
    assert bytes(copy) == picture
    copy.load(screen)  # another screen is a picture too
    assert bytes(copy) == bytes(screen)
    for data in _bytes_likes(picture):
        Screen(16, 32).load(data)
    screen.load(screen)  # its own picture
    assert Screen(0, 0).copy().width == 0
    Screen(0, 5).load(b"")


@pytest.mark.parametrize(
    "data, error, message",
    [
        (bytes(10), ValueError, "argument 'picture': 10 bytes, not the 12 of a 2 x 2 screen"),
        ("abc", TypeError, "argument 'picture': a bytes-like object is required, not 'str'"),
        (memoryview(bytes(24))[::2], TypeError, "argument 'picture': the buffer of a 'memoryview' object is not "
                                                "C-contiguous"),
    ],
)
def test_load_refuses(data, error, message):
    screen = Screen(2, 2)
    screen.load(bytes(range(12)))
    with pytest.raises(error) as info:
        screen.load(data)
    assert str(info.value) == message
    assert bytes(screen) == bytes(range(12))  # unchanged


# ---------------------------------------------------------------------------
# The typing stub


def test_stub_matches_module():
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "quell_bridge._screen"],
        capture_output=True,
        text=True,
    )
    assert result.returncode == 0, result.stdout + result.stderr
