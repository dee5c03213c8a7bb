"""Whole frames through decode_frame: the header checks in their order, the
block walk, and frames of every block kind."""

import pytest

from framebits import (
    DCT, DCT_AT, DCT_LOW, DCT_LOW_AT, FRAME_END, INVALID_FLAGS, MODE_422, MODE_444, VQ1, VQ1_AT, VQ2, VQ4,
    BitWriter, pixels, yuv_to_rgb,
)
from quell_bridge import decode_frame

H = bytes.fromhex


@pytest.mark.parametrize(
    "data, width, height, message",
    [
        (b"", 1, 1, "codec_data too short (< 4 bytes)"),
        (H("000001"), 2**62, 2**62, "codec_data too short (< 4 bytes)"),
        (H("000001A6"), 1, 1, "codec_data too short for bitstream init"),
        (H("000001BC0000000000000000")[:11], 1, 1, "codec_data too short for bitstream init"),
        (H("00001234"), 1, 1, "unknown mode 4660"),
        (H("0000A601") + bytes(8), 1, 1, "unknown mode 42497"),
        (H("00000000"), 1, 1, "unknown mode 0"),
        (H("000001BD") + bytes(8), 1, 1, "unknown mode 445"),
        (H("0000123400000000"), 2**62, 1, "unknown mode 4660"),
        (H("000001A6000000A000000000"), 1, 1, "unknown block flag: 10"),
    ],
)
def test_frame_structure_errors(data, width, height, message):
    with pytest.raises(ValueError) as info:
        decode_frame(data, width, height)
    assert type(info.value) is ValueError
    assert info.value.args == (message,)


@pytest.mark.parametrize("flag", INVALID_FLAGS)
def test_invalid_flags(flag):
    frame = BitWriter().flag(VQ1).vq_entry(0).flag(flag).frame(MODE_444)
    with pytest.raises(ValueError, match=f"^unknown block flag: {flag}$"):
        decode_frame(frame, 8, 8)


def test_picture_is_sized_before_the_second_length_check():
    with pytest.raises(BaseException, match="^capacity overflow$") as info:
        decode_frame(H("000001BC00000000"), 2**62, 1)
    assert type(info.value).__name__ == "PanicException"


def test_header_bytes_0_and_1_are_ignored():
    stream = BitWriter().flag(VQ1).vq_entry(1, (200, 30, 90)).flag(FRAME_END)
    assert decode_frame(stream.frame(MODE_444, b"\0\0"), 8, 8) == decode_frame(
        stream.frame(MODE_444, b"\xff\xff"), 8, 8
    )


def test_examples_of_single_blocks():
    # FRAME_END first: an all-black picture.
    assert decode_frame(H("000001BC0000009000000000"), 16, 8) == bytes(384)
    # One DCT block of DC 0 in 444: every sample 128.
    assert decode_frame(H("000001BC0024800200000000"), 8, 8) == bytes([130]) * 192
    # One 422 macroblock whose luma DC is 8 in all four blocks.
    assert decode_frame(H("000001A64551140B00004800"), 16, 16) == bytes([141]) * 768


def test_vq_examples():
    red = yuv_to_rgb(0x4C, 0x55, 0xFF)
    assert set(pixels(decode_frame(H("000001BCFFAB985C00000020"), 8, 8))) == {red}

    picture = pixels(decode_frame(H("000001BC201530D000000000"), 32, 16))
    grey = yuv_to_rgb(0x80, 0x80, 0x80)
    for i, p in enumerate(picture):
        x, y = i % 32, i // 32
        assert p == (grey if x >= 24 and y >= 8 else (0, 0, 0))

    picture = pixels(decode_frame(H("000001BC6040206855555555555555550000006400")[:20], 8, 8))
    even, odd = yuv_to_rgb(0x10, 0x20, 0x30), yuv_to_rgb(0xFF, 0x80, 0x00)
    assert picture == [even if i % 2 == 0 else odd for i in range(64)]


def test_empty_pictures_still_walk_the_stream():
    w = BitWriter().flag(DCT)
    plain_444_block(w)
    w.flag(VQ2).vq_entry(0).vq_entry(1).put(0, 64)
    assert decode_frame(w.flag(FRAME_END).frame(MODE_444), 0, 8) == b""
    assert decode_frame(w.frame(MODE_444), 5, 0) == b""
    bad = BitWriter().flag(VQ1).vq_entry(0).flag(11).frame(MODE_422)
    with pytest.raises(ValueError, match="^unknown block flag: 11$"):
        decode_frame(bad, 0, 0)


