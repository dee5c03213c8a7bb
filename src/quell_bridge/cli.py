"""Command line: decode a frame to a picture, or encode a picture as a frame.

    quell-bridge decode FRAME [FRAME ...] [WIDTH HEIGHT] [--onto PICTURE] -o PICTURE
    quell-bridge encode PICTURE -o FRAME [--mode 422|444] [--low] [--previous PICTURE]

A frame named like the examples, ``<name>-<width>x<height>.<mode>.frame``,
needs no size. Several frames are applied in order onto one screen (see
:class:`quell_bridge.Screen`), black at the start or the ``--onto`` picture:
each frame repaints the cells it names, and the others keep what they had. ``-`` as FRAME, PICTURE or output means standard input or
output. Pictures are read and written with Pillow (the ``tools`` extra); the
output format follows the file's suffix, PNG when it has none or goes to
standard output. Any failure prints one line on standard error and exits
with status 2.
"""

from __future__ import annotations

import argparse
import contextlib
import io
import re
import sys
from pathlib import Path
from typing import TYPE_CHECKING, BinaryIO, NoReturn, Sequence

from . import Screen, __version__, decode_frame, decoder_version

if TYPE_CHECKING:
    from PIL import Image as PILImage

    from .encoder import Mode, _Picture

PROG = "quell-bridge"
STDIO = "-"
# <name>-<width>x<height>.<mode>.frame, as the bundled examples are named.
FRAME_NAME = re.compile(r"-(\d+)x(\d+)\.(?:422|444)\.frame$")


class UsageError(Exception):
    """A failure to report in one line, with exit status 2."""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise UsageError(message)


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(prog=PROG, description="Decode or encode the compressed video frames of a remote console.")
    parser.add_argument("--version", action="version",
                        version=f"{PROG} {__version__} ({decoder_version()})")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND", parser_class=_Parser)

    dec = commands.add_parser("decode", help="decode frames into a picture",
                              usage="%(prog)s FRAME [FRAME ...] [WIDTH HEIGHT] [--onto PICTURE] -o PICTURE")
    dec.add_argument("inputs", nargs="+", metavar="FRAME [FRAME ...] [WIDTH HEIGHT]",
                     help="the compressed frames (- for standard input), applied in order onto one screen, "
                          "then the picture size in pixels, read from the first frame's name "
                          "<name>-<W>x<H>.<mode>.frame when left out")
    dec.add_argument("--onto", metavar="PICTURE",
                     help="the picture the frames are applied onto (default: black)")
    dec.add_argument("-o", "--output", required=True, metavar="PICTURE",
                     help="picture to write (format from the suffix, PNG if none; - for standard output)")

    enc = commands.add_parser("encode", help="encode a picture as a frame")
    enc.add_argument("picture", metavar="PICTURE", help="the picture to encode (- for standard input)")
    enc.add_argument("-o", "--output", required=True, metavar="FRAME",
                     help="frame to write (- for standard output; the size then goes to standard error)")
    enc.add_argument("--mode", type=int, choices=(422, 444), default=422,
                     help="422: 16x16 cells with half-resolution colour (default); 444: 8x8 cells")
    enc.add_argument("--low", action="store_true", help="use the coarser quantisers")
    enc.add_argument("--previous", metavar="PICTURE",
                     help="code only the cells that differ from this picture")
    return parser


def _read(name: str) -> bytes:
    if name == STDIO:
        return sys.stdin.buffer.read()
    try:
        return Path(name).read_bytes()
    except OSError as e:
        raise UsageError(f"cannot read {name}: {e.strerror or e}") from None


def _write(name: str, data: bytes) -> None:
    if name == STDIO:
        sys.stdout.buffer.write(data)
        sys.stdout.buffer.flush()
        return
    try:
        Path(name).write_bytes(data)
    except OSError as e:
        raise UsageError(f"cannot write {name}: {e.strerror or e}") from None


_INT = re.compile(r"-?\d+")


