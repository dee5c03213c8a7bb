"""Screen layouts: the same frames held as RGB, BGR, RGBA, BGRA or L.

Every colour layout holds exactly the bytes of the RGB screen, reordered
(with alpha 255); L holds the grey of each pixel's luma alone: the colour
conversion's luma term, clamped, with no chroma term, so that a grey pixel
has L = R = G = B.
"""

from __future__ import annotations

import random
from pathlib import Path

import numpy as np
import pytest

from framebits import FRAME_END, MODE_422, MODE_444, VQ1, BitWriter
from quell_bridge import Screen
from quell_bridge import format as _format

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"

# Each layout from the RGB array: its channels in order, and its shape.
FROM_RGB = {
    "RGB": lambda rgb: rgb,
    "BGR": lambda rgb: rgb[..., ::-1],
    "RGBA": lambda rgb: np.dstack([rgb, np.full(rgb.shape[:2], 255, np.uint8)]),
    "BGRA": lambda rgb: np.dstack([rgb[..., ::-1], np.full(rgb.shape[:2], 255, np.uint8)]),
}
CHANNELS = {"RGB": 3, "BGR": 3, "RGBA": 4, "BGRA": 4}


def grey_of(y: int) -> int:
    """L of a pixel whose luma sample is y."""
    return min(255, max(0, _format.color_contribution(y, _format.LUMA, _format.LUMA_OFFSET)))


def example_frames() -> list[tuple[str, bytes, int, int]]:
    out = []
    for path in sorted(EXAMPLES.glob("*.frame")):
        size = path.name.split("-")[-1].split(".")[0]
        width, height = (int(v) for v in size.split("x"))
        out.append((path.name, path.read_bytes(), width, height))
    return out


@pytest.mark.parametrize("layout", [*CHANNELS, "L"])
def test_a_new_screen_of_each_layout(layout):
    screen = Screen(7, 3, layout)
    assert screen.layout == layout
    assert repr(screen) == ("<quell_bridge.Screen 7x3>" if layout == "RGB" else f"<quell_bridge.Screen 7x3 {layout}>")
    view = memoryview(screen)
    channels = CHANNELS.get(layout)
    if channels is None:
        assert (view.shape, view.strides) == ((3, 7), (7, 1))
    else:
        assert (view.shape, view.strides) == ((3, 7, channels), (7 * channels, channels, 1))
    assert view.readonly and view.c_contiguous
    black = FROM_RGB[layout](np.zeros((3, 7, 3), np.uint8)) if channels else np.zeros((3, 7), np.uint8)
    assert np.array_equal(np.asarray(screen), black)
    assert memoryview(Screen(0, 4, layout)).shape[:2] == (4, 0)


def test_colour_layouts_are_rgb_reordered_through_the_examples():
    # The example frames in sequence on one screen of each layout (the
    # update over the desktop paints part of it), and two frames that fail.
    for name, frame, width, height in example_frames():
        screens = {layout: Screen(width, height, layout) for layout in CHANNELS}
        if "update" in name:
            desktop = (EXAMPLES / name.replace("desktop-update", "desktop")).read_bytes()
            for screen in screens.values():
                screen.apply(desktop)
        rects = {layout: screen.apply(frame) for layout, screen in screens.items()}
        assert all(r == rects["RGB"] for r in rects.values()), name
        rgb = np.asarray(screens["RGB"])
        for layout, screen in screens.items():
            assert np.array_equal(np.asarray(screen), FROM_RGB[layout](rgb)), (name, layout)
            before = bytes(screen)
            with pytest.raises(ValueError, match="^unknown block flag: 10$"):
                screen.apply(BitWriter().flag(VQ1).vq_entry(0).flag(10).frame(MODE_444))
            assert bytes(screen) == before, (name, layout)


@pytest.mark.parametrize("mode", [MODE_422, MODE_444])
def test_l_is_the_luma_alone(mode):
    # VQ cells of random colours, grey ones among them; the screen's width
    # cuts its last column of cells.
    rng = random.Random(mode)
    cell = 16 if mode == MODE_422 else 8
    cols, rows = 5, 3
    colours = [(rng.randrange(256), rng.choice([128, rng.randrange(256)]), rng.choice([128, rng.randrange(256)]))
               for _ in range(cols * rows)]
    w = BitWriter()
    for colour in colours:
        w.flag(VQ1).vq_entry(0, colour)
    frame = w.flag(FRAME_END).frame(mode)
    width, height = cols * cell - 3, rows * cell
    grey, rgb = Screen(width, height, "L"), Screen(width, height)
    assert grey.apply(frame) == rgb.apply(frame)
    want = np.zeros((height, width), np.uint8)
    for i, (y, cb, cr) in enumerate(colours):
        cy, cx = divmod(i, cols)
        want[cy * cell : (cy + 1) * cell, cx * cell : (cx + 1) * cell] = grey_of(y)
    assert np.array_equal(np.asarray(grey), want)
    colour = np.asarray(rgb)
    for i, (y, cb, cr) in enumerate(colours):
        if (cb, cr) == (128, 128):
            cy, cx = divmod(i, cols)
            assert (colour[cy * cell, cx * cell] == grey_of(y)).all()  # L = R = G = B


def test_l_of_the_examples_keeps_its_picture_on_failure():
    for name, frame, width, height in example_frames():
        screen = Screen(width, height, "L")
        screen.apply(frame)
        picture = np.array(screen)
        assert picture.shape == (height, width) and picture.max() > 0, name
        with pytest.raises(ValueError, match="^unknown block flag: 3$"):
            screen.apply(BitWriter().flag(VQ1).vq_entry(0).flag(3).frame(MODE_422))
        assert np.array_equal(np.asarray(screen), picture), name


def test_changed_cells_in_each_layout():
    # The update over the desktop: the cells whose bytes changed are the same
    # in every colour layout; in L only those whose luma changed, among them.
    desktop = (EXAMPLES / "desktop-1280x1024.444.frame").read_bytes()
    update = (EXAMPLES / "desktop-update-1280x1024.444.frame").read_bytes()
    changed = {}
    for layout in [*CHANNELS, "L"]:
        screen = Screen(1280, 1024, layout)
        screen.apply(desktop)
        changed[layout] = screen.apply(update, changed=True)
    assert changed["RGB"], changed
    assert all(changed[layout] == changed["RGB"] for layout in CHANNELS)

    def cells(rects):
        return {(x + i * 8, y + j * 8) for x, y, w, h in rects for i in range(-(-w // 8)) for j in range(-(-h // 8))}

    assert changed["L"] and cells(changed["L"]) <= cells(changed["RGB"])


@pytest.mark.parametrize("layout", [*CHANNELS, "L"])
def test_load_and_copy_keep_the_layout(layout):
    name, frame, width, height = example_frames()[0]
    screen = Screen(width, height, layout)
    screen.apply(frame)
    copy = screen.copy()
    assert copy.layout == layout and bytes(copy) == bytes(screen)
    other = Screen(width, height, layout)
    other.load(bytes(screen))
    assert bytes(other) == bytes(screen)
    with pytest.raises(ValueError, match="bytes, not the"):
        other.load(bytes(width * height * 3 + 1))
