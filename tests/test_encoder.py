"""Round trips through the encoder and the real decoder."""

from __future__ import annotations

import numpy as np
import pytest

from quell_bridge import Screen, decode_frame

encoder = pytest.importorskip("quell_bridge.encoder")
from quell_bridge.encoder import MAX_EXPLICIT, MODE_422, MODE_444, decoded_rgb, encode_frame, nearest_ycc, pack_bits  # noqa: E402

CELL = {MODE_422: 16, MODE_444: 8}


def decode(frame: bytes, picture: np.ndarray) -> np.ndarray:
    h, w = picture.shape[:2]
    return np.frombuffer(decode_frame(frame, w, h), dtype=np.uint8).reshape(h, w, 3)


def psnr(a: np.ndarray, b: np.ndarray) -> float:
    mse = np.mean((a.astype(np.float64) - b) ** 2)
    return float("inf") if mse == 0 else 10 * np.log10(255**2 / mse)


@pytest.fixture(scope="module")
def photo() -> np.ndarray:
    data = pytest.importorskip("skimage.data")
    return data.astronaut()  # NASA, public domain; 512 x 512


def screen(mode: int) -> np.ndarray:
    """A synthetic screen: text in a few colours on flat backgrounds, plus a gradient.

    In MODE_422 everything is drawn at double size so that every 2 x 2
    square is one colour, as VQ blocks need there.
    """
    from PIL import Image, ImageDraw, ImageFont

    font = getattr(ImageFont, "load_default_imagefont", ImageFont.load_default)()
    img = Image.new("RGB", (200, 120), (0, 0, 0))
    draw = ImageDraw.Draw(img)
    draw.rectangle((0, 0, 199, 13), fill=(0, 0, 170))
    draw.text((3, 1), "node07 - remote console", font=font, fill=(255, 255, 255))
    for i, colour in enumerate([(170, 170, 170), (85, 255, 85), (255, 85, 85), (255, 255, 0)]):
        draw.text((3, 18 + 12 * i), f"[ {i} ] Started service number {i * 17}", font=font, fill=colour)
    draw.rectangle((120, 70, 190, 110), fill=(212, 208, 200), outline=(255, 0, 0))
    draw.text((125, 80), "OK", font=font, fill=(0, 0, 0))
    pixels = np.array(img)
    pixels[70:110, 0:100] = np.linspace(30, 220, 100).astype(np.uint8)[None, :, None]  # gradient
    if mode == MODE_422:
        pixels = pixels.repeat(2, axis=0).repeat(2, axis=1)
    return pixels[:, :-3]  # a width that is no multiple of the cell


def few_colour_cells(picture: np.ndarray, mode: int) -> np.ndarray:
    """Pixel mask of the cells with at most four colours (in whole 2 x 2 squares for MODE_422)."""
    c = CELL[mode]
    h, w = picture.shape[:2]
    mask = np.zeros((h, w), dtype=bool)
    for y in range(0, h, c):
        for x in range(0, w, c):
            cell = picture[y:y + c, x:x + c]
            if mode == MODE_422:
                tl = cell[::2, ::2]
                big = tl.repeat(2, axis=0).repeat(2, axis=1)[: cell.shape[0], : cell.shape[1]]
                if not (big == cell).all():
                    continue
            if len(np.unique(cell.reshape(-1, 3), axis=0)) <= 4:
                mask[y:y + c, x:x + c] = True
    return mask


# Measured on the photograph: 444 39.2 dB (low 31.4), 422 33.8 dB (low 30.2).
@pytest.mark.parametrize(("mode", "low", "floor"), [
    (MODE_444, False, 36.0),
    (MODE_422, False, 30.0),
    (MODE_444, True, 29.0),
    (MODE_422, True, 28.0),
])
def test_photograph_quality(photo: np.ndarray, mode: int, low: bool, floor: float) -> None:
    frame = encode_frame(photo, mode=mode, low=low)
    assert psnr(decode(frame, photo), photo) >= floor


@pytest.mark.parametrize("mode", [MODE_422, MODE_444])
def test_low_quantisers_make_smaller_frames(photo: np.ndarray, mode: int) -> None:
    assert len(encode_frame(photo, mode=mode, low=True)) < 0.8 * len(encode_frame(photo, mode=mode))


