"""Command line: decode a frame to a picture, or encode a picture as a frame.

    quell-bridge decode FRAME WIDTH HEIGHT -o PICTURE
    quell-bridge encode PICTURE -o FRAME [--mode 422|444] [--low] [--previous PICTURE]

Pictures are read and written with Pillow (the ``tools`` extra); the output
format follows the file's suffix, PNG when it has none. Any failure prints
one line on standard error and exits with status 2.
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path
from typing import NoReturn, Sequence

from . import decode_frame

PROG = "quell-bridge"


class UsageError(Exception):
    """A failure to report in one line, with exit status 2."""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise UsageError(message)


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(prog=PROG, description="Decode or encode the compressed video frames of a remote console.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND", parser_class=_Parser)

    dec = commands.add_parser("decode", help="decode a frame into a picture")
    dec.add_argument("frame", type=Path, metavar="FRAME", help="the compressed frame")
    dec.add_argument("width", type=int, metavar="WIDTH", help="picture width in pixels")
    dec.add_argument("height", type=int, metavar="HEIGHT", help="picture height in pixels")
    dec.add_argument("-o", "--output", type=Path, required=True, metavar="PICTURE",
                     help="picture to write (format from the suffix, PNG if none)")

    enc = commands.add_parser("encode", help="encode a picture as a frame")
    enc.add_argument("picture", type=Path, metavar="PICTURE", help="the picture to encode")
    enc.add_argument("-o", "--output", type=Path, required=True, metavar="FRAME", help="frame to write")
    enc.add_argument("--mode", type=int, choices=(422, 444), default=422,
                     help="422: 16x16 cells with half-resolution colour (default); 444: 8x8 cells")
    enc.add_argument("--low", action="store_true", help="use the coarser quantisers")
    enc.add_argument("--previous", type=Path, metavar="PICTURE",
                     help="code only the cells that differ from this picture")
    return parser


def _read(path: Path) -> bytes:
    try:
        return path.read_bytes()
    except OSError as e:
        raise UsageError(f"cannot read {path}: {e.strerror or e}") from None


def _write(path: Path, data: bytes) -> None:
    try:
        path.write_bytes(data)
    except OSError as e:
        raise UsageError(f"cannot write {path}: {e.strerror or e}") from None


def _decode(frame: bytes, width: int, height: int) -> bytes:
    # The decoder raises ValueError for a broken frame, OverflowError for a
    # size out of range, MemoryError, and PanicException (which derives from
    # BaseException) for a picture beyond its size limit.
    try:
        return decode_frame(frame, width, height)
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as e:
        raise UsageError(f"cannot decode: {e or type(e).__name__}") from None


def _cmd_decode(args: argparse.Namespace) -> None:
    from PIL import Image

    if args.width < 0 or args.height < 0:
        raise UsageError(f"the picture size must not be negative: {args.width} x {args.height}")
    rgb = _decode(_read(args.frame), args.width, args.height)
    if args.width == 0 or args.height == 0:
        raise UsageError(f"the frame decodes to an empty picture ({args.width} x {args.height}), "
                         "which cannot be saved")
    out: Path = args.output
    try:
        out.parent.mkdir(parents=True, exist_ok=True)
        image = Image.frombytes("RGB", (args.width, args.height), rgb)
        image.save(out, format=None if out.suffix else "PNG")
    except (OSError, ValueError) as e:
        raise UsageError(f"cannot write {out}: {e}") from None


def _load_picture(path: Path):  # -> numpy array (height, width, 3) uint8
    import numpy as np
    from PIL import Image

    try:
        with Image.open(path) as image:
            return np.asarray(image.convert("RGB"))
    except FileNotFoundError:
        raise UsageError(f"cannot read {path}: no such file") from None
    except (OSError, ValueError, Image.DecompressionBombError) as e:
        raise UsageError(f"cannot read {path} as a picture: {e}") from None


def _cmd_encode(args: argparse.Namespace) -> None:
    from .encoder import encode_frame

    picture = _load_picture(args.picture)
    previous = _load_picture(args.previous) if args.previous is not None else None
    if previous is not None and previous.shape != picture.shape:
        raise UsageError(f"{args.previous} is {previous.shape[1]} x {previous.shape[0]}, "
                         f"but {args.picture} is {picture.shape[1]} x {picture.shape[0]}")
    try:
        frame = encode_frame(picture, mode=args.mode, low=args.low, previous=previous)
    except ValueError as e:
        raise UsageError(f"cannot encode {args.picture}: {e}") from None
    _write(args.output, frame)
    print(picture.shape[1], picture.shape[0])


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status."""
    parser = _parser()
    try:
        try:
            args = parser.parse_args(argv)
        except SystemExit as e:  # --help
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