def _frames_and_size(inputs: list[str]) -> tuple[list[str], tuple[int, int]]:
    """The frame names and the picture size: the last two inputs when they
    are whole numbers, else the size that the first frame's name carries."""
    frames, size = inputs, None
    if len(inputs) >= 3 and _INT.fullmatch(inputs[-1]) and _INT.fullmatch(inputs[-2]):
        frames, size = inputs[:-2], (int(inputs[-2]), int(inputs[-1]))
    elif len(inputs) >= 2 and _INT.fullmatch(inputs[-1]):
        if len(inputs) >= 3 and inputs[-2] != STDIO and not Path(inputs[-2]).exists():
            raise UsageError(f"argument WIDTH HEIGHT: invalid int value: '{inputs[-2]}'")
        raise UsageError("give both WIDTH and HEIGHT, or neither")
    if size is None:
        match = FRAME_NAME.search(frames[0])
        if match is None:
            raise UsageError(f"the picture size is needed: give WIDTH and HEIGHT, or name the frame "
                             f"<name>-<width>x<height>.<mode>.frame (not {frames[0]})")
        size = (int(match.group(1)), int(match.group(2)))
    width, height = size
    if width < 0 or height < 0:
        raise UsageError(f"the picture size must not be negative: {width} x {height}")
    for name in frames[1:]:
        match = FRAME_NAME.search(name)
        if match is not None and (int(match.group(1)), int(match.group(2))) != size:
            raise UsageError(f"{name} is named for a {match.group(1)} x {match.group(2)} picture, "
                             f"not {width} x {height}")
    if frames.count(STDIO) > 1:
        raise UsageError("only one frame can be standard input")
    return frames, size


def _decode(frame: bytes, width: int, height: int) -> bytes:
    # The decoder raises ValueError for a broken frame, OverflowError for a
    # size out of range, MemoryError (with no message), and PanicException
    # (which derives from BaseException) for a picture beyond the address range.
    try:
        return decode_frame(frame, width, height)
    except MemoryError:
        raise UsageError(f"cannot decode: not enough memory for a {width} x {height} picture "
                         f"({_bytes(width * height * 3)})") from None
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as e:
        raise UsageError(f"cannot decode: {str(e) or type(e).__name__}") from None


def _apply(frames: list[str], width: int, height: int, onto: str | None) -> bytes:
    """The frames applied in order onto a screen that starts black or as
    the picture `onto`; a cell that no frame paints keeps that picture's."""
    import numpy as np

    try:
        screen = Screen(width, height)
    except MemoryError:
        raise UsageError(f"cannot decode: not enough memory for a {width} x {height} picture "
                         f"({_bytes(width * height * 3)})") from None
    start = None
    if onto is not None:
        start = _load_picture(onto)
        if start.shape != (height, width, 3):
            raise UsageError(f"{onto} is {start.shape[1]} x {start.shape[0]}, not {width} x {height}")
    painted = np.zeros((height, width), dtype=bool)
    for name in frames:
        try:
            rectangles = screen.apply(_read(name))
        except (KeyboardInterrupt, SystemExit):
            raise
        except BaseException as e:
            raise UsageError(f"cannot decode {name}: {str(e) or type(e).__name__}") from None
        for x, y, w, h in rectangles:
            painted[y:y + h, x:x + w] = True
    if start is None:
        return bytes(screen)
    picture = start.copy()
    picture[painted] = np.asarray(screen)[painted]
    return picture.tobytes()


def _bytes(n: int) -> str:
    size = float(n)
    for unit in ("bytes", "KiB", "MiB", "GiB"):
        if size < 1024:
            return f"{n} bytes" if unit == "bytes" else f"{size:.1f} {unit}"
        size /= 1024
    return f"{size:.1f} TiB"


def _cmd_decode(args: argparse.Namespace) -> None:
    from PIL import Image

    frames, (width, height) = _frames_and_size(args.inputs)
    if args.onto is None and len(frames) == 1:
        rgb = _decode(_read(frames[0]), width, height)
    else:
        rgb = _apply(frames, width, height, args.onto)
    if width == 0 or height == 0:
        raise UsageError(f"the frame decodes to an empty picture ({width} x {height}), which cannot be saved")
    image = Image.frombytes("RGB", (width, height), rgb)
    if args.output == STDIO:
        buffer = io.BytesIO()
        image.save(buffer, format="PNG")
        _write(STDIO, buffer.getvalue())
        return
    out = Path(args.output)
    existed = out.exists()
    try:
        out.parent.mkdir(parents=True, exist_ok=True)
        image.save(out, format=None if out.suffix else "PNG")
    except (OSError, ValueError) as e:
        if not existed:  # a half-written picture is no use
            with contextlib.suppress(OSError):
                out.unlink()
        raise UsageError(f"cannot write {out}: {e}") from None