@pytest.mark.parametrize("mode", [MODE_422, MODE_444])
def test_screen_cells_of_few_colours_come_back_within_three_levels(mode: int) -> None:
    picture = screen(mode)
    out = decode(encode_frame(picture, mode=mode), picture)
    mask = few_colour_cells(picture, mode)
    assert mask.mean() > 0.5  # most of the screen is such cells
    error = np.abs(out.astype(int) - picture)[mask]
    assert error.max() <= 3
    # Black, white and the saturated colours of the text are made exactly.
    exact = (picture[mask] == 0).all(axis=1) | (picture[mask] == 255).all(axis=1)
    exact |= (picture[mask] == (255, 255, 0)).all(axis=1)
    assert (error[exact] == 0).all()
    assert psnr(out, picture) > 30


def test_nearest_colour_is_exact_where_the_decoder_can_make_it() -> None:
    rng = np.random.default_rng(1)
    ycc = rng.integers(0, 256, (4000, 3))
    ycc[:200, 0] = rng.integers(0, 20, 200)  # dark: blue and green clamp at 0
    ycc[200:400, 0] = rng.integers(235, 256, 200)  # bright: channels clamp at 255
    made = decoded_rgb(ycc)
    assert (decoded_rgb(nearest_ycc(made)) == made).all()
    # Any colour at all is within two levels.
    rgb = rng.integers(0, 256, (4000, 3))
    assert np.abs(decoded_rgb(nearest_ycc(rgb)) - rgb).max() <= 2


def test_colour_cache_names_cached_colours_by_slot() -> None:
    # 64 cells of the same two colours: after the first block each VQ2 block
    # is flag (4) + two cached entries (3 + 3) + 64 index bits.
    picture = np.zeros((64, 64, 3), dtype=np.uint8)
    picture[:, ::2] = (200, 30, 90)
    picture[:, 1::2] = (20, 180, 40)
    frame = encode_frame(picture, mode=MODE_444)
    assert (decode(frame, picture) == decoded_rgb(nearest_ycc(picture.reshape(-1, 3))).reshape(picture.shape)).all()
    bits = 64 * (4 + 3 + 3 + 64) + 2 * 24 + 4
    assert len(frame) <= 4 + (bits + 31) // 32 * 4


def _random_picture(rng: np.random.Generator, h: int, w: int) -> np.ndarray:
    """Flat areas, a few colours and noise, so that every block kind appears."""
    picture = np.empty((h, w, 3), dtype=np.uint8)
    picture[:] = rng.integers(0, 256, 3)
    for _ in range(6):
        y, x = rng.integers(0, max(h, 1)), rng.integers(0, max(w, 1))
        picture[y:y + rng.integers(1, 24), x:x + rng.integers(1, 24)] = rng.integers(0, 256, 3)
    y, x = rng.integers(0, max(h, 1)), rng.integers(0, max(w, 1))
    noisy = picture[y:y + 20, x:x + 20]
    noisy[:] = rng.integers(0, 256, noisy.shape)
    return picture


@pytest.mark.parametrize("mode", [MODE_422, MODE_444])
@pytest.mark.parametrize(("h", "w"), [
    (1, 1), (1, 37), (29, 1), (7, 9), (15, 16), (16, 15), (17, 33), (48, 40), (63, 65), (0, 5), (4, 0),
])
def test_any_size_gives_a_frame_that_decodes(mode: int, h: int, w: int) -> None:
    rng = np.random.default_rng(h * 1000 + w + mode)
    for low in (False, True):
        picture = _random_picture(rng, h, w)
        out = decode(encode_frame(picture, mode=mode, low=low), picture)
        if picture.size:
            # Whatever else, the colour of the first pixel survives roughly:
            # a gross fault (wrong position, wrong bits) would not.
            assert psnr(out, picture) > 12


def test_more_cells_than_the_pixel_count_allows() -> None:
    # 513 x 513 in MODE_444 has 65 x 65 = 4225 cells, more than both 4096
    # and the pixel count over 64 (4112); the decoder allows a block per cell.
    rng = np.random.default_rng(3)
    picture = _random_picture(rng, 513, 513)
    out = decode(encode_frame(picture, mode=MODE_444), picture)
    assert psnr(out, picture) > 30