def vq1_blocks(count: int) -> BitWriter:
    w = BitWriter()
    for _ in range(count):
        w.flag(VQ1).vq_entry(2)
    return w


@pytest.mark.parametrize(
    "mode, width, height, limit",
    [
        (MODE_444, 16, 8, 4096),
        (MODE_444, 640, 480, 4800),
        (MODE_422, 1024, 768, 12288),
        (MODE_444, 1001, 1001, 126 * 126),  # more cells than pixels / 64
        (MODE_422, 2000, 40, 4096),
    ],
)
def test_block_limit(mode, width, height, limit):
    ok = vq1_blocks(limit).flag(FRAME_END).frame(mode)
    assert len(decode_frame(ok, width, height)) == width * height * 3
    over = vq1_blocks(limit + 1).flag(FRAME_END).frame(mode)
    with pytest.raises(ValueError, match="^exceeded block limit without FRAME_END marker$"):
        decode_frame(over, width, height)


def test_every_cell_of_a_ragged_picture_can_be_painted_once():
    # 1001 x 1001 in 444 has 15,876 cells but only 15,656 = P >> 6; every
    # cell painted white then FRAME_END decodes, and the picture is all white.
    w = BitWriter()
    w.flag(VQ1).vq_entry(1, (235, 128, 128))
    for _ in range(126 * 126 - 1):
        w.flag(VQ1).vq_entry(1)
    picture = decode_frame(w.flag(FRAME_END).frame(MODE_444), 1001, 1001)
    assert picture == b"\xff" * (1001 * 1001 * 3)


def test_a_stream_without_end_runs_into_the_block_limit():
    with pytest.raises(ValueError, match="^exceeded block limit"):
        decode_frame(H("000001A6") + bytes(8), 64, 64)