def _note(message: str) -> None:
    print(f"{PROG}: note: {message}", file=sys.stderr)


def _to_rgb(image: PILImage.Image, name: str) -> _Picture:
    """The picture as (height, width, 3) uint8 RGB, saying what the conversion loses.

    Samples of more than 8 bits are rounded to 8 bits; an alpha channel is
    composited over black, the colour of the cells a frame does not paint.
    """
    import numpy as np
    from PIL import Image

    mode = image.mode
    if mode.startswith("I;16") or mode == "I":
        grey = np.asarray(image, dtype=np.int64)
        if grey.size and (grey.min() < 0 or grey.max() > 65535):
            raise UsageError(f"cannot read {name}: 32-bit samples are not supported")
        _note(f"{name}: 16-bit samples rounded to 8 bits")
        grey8 = ((grey * 255 + 32767) // 65535).astype(np.uint8)
        return np.repeat(grey8[:, :, None], 3, axis=2)
    if mode == "F":
        raise UsageError(f"cannot read {name}: floating-point samples are not supported")
    if "A" in mode or "a" in mode or (mode == "P" and "transparency" in image.info) or \
            (mode in ("L", "RGB") and "transparency" in image.info):
        rgba = image.convert("RGBA")
        alpha = np.asarray(rgba)[:, :, 3]
        if (alpha < 255).any():
            _note(f"{name}: alpha channel dropped; {np.count_nonzero(alpha < 255)} pixels that are not "
                  "opaque are composited over black")
        black = Image.new("RGBA", rgba.size, (0, 0, 0, 255))
        return np.asarray(Image.alpha_composite(black, rgba).convert("RGB"))
    return np.asarray(image.convert("RGB"))


def _load_picture(name: str) -> _Picture:
    from PIL import Image

    source: str | BinaryIO = io.BytesIO(_read(name)) if name == STDIO else name
    try:
        with Image.open(source) as image:
            image.load()
            return _to_rgb(image, name)
    except FileNotFoundError:
        raise UsageError(f"cannot read {name}: no such file") from None
    except (OSError, ValueError, Image.DecompressionBombError) as e:
        raise UsageError(f"cannot read {name} as a picture: {e}") from None


def _cmd_encode(args: argparse.Namespace) -> None:
    from .encoder import encode_frame

    if args.picture == STDIO and args.previous == STDIO:
        raise UsageError("only one of PICTURE and --previous can be standard input")
    picture = _load_picture(args.picture)
    previous = _load_picture(args.previous) if args.previous is not None else None
    if previous is not None and previous.shape != picture.shape:
        raise UsageError(f"{args.previous} is {previous.shape[1]} x {previous.shape[0]}, "
                         f"but {args.picture} is {picture.shape[1]} x {picture.shape[0]}")
    try:
        mode: Mode = 444 if args.mode == 444 else 422
        frame = encode_frame(picture, mode=mode, low=args.low, previous=previous)
    except ValueError as e:
        raise UsageError(f"cannot encode {args.picture}: {e}") from None
    _write(args.output, frame)
    print(picture.shape[1], picture.shape[0], file=sys.stderr if args.output == STDIO else sys.stdout)


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line with `argv` (default: ``sys.argv[1:]``); returns the exit status."""
    parser = _parser()
    try:
        try:
            args = parser.parse_args(argv)
        except SystemExit as e:  # --help, --version
            return e.code if isinstance(e.code, int) else 0
        if args.command == "decode":
            _cmd_decode(args)
        else:
            _cmd_encode(args)
    except UsageError as e:
        print(f"{PROG}: error: {e}", file=sys.stderr)
        return 2
    except ImportError as e:
        print(f"{PROG}: error: {e.name or e} is needed (install quell_bridge[tools])", file=sys.stderr)
        return 2
    return 0