def _changed(previous: np.ndarray, cells: list[tuple[int, int]], mode: int, seed: int) -> np.ndarray:
    """`previous` with the cells (cx, cy) repainted: some in noise, some in two colours."""
    rng = np.random.default_rng(seed)
    c = CELL[mode]
    picture = previous.copy()
    for i, (cx, cy) in enumerate(cells):
        region = picture[cy * c:(cy + 1) * c, cx * c:(cx + 1) * c]
        if i % 2:
            region[:] = rng.integers(0, 256, region.shape)
        else:
            region[:] = rng.integers(0, 256, 3)
            region[: c // 2] = rng.integers(0, 256, 3)
    return picture


# Cells beyond column or row 255 lie beyond the reach of explicit positions.
@pytest.mark.parametrize(("mode", "h", "w", "cells"), [
    (MODE_444, 64, 64, [(0, 0), (3, 0), (4, 0), (7, 2), (0, 7), (7, 7)]),
    (MODE_422, 100, 90, [(1, 0), (2, 0), (5, 1), (0, 4), (5, 6)]),
    (MODE_444, 16, 2400, [(0, 0), (256, 0), (299, 0), (255, 1), (257, 1), (299, 1)]),
    (MODE_444, 2400, 16, [(1, 0), (0, 255), (1, 256), (0, 299)]),
    (MODE_422, 4800, 40, [(2, 256), (0, 299)]),
    (MODE_444, 2064, 2064, [(255, 255), (256, 3), (3, 256), (257, 257)]),
])
def test_partial_update_paints_the_picture_over_the_previous_one(mode: int, h: int, w: int,
                                                                 cells: list[tuple[int, int]]) -> None:
    previous = np.full((h, w, 3), (40, 90, 160), dtype=np.uint8)
    picture = _changed(previous, cells, mode, seed=h + w)
    update = encode_frame(picture, mode=mode, previous=previous)
    full = decode(encode_frame(picture, mode=mode), picture)
    # On a screen that shows the previous picture, the update gives what the
    # whole picture's frame gives: no cell between changed ones is blackened.
    screen = Screen(w, h)
    screen.apply(encode_frame(previous, mode=mode))
    screen.apply(update)
    np.testing.assert_array_equal(np.asarray(screen), full)
    # On its own it paints the changed cells, and nothing else short of
    # column and row 255, where the ways to cells beyond reach begin.
    out = decode(update, picture)
    c = CELL[mode]
    changed = np.zeros((h, w), dtype=bool)
    for cx, cy in cells:
        changed[cy * c:(cy + 1) * c, cx * c:(cx + 1) * c] = True
    assert (out[changed] == full[changed]).all()
    near = changed.copy()
    near[:MAX_EXPLICIT * c, :MAX_EXPLICIT * c] = True
    assert (out[~changed & near] == 0).all()
    assert ((out == 0).all(axis=2) | (out == full).all(axis=2))[~changed].all()


@pytest.mark.parametrize("mode", [MODE_422, MODE_444])
def test_partial_update_with_every_cell_or_none_changed(mode: int) -> None:
    rng = np.random.default_rng(4)
    previous = _random_picture(rng, 40, 50)
    assert (decode(encode_frame(previous, mode=mode, previous=previous), previous) == 0).all()
    picture = 255 - previous
    assert encode_frame(picture, mode=mode, previous=previous) == encode_frame(picture, mode=mode)


def test_pack_bits_fills_words_from_the_top_and_stores_them_little_endian() -> None:
    # 4 + 28 bits fill one word; a 20-bit item then starts the next.
    data = pack_bits(np.array([0x9, 0x0ABCDEF, 0xFFFFF]), np.array([4, 28, 20]))
    assert data == bytes.fromhex("efcdab90" "00f0ffff")


@pytest.mark.parametrize(("kwargs", "error", "message"), [
    ({"picture": [[[0, 0, 0]]]}, TypeError, "numpy array"),
    ({"picture": np.zeros((4, 4, 3), dtype=np.float32)}, TypeError, "uint8"),
    ({"picture": np.zeros((4, 4), dtype=np.uint8)}, ValueError, "shape"),
    ({"picture": np.zeros((4, 4, 4), dtype=np.uint8)}, ValueError, "alpha channel"),
    ({"picture": np.zeros((4, 4, 3), dtype=np.uint16)}, TypeError, "scale 16-bit samples"),
    ({"mode": 420}, ValueError, "mode"),
    ({"mode": True}, ValueError, "mode"),
    ({"low": "yes"}, TypeError, "low"),
    ({"previous": np.zeros((4, 5, 3), dtype=np.uint8)}, ValueError, "previous"),
    ({"previous": np.zeros((4, 4, 3), dtype=np.int16)}, TypeError, "previous"),
])
def test_bad_arguments(kwargs: dict, error: type, message: str) -> None:
    args = {"picture": np.zeros((4, 4, 3), dtype=np.uint8), **kwargs}
    picture = args.pop("picture")
    with pytest.raises(error, match=message):
        encode_frame(picture, **args)


def test_decoder_package_does_not_load_the_encoder() -> None:
    import subprocess
    import sys

    code = "import sys, quell_bridge; print('numpy' in sys.modules, 'quell_bridge.encoder' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["False", "False"]