def cell_colours(picture: bytes, width: int, cell: int) -> dict:
    """The colour of the top-left pixel of each cell."""
    px = pixels(picture)
    height = len(px) // width
    return {
        (x // cell, y // cell): px[y * width + x]
        for y in range(0, height, cell)
        for x in range(0, width, cell)
    }


def test_running_and_explicit_positions():
    # Five running blocks in a 2 x 2 grid: the fifth wraps to (0, 0).
    colours = [(60, 90, 200), (100, 100, 100), (150, 30, 140), (200, 200, 60), (235, 128, 128)]
    w = BitWriter()
    for c in colours:
        w.flag(VQ1).vq_entry(0, c)
    cells = cell_colours(decode_frame(w.flag(FRAME_END).frame(MODE_444), 16, 16), 16, 8)
    rgb = [yuv_to_rgb(*c) for c in colours]
    assert cells == {(0, 0): rgb[4], (1, 0): rgb[1], (0, 1): rgb[2], (1, 1): rgb[3]}

    # After (255, 255) the next running block is at (0, 0); after (0, 1), (1, 1).
    a, b, c = (81, 90, 240), (145, 54, 34), (41, 240, 110)
    w = BitWriter()
    w.flag(VQ1_AT, 255, 255).vq_entry(0, a).flag(VQ1).vq_entry(1, b)
    w.flag(VQ1_AT, 0, 1).vq_entry(2, c).flag(VQ1).vq_entry(1)
    cells = cell_colours(decode_frame(w.flag(FRAME_END).frame(MODE_444), 16, 16), 16, 8)
    assert cells == {
        (0, 0): yuv_to_rgb(*b), (1, 0): (0, 0, 0), (0, 1): yuv_to_rgb(*c), (1, 1): yuv_to_rgb(*b)
    }


def dc_block(w: BitWriter, size_code: str, value_bits: str = "") -> BitWriter:
    """A block whose DC is coded with the given code and value bits and
    whose AC part is empty (end of block)."""
    for bits in (size_code, value_bits):
        if bits:
            w.put(int(bits, 2), len(bits))
    return w


LUMA_EOB, CHROMA_EOB = ("1010", "00")


def plain_444_block(w: BitWriter, luma_dc=("00", "")) -> BitWriter:
    dc_block(w, *luma_dc).put(0b1010, 4)  # luma
    w.put(0, 2).put(0, 2)  # Cb: DC 0, EOB
    w.put(0, 2).put(0, 2)  # Cr
    return w


def test_dc_prediction_carries_over_vq_blocks_and_positions():
    # DCT (+8 luma DC), VQ1, DCT_AT with a zero difference: the third block
    # still has a luma DC of 8, so it matches the first.
    w = BitWriter().flag(DCT)
    plain_444_block(w, ("101", "1000"))
    w.flag(VQ1).vq_entry(0)
    w.flag(DCT_AT, 3, 0)
    plain_444_block(w)
    picture = decode_frame(w.flag(FRAME_END).frame(MODE_444), 32, 8)
    cells = cell_colours(picture, 32, 8)
    assert cells[(0, 0)] == cells[(3, 0)] != yuv_to_rgb(128, 128, 128)
    assert cells[(1, 0)] == yuv_to_rgb(0, 128, 128)


def test_low_quantisers_differ_from_normal_ones():
    def one_block(flag):
        w = BitWriter().flag(flag, *( (0, 0) if flag >= DCT_AT else ()))
        plain_444_block(w, ("101", "1000"))
        return decode_frame(w.flag(FRAME_END).frame(MODE_444), 8, 8)

    # DC 8: normal luma step 2 in 444 -> sample 130; low step 20 -> 148.
    assert one_block(DCT) == one_block(DCT_AT)
    assert one_block(DCT_LOW) == one_block(DCT_LOW_AT)
    assert set(pixels(one_block(DCT))) == {yuv_to_rgb(130, 128, 128)}
    assert set(pixels(one_block(DCT_LOW))) == {yuv_to_rgb(148, 128, 128)}


def test_truncated_frame_decodes_missing_bits_as_zeros():
    # A DCT macroblock cut short: the rest reads as zero bits, which decode
    # as further coefficients, and then as DCT blocks up to the limit.
    frame = H("000001A64551140B00004800")
    cut = frame[:9] + bytes(3)
    with pytest.raises(ValueError, match="^exceeded block limit"):
        decode_frame(cut, 16, 16)


def test_vq_in_422_paints_2x2_squares():
    w = BitWriter().flag(VQ2).vq_entry(0, (235, 128, 128)).vq_entry(1, (16, 128, 128))
    w.put(int("10" * 32, 2), 64)  # indices alternate per VQ pixel
    picture = pixels(decode_frame(w.flag(FRAME_END).frame(MODE_422), 16, 16))
    white, black = (255, 255, 255), (0, 0, 0)
    for i, p in enumerate(picture):
        x, y = i % 16, i // 16
        vq_pixel = 8 * (y // 2) + x // 2
        assert p == (black if vq_pixel % 2 == 0 else white), (x, y)


def test_vq_cache_is_carried_within_a_call_not_across_calls():
    colour = (90, 200, 60)
    first = BitWriter().flag(VQ1).vq_entry(3, colour).flag(VQ1).vq_entry(3).flag(FRAME_END)
    cells = cell_colours(decode_frame(first.frame(MODE_444), 16, 8), 16, 8)
    assert cells == {(0, 0): yuv_to_rgb(*colour), (1, 0): yuv_to_rgb(*colour)}
    second = BitWriter().flag(VQ1).vq_entry(3).flag(FRAME_END)
    assert set(pixels(decode_frame(second.frame(MODE_444), 8, 8))) == {yuv_to_rgb(0xC0, 0x80, 0x00)}


@pytest.mark.parametrize("mode, cell", [(MODE_444, 8), (MODE_422, 16)])
@pytest.mark.parametrize("width, height", [(5, 3), (13, 21), (1, 1)])
def test_partial_cells_drop_what_lies_outside(mode, cell, width, height):
    # Each cell is painted with its own colour; with the pixels beyond the
    # width dropped, every pixel shows the colour of the cell it lies in.
    cols, rows = -(-width // cell), -(-height // cell)
    palette = [(16 + 40 * i, 128, 128) for i in range(6)]
    w = BitWriter()
    for i in range(cols * rows):
        w.flag(VQ1).vq_entry(0, palette[i % 6])
    picture = pixels(decode_frame(w.flag(FRAME_END).frame(mode), width, height))
    for i, p in enumerate(picture):
        x, y = i % width, i // width
        assert p == yuv_to_rgb(*palette[((y // cell) * cols + x // cell) % 6]), (x, y)


def test_explicit_block_outside_the_grid_paints_nothing():
    w = BitWriter().flag(VQ1_AT, 7, 0).vq_entry(0, (235, 128, 128)).flag(FRAME_END)
    assert decode_frame(w.frame(MODE_444), 20, 20) == bytes(20 * 20 * 3)
