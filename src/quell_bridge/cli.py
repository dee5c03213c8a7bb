"""Command line: decode a frame to a picture, or encode a picture as a frame.

    quell-bridge decode FRAME [FRAME ...] [WIDTH HEIGHT] [--onto PICTURE] -o PICTURE
    quell-bridge encode PICTURE -o FRAME [--mode 422|444] [--low] [--previous PICTURE]
    quell-bridge info FRAME [WIDTH HEIGHT]
    quell-bridge info REC
    quell-bridge pack FRAME [FRAME ...] -o REC [--fps N | --times FILE] [--size WIDTHxHEIGHT]
    quell-bridge at REC TIME -o PICTURE
    quell-bridge export REC VIDEO [--speed X] [--idle-limit S] [--start T] [--end T] [--size WxH] [--force]
    quell-bridge view REC [--port N] [--open]
    quell-bridge check REC [--fix]

A frame named like the examples, ``<name>-<width>x<height>.<mode>.frame``,
needs no size. Several frames are applied in order onto one screen (see
:class:`quell_bridge.Screen`), black at the start or the ``--onto`` picture:
each frame repaints the cells it names, and the others keep what they had. ``-`` as FRAME, PICTURE or output means standard input or
output. Pictures are read and written with Pillow (the ``tools`` extra); the
output format follows the file's suffix, PNG when it has none or goes to
standard output. Every output file is written whole or not at all (see
:func:`write_output`). Any failure prints one line on standard error and
exits with status 2; ``info`` exits with status 1 when the frame would fail
to decode, ``check`` when the recording is damaged.

Recordings (see :mod:`quell_bridge.recording`) are packed from frame files,
described (``info`` tells them from frames by their magic), read at a
moment, exported as video (the ``video`` extra) or as the player in one
HTML page, played in the browser while they are written (``view``, the
``view`` extra) and checked.
"""

from __future__ import annotations

import argparse
import contextlib
import io
import os
import re
import stat
import sys
import tempfile
from pathlib import Path
from typing import TYPE_CHECKING, Any, BinaryIO, Callable, NoReturn, Sequence

from . import FrameInfo, Screen, __version__, decode_frame, decoder_version, inspect

if TYPE_CHECKING:
    import numpy as np
    from PIL import Image as PILImage

    from .recording import Recording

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

    info = commands.add_parser("info", help="tell what a frame or a recording holds, without decoding it to a "
                                            "picture", usage="%(prog)s FRAME [WIDTH HEIGHT] | REC")
    info.add_argument("inputs", nargs="+", metavar="FRAME [WIDTH HEIGHT]",
                      help="the compressed frame (- for standard input), then the picture size in pixels, "
                           "read from the frame's name <name>-<W>x<H>.<mode>.frame when left out")
    _add_recording_commands(commands)
    return parser


def _read(name: str) -> bytes:
    if name == STDIO:
        return sys.stdin.buffer.read()
    try:
        return Path(name).read_bytes()
    except FileNotFoundError:
        raise UsageError(f"cannot read {name}: no such file") from None
    except OSError as e:
        raise UsageError(f"cannot read {name}: {e.strerror or e}") from None


def write_output(name: str, write: Callable[[BinaryIO], object]) -> None:
    """Writes one output of the command line: `write` writes it to the binary
    file it is given. Every output goes through here.

    ``-`` is standard output, written only once the whole output is made. A
    file is written to a temporary file in its folder, which is then renamed
    over it: an existing file is never damaged, and a write that fails (a
    full disk, an encoder's error) leaves nothing behind. The folder must
    exist, as for ``cp``. A name that is not a regular file (``/dev/null``,
    a pipe) is written to in place, and a symbolic link is followed.
    """
    if name == STDIO:
        check_output(name)
        buffer = io.BytesIO()
        write(buffer)
        _write_stdout(buffer.getvalue())
        return
    path, old = check_output(name)
    if old is not None and not stat.S_ISREG(old.st_mode):
        try:
            with open(path, "wb") as out:
                write(out)
        except OSError as e:
            raise UsageError(f"cannot write {name}: {e.strerror or e}") from None
        return
    folder = path.parent
    try:
        fd, temporary = tempfile.mkstemp(dir=folder, prefix=f".{path.name}.", suffix=".part")
    except OSError as e:
        raise UsageError(f"cannot write {name}: {e.strerror or e}") from None
    try:
        with os.fdopen(fd, "wb") as out:
            write(out)
            out.flush()
            os.fsync(out.fileno())
        # The permissions a new file would have, or the owner and permissions
        # of the file replaced (the owner where this process may give it).
        if old is None:
            os.chmod(temporary, 0o666 & ~_umask())
        else:
            with contextlib.suppress(OSError):
                os.chown(temporary, old.st_uid, old.st_gid)
            os.chmod(temporary, stat.S_IMODE(old.st_mode))
        os.replace(temporary, path)
    except BaseException as e:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        if isinstance(e, OSError):
            raise UsageError(f"cannot write {name}: {e.strerror or e}") from None
        raise


def check_output(name: str) -> tuple[Path, os.stat_result | None]:
    """Refuses an output that cannot be written, before any work is done for
    it: standard output closed, a folder that does not exist, a directory.
    Returns the file to write (a symbolic link followed) and its status, None
    when it does not exist yet."""
    if name == STDIO:
        if sys.stdout is None:
            raise UsageError("cannot write to standard output: it is closed")
        return Path(name), None
    path = Path(name)
    if path.is_symlink():
        path = Path(os.path.realpath(path))
    try:
        status: os.stat_result | None = path.stat()
    except FileNotFoundError:
        status = None
    except OSError as e:
        raise UsageError(f"cannot write {name}: {e.strerror or e}") from None
    if status is not None and stat.S_ISDIR(status.st_mode):
        raise UsageError(f"cannot write {name}: it is a directory")
    if status is None and not path.parent.is_dir():
        problem = "not a directory" if path.parent.exists() else "no such directory"
        raise UsageError(f"cannot write {name}: {problem}: {path.parent}")
    return path, status


def _umask() -> int:
    mask = os.umask(0o22)
    os.umask(mask)
    return mask


def _write_stdout(data: bytes) -> None:
    stdout = sys.stdout
    if stdout is None:
        raise UsageError("cannot write to standard output: it is closed")
    try:
        stdout.buffer.write(data)
        stdout.buffer.flush()
    except (OSError, ValueError) as e:
        # What is left unflushed would fail again at exit, with a traceback.
        with contextlib.suppress(OSError, ValueError):
            os.dup2(os.open(os.devnull, os.O_WRONLY), stdout.fileno())
        raise UsageError(f"cannot write to standard output: {getattr(e, 'strerror', None) or e}") from None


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


def _decode_failure(e: BaseException, frame: bytes, width: int, height: int) -> str:
    """What a decoder's exception says, with what the frame shows of a
    wrong picture size when it is a broken frame's ValueError."""
    message = str(e) or type(e).__name__
    if isinstance(e, ValueError):
        hint = _size_hint(inspect(frame, width, height))
        if hint is not None:
            message += f" ({hint})"
    return message


def _size_hint(info: FrameInfo) -> str | None:
    """What the frame shows of being made for a picture of another size:
    blocks placed outside the grid, or painted past its last cell."""
    def blocks(n: int) -> str:
        return f"{n} block{'' if n == 1 else 's'}"

    found = []
    if info.outside:
        found.append(f"{blocks(info.outside)} placed outside the grid of {info.columns} x {info.rows} cells")
    if info.past_end:
        found.append(f"{blocks(info.past_end)} painted past the grid's last cell")
    if not found:
        return None
    return f"{' and '.join(found)}: is the frame for a picture of another size than {info.width} x {info.height}?"


def _warn_of_size(name: str, frame: bytes, width: int, height: int) -> None:
    hint = _size_hint(inspect(frame, width, height))
    if hint is not None:
        print(f"{PROG}: warning: {name}: {hint}", file=sys.stderr)


def _no_memory(width: int, height: int, error: MemoryError | None = None) -> UsageError:
    # The module's MemoryError for a picture that it cannot have says this
    # in the same words (host::raise_no_picture_memory); for any other, the
    # line says what was asked for.
    message = str(error or "") or (f"not enough memory for a {width} x {height} picture "
                                   f"({_bytes(width * height * 3)})")
    return UsageError(f"cannot decode: {message}")


def _decode(name: str, frame: bytes, width: int, height: int) -> bytes:
    # The decoder raises ValueError for a broken frame, OverflowError for a
    # size out of range, MemoryError for a picture that cannot be had, and
    # PanicException (which derives from BaseException) for a picture beyond
    # the address range.
    try:
        rgb = decode_frame(frame, width, height)
    except MemoryError as e:
        raise _no_memory(width, height, e) from None
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as e:
        raise UsageError(f"cannot decode: {_decode_failure(e, frame, width, height)}") from None
    _warn_of_size(name, frame, width, height)
    return rgb


def _apply(frames: list[str], width: int, height: int, onto: str | None) -> bytes:
    """The frames applied in order onto a screen that starts black or as
    the picture `onto`; a cell that no frame paints keeps that picture's."""
    try:
        screen = Screen(width, height)
    except MemoryError as e:
        raise _no_memory(width, height, e) from None
    if onto is not None:
        start = _load_picture(onto)
        if start.shape != (height, width, 3):
            raise UsageError(f"{onto} is {start.shape[1]} x {start.shape[0]}, not {width} x {height}")
        screen.load(start)
    for name in frames:
        frame = _read(name)
        try:
            screen.apply(frame)
        except (KeyboardInterrupt, SystemExit):
            raise
        except BaseException as e:
            raise UsageError(f"cannot decode {name}: {_decode_failure(e, frame, width, height)}") from None
        _warn_of_size(name, frame, width, height)
    return bytes(screen)


def _bytes(n: int) -> str:
    size = float(n)
    for unit in ("bytes", "KiB", "MiB", "GiB"):
        if size < 1024:
            return f"{n} bytes" if unit == "bytes" else f"{size:.1f} {unit}"
        size /= 1024
    return f"{size:.1f} TiB"


# The widest and tallest picture that Pillow holds (it keeps the length of a
# row of 4-byte pixels, padded, in a C int), and the smaller sides of
# formats that cannot hold that much.
_PILLOW_SIDES = ((2**31 - 1 - 64) // 4, 2**31 - 1)
_FORMAT_SIDES = {"JPEG": 65500, "WEBP": 16383, "GIF": 65535, "ICO": 256, "TGA": 65535, "PCX": 65535,
                 "SGI": 65535, "BMP": 2**31 - 1, "DIB": 2**31 - 1, "TIFF": 2**32 - 1}
# Formats whose files count their length in 32 bits: the largest picture
# data they hold, rows padded as they write them.
_FORMAT_BYTES = {"BMP": 2**32 - 1 - 54, "DIB": 2**32 - 1 - 54, "TIFF": 2**32 - 1 - 1024}


def _output_format(name: str, width: int, height: int) -> str:
    """The Pillow format of the picture to write (from the suffix; PNG when
    there is none and for standard output), once it is sure that the output
    can be written and that the format holds a width x height picture."""
    from PIL import Image

    check_output(name)
    Image.init()
    suffix = "" if name == STDIO else Path(name).suffix.lower()
    fmt = Image.registered_extensions().get(suffix) if suffix else "PNG"
    if fmt is None or fmt not in Image.SAVE:
        raise UsageError(f"cannot write {name}: unknown file extension: {suffix}")
    if width == 0 or height == 0:
        raise UsageError(f"the frame decodes to an empty picture ({width} x {height}), which cannot be saved")
    side = min(_FORMAT_SIDES.get(fmt, _PILLOW_SIDES[1]), _PILLOW_SIDES[1])
    max_width, max_height = min(side, _PILLOW_SIDES[0]), side
    if width > max_width or height > max_height:
        raise UsageError(f"cannot write {name}: a {fmt} picture is at most {max_width} x {max_height} pixels, "
                         f"not {width} x {height}")
    limit = _FORMAT_BYTES.get(fmt)
    if limit is not None and (width * 3 + 3) // 4 * 4 * height > limit:
        raise UsageError(f"cannot write {name}: a {fmt} file holds at most {_bytes(limit)} of pixels, "
                         f"not {_bytes((width * 3 + 3) // 4 * 4 * height)}")
    return fmt


def _save_picture(name: str, image: PILImage.Image, fmt: str) -> None:
    def save(out: BinaryIO) -> None:
        try:
            image.save(out, format=fmt)
        except OSError as e:
            if e.errno is not None:  # the file's, which write_output reports
                raise
            raise UsageError(f"cannot write {name}: {e}") from None
        except (KeyboardInterrupt, SystemExit, UsageError):
            raise
        except Exception as e:  # the format's encoder refusing the picture
            raise UsageError(f"cannot write {name}: {e}") from None

    write_output(name, save)


def _cmd_decode(args: argparse.Namespace) -> None:
    from PIL import Image

    frames, (width, height) = _frames_and_size(args.inputs)
    fmt = _output_format(args.output, width, height)
    if args.onto is None and len(frames) == 1:
        rgb = _decode(frames[0], _read(frames[0]), width, height)
    else:
        rgb = _apply(frames, width, height, args.onto)
    try:
        image = Image.frombytes("RGB", (width, height), rgb)
    except MemoryError:
        raise _no_memory(width, height) from None
    except (OverflowError, ValueError) as e:
        raise UsageError(f"cannot write {args.output}: {e}") from None
    del rgb
    _save_picture(args.output, image, fmt)


def _cmd_info(args: argparse.Namespace) -> int:
    """Prints what a frame holds; the exit status is 1 when it would fail to
    decode. A recording, told by its magic, is described instead."""
    if len(args.inputs) == 1 and args.inputs[0] != STDIO and _is_recording(args.inputs[0]):
        return _info_recording(args.inputs[0])
    frames, (width, height) = _frames_and_size(args.inputs)
    if len(frames) != 1:
        raise UsageError("info takes one frame")
    return _frame_info(frames[0], _read(frames[0]), width, height)


def _frame_info(name: str, frame: bytes, width: int, height: int) -> int:
    info = inspect(frame, width, height)
    lines = [f"{name}: {len(frame)} bytes, for a {width} x {height} picture"]
    if info.mode is not None:
        cells = info.columns * info.rows
        lines.append(f"mode {info.mode}: {info.cell} x {info.cell} cells, a grid of {info.columns} x {info.rows}")
        kinds = ", ".join(f"{kind} {n}" for kind, n in info.blocks.items())
        lines.append(f"blocks: {info.block_count}" + (f" ({kinds})" if kinds else ""))
        share = f" ({100 * info.cells_painted / cells:.1f}%)" if cells else ""
        lines.append(f"cells painted: {info.cells_painted} of {cells}{share}")
    if info.ended:
        lines.append("ends with FRAME_END")
    if info.error is not None:
        lines.append(f"fails: {info.error}")
    hint = _size_hint(info)
    if hint is not None:
        lines.append(f"warning: {hint}")
    _write_stdout("".join(f"{line}\n" for line in lines).encode())
    return 0 if info.error is None else 1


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
        return np.repeat(_round_16(grey)[:, :, None], 3, axis=2)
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


def _round_16(samples: np.ndarray) -> np.ndarray:
    """16-bit samples rounded to the nearest of 8 bits."""
    import numpy as np

    return ((samples.astype(np.int64) * 255 + 32767) // 65535).astype(np.uint8)


def _open_16(data: bytes, name: str) -> PILImage.Image | None:
    """A picture of 16-bit colour samples (RGB or RGBA), rounded to 8 bits.

    Pillow holds colour pictures in 8-bit samples and keeps the high byte of
    each 16-bit one. Decoding the file a second time with the byte order of
    its samples swapped gives the low bytes, so the samples can be rounded,
    as grey ones are. None when the picture is not of that kind.
    """
    import numpy as np
    from PIL import Image

    with Image.open(io.BytesIO(data)) as image:
        tiles = list(image.tile)
        if image.mode not in ("RGB", "RGBA") or not tiles or \
                not all(isinstance(t[3], str) and t[3].endswith(";16B") for t in tiles):
            return None
        image.load()
        high = np.asarray(image)
        mode = image.mode
    try:
        with Image.open(io.BytesIO(data)) as image:
            image.tile = [_low_bytes(t) for t in image.tile]
            image.load()
            low = np.asarray(image)
    except (OSError, ValueError):  # no reader for the swapped order (grey with alpha)
        _note(f"{name}: 16-bit samples cut to their high 8 bits")
        return Image.fromarray(high, mode)
    _note(f"{name}: 16-bit samples rounded to 8 bits")
    return Image.fromarray(_round_16(high.astype(np.int64) << 8 | low), mode)


def _low_bytes(tile: Any) -> Any:
    """A tile of 16-bit samples (";16B") read as little-endian: the low bytes."""
    rawmode = tile[3][:-1] + "L"
    return tile._replace(args=rawmode) if hasattr(tile, "_replace") else (*tile[:3], rawmode)


def _load_picture(name: str) -> _Picture:
    from PIL import Image

    data = _read(name)
    try:
        deep = _open_16(data, name)
        if deep is not None:
            return _to_rgb(deep, name)
        with Image.open(io.BytesIO(data)) as image:
            image.load()
            return _to_rgb(image, name)
    except (OSError, ValueError, Image.DecompressionBombError) as e:
        raise UsageError(f"cannot read {name} as a picture: {e}") from None


def _cmd_encode(args: argparse.Namespace) -> None:
    from .encoder import encode_frame

    if args.picture == STDIO and args.previous == STDIO:
        raise UsageError("only one of PICTURE and --previous can be standard input")
    check_output(args.output)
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
    write_output(args.output, lambda out: out.write(frame))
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
        elif args.command == "info":
            return _cmd_info(args)
        elif args.command in _RECORDING_COMMANDS:
            return _RECORDING_COMMANDS[args.command](args)
        else:
            _cmd_encode(args)
    except UsageError as e:
        print(f"{PROG}: error: {e}", file=sys.stderr)
        return 2
    except ImportError as e:
        extra = {"av": "video", "aiohttp": "view"}.get(e.name or "", "tools")
        print(f"{PROG}: error: {e.name or e} is needed (install quell_bridge[{extra}])", file=sys.stderr)
        return 2
    return 0


# ---------------------------------------------------------------------------
# Recordings: pack, info, at, export, check

_SIZE = re.compile(r"(\d+)[xX](\d+)")
_TIME = re.compile(r"(?:(?:(\d+):)?(\d+):)?(\d+(?:\.\d*)?|\.\d+)")


def _add_recording_commands(commands: argparse._SubParsersAction[Any]) -> None:
    pack = commands.add_parser("pack", help="make a recording from frame files",
                               usage="%(prog)s FRAME [FRAME ...] -o REC [--fps N | --times FILE] [--size WxH]")
    pack.add_argument("frames", nargs="+", metavar="FRAME",
                      help="the frames in order; each one's size from its name <name>-<W>x<H>.<mode>.frame, "
                           "or --size")
    pack.add_argument("-o", "--output", required=True, metavar="REC", help="the recording to write")
    when = pack.add_mutually_exclusive_group()
    when.add_argument("--fps", type=float, default=None, metavar="N",
                      help="frames a second: frame i at i / N seconds (default 10)")
    when.add_argument("--times", metavar="FILE",
                      help="a text file of one time in seconds a line, one for each frame")
    pack.add_argument("--size", metavar="WxH", help="the picture size of frames whose name gives none")

    at = commands.add_parser("at", help="write the screen of a recording at a moment")
    at.add_argument("recording", metavar="REC", help="the recording")
    at.add_argument("time", metavar="TIME", help="seconds from the start, or [H:]MM:SS[.fff]")
    at.add_argument("-o", "--output", required=True, metavar="PICTURE",
                    help="picture to write (format from the suffix, PNG if none; - for standard output)")

    export = commands.add_parser("export", help="export a recording as video (MP4, WebM, MKV, GIF, APNG)")
    export.add_argument("recording", metavar="REC", help="the recording")
    export.add_argument("output", metavar="VIDEO",
                        help="the video to write: .mp4 (H.264), .webm (VP9), .mkv (lossless FFV1), .gif, .apng; "
                             "or .html, the player with the recording in one page")
    export.add_argument("--speed", type=float, default=1.0, metavar="X", help="playback speed (default 1)")
    export.add_argument("--idle-limit", type=float, default=None, metavar="S",
                        help="shorten every pause longer than S seconds to S")
    export.add_argument("--start", metavar="TIME", help="where to begin (default: the first frame)")
    export.add_argument("--end", metavar="TIME", help="where to end (default: the end)")
    export.add_argument("--size", metavar="WxH", help="the video's size (default: the largest picture)")
    export.add_argument("--force", action="store_true",
                        help="export a recording that is still being written (what it holds so far)")

    view = commands.add_parser("view", help="play a recording in the browser, following it while it is written")
    view.add_argument("recording", metavar="REC", help="the recording")
    view.add_argument("--port", type=int, default=0, metavar="N",
                      help="the port on 127.0.0.1 to listen on (default: a free one)")
    view.add_argument("--open", action="store_true", help="open the player in the web browser")

    check = commands.add_parser("check", help="verify a recording (exit status 1 when it is damaged)")
    check.add_argument("recording", metavar="REC", help="the recording")
    check.add_argument("--fix", action="store_true",
                       help="cut off a torn tail, and close a recording whose writer was killed")


def _parse_size(text: str) -> tuple[int, int]:
    match = _SIZE.fullmatch(text)
    if match is None:
        raise UsageError(f"a size is WIDTHxHEIGHT, such as 1024x768, not {text!r}")
    return int(match.group(1)), int(match.group(2))


def _parse_time(text: str) -> float:
    """Seconds, or [H:]MM:SS with a fraction of a second."""
    match = _TIME.fullmatch(text.strip())
    if match is None:
        raise UsageError(f"a time is seconds or [H:]MM:SS[.fff], not {text!r}")
    hours, minutes, seconds = match.groups()
    return int(hours or 0) * 3600 + int(minutes or 0) * 60 + float(seconds)


def _open_recording(name: str) -> Recording:
    from .recording import Recording

    try:
        return Recording(name)
    except FileNotFoundError:
        raise UsageError(f"cannot read {name}: no such file") from None
    except OSError as e:
        raise UsageError(f"cannot read {name}: {e.strerror or e}") from None
    except ValueError as e:
        raise UsageError(f"cannot read {name}: {e}") from None


def _cmd_pack(args: argparse.Namespace) -> int:
    from .recording import Recorder

    default_size = _parse_size(args.size) if args.size is not None else None
    sizes = []
    for name in args.frames:
        match = FRAME_NAME.search(name)
        if match is not None:
            sizes.append((int(match.group(1)), int(match.group(2))))
        elif default_size is not None:
            sizes.append(default_size)
        else:
            raise UsageError(f"the picture size of {name} is needed: name it <name>-<width>x<height>.<mode>.frame, "
                             "or give --size WIDTHxHEIGHT")
    if args.times is not None:
        lines = [line.strip() for line in _read(args.times).decode("utf-8", "replace").splitlines()]
        times = [_parse_time(line) for line in lines if line and not line.startswith("#")]
        if len(times) != len(args.frames):
            raise UsageError(f"{args.times} has {len(times)} times for {len(args.frames)} frames")
    else:
        fps = 10.0 if args.fps is None else args.fps
        if not fps > 0 or fps == float("inf"):
            raise UsageError(f"--fps must be a positive number, not {fps}")
        times = [i / fps for i in range(len(args.frames))]
    if args.output == STDIO:
        raise UsageError("a recording is written to a file, not to standard output")
    out, _ = check_output(args.output)
    temporary = out.with_name(f".{out.name}.{os.getpid()}.part")
    try:
        with Recorder(temporary, overwrite=True) as recorder:
            for name, (width, height), t in zip(args.frames, sizes, times):
                try:
                    recorder.append(_read(name), width, height, t=t)
                except ValueError as e:
                    raise UsageError(f"cannot add {name}: {e}") from None
        os.replace(temporary, out)
    except OSError as e:
        raise UsageError(f"cannot write {out}: {e.strerror or e}") from None
    finally:
        temporary.unlink(missing_ok=True)
    print(f"{out}: {len(args.frames)} frames, {times[-1] if times else 0:.3f} s")
    return 0


def _duration_text(seconds: float) -> str:
    minutes, s = divmod(seconds, 60)
    hours, m = divmod(int(minutes), 60)
    return f"{hours}:{m:02}:{s:06.3f}" if hours else f"{m}:{s:06.3f}"


def _is_recording(name: str) -> bool:
    from .recording import MAGIC

    return _read_head(name, len(MAGIC)) == MAGIC


def _info_recording(name: str) -> int:
    with _open_recording(name) as recording:
        damaged = recording.damaged
        size = Path(name).stat().st_size
        print(f"recording: {name}, {_bytes(size)}")
        started = recording.started.isoformat(timespec="seconds") if recording.started else "unknown (damaged)"
        print(f"started:   {started}")
        print(f"duration:  {_duration_text(recording.duration)} ({recording.duration:.3f} s)")
        print(f"frames:    {len(recording)}")
        state = "being written (a Recorder holds it)" if recording.locked else \
            "closed" if recording.complete else "not closed (its writer stopped; check --fix closes it)"
        print(f"state:     {state}")
        sizes = recording.sizes
        print(f"sizes:     {len(sizes)}")
        for t, w, h in sizes:
            print(f"  {_duration_text(t):>12}  {w} x {h}")
        markers = recording.markers
        print(f"markers:   {len(markers)}")
        for t, text in markers:
            print(f"  {_duration_text(t):>12}  {text}")
        print(f"damaged:   {'none' if not damaged else _damage_text(damaged)}")
        for start, end in damaged:
            print(f"  bytes {start} to {end} ({_bytes(end - start)})")
    return 0


def _damage_text(damaged: list[tuple[int, int]]) -> str:
    total = sum(end - start for start, end in damaged)
    return f"{len(damaged)} range{'s' if len(damaged) != 1 else ''}, {_bytes(total)}"


def _read_head(name: str, n: int) -> bytes:
    try:
        with open(name, "rb") as file:
            return file.read(n)
    except FileNotFoundError:
        raise UsageError(f"cannot read {name}: no such file") from None
    except OSError as e:
        raise UsageError(f"cannot read {name}: {e.strerror or e}") from None


def _cmd_at(args: argparse.Namespace) -> int:
    from PIL import Image

    t = _parse_time(args.time)
    check_output(args.output)
    with _open_recording(args.recording) as recording:
        screen = recording.screen_at(t)
    if screen.width == 0 or screen.height == 0:
        raise UsageError(f"{args.recording} has no picture at {args.time}")
    fmt = _output_format(args.output, screen.width, screen.height)
    _save_picture(args.output, Image.frombytes("RGB", (screen.width, screen.height), bytes(screen)), fmt)
    return 0


def _cmd_export(args: argparse.Namespace) -> int:
    start = _parse_time(args.start) if args.start is not None else None
    end = _parse_time(args.end) if args.end is not None else None
    size = _parse_size(args.size) if args.size is not None else None
    if args.output == STDIO:
        raise UsageError("a video is written to a file, not to standard output")
    check_output(args.output)
    with _open_recording(args.recording) as recording:
        try:
            frames = recording.export(args.output, speed=args.speed, idle_limit=args.idle_limit, start=start,
                                      end=end, size=size, progress=sys.stderr.isatty(), force=args.force)
        except BlockingIOError:
            raise UsageError(f"{args.recording} is still being written (a Recorder holds it): "
                             "export it once it is closed, or use --force for what it holds so far") from None
        except ValueError as e:
            raise UsageError(f"cannot export {args.recording}: {e}") from None
        except OSError as e:
            raise UsageError(f"cannot write {args.output}: {e.strerror or e}") from None
    if Path(args.output).suffix.lower() in (".html", ".htm"):
        print(f"{args.output}: the player with {frames} frames; open it in a browser")
    else:
        print(f"{args.output}: {frames} video frames")
    return 0


def _cmd_check(args: argparse.Namespace) -> int:
    from .recording import repair

    with _open_recording(args.recording) as recording:
        damaged = recording.verify()
        complete, locked, frames = recording.complete, recording.locked, len(recording)
    if locked:
        print(f"{args.recording}: being written by a Recorder; {frames} frames so far")
        if args.fix:
            raise UsageError(f"{args.recording} is being written by a Recorder: not changed")
    if args.fix and (damaged or not complete):
        try:
            done = repair(args.recording)
        except BlockingIOError:
            raise UsageError(f"{args.recording} is being written by a Recorder: not changed") from None
        except OSError as e:
            raise UsageError(f"cannot fix {args.recording}: {e.strerror or e}") from None
        if done.cut:
            print(f"{args.recording}: cut off a torn tail of {_bytes(done.cut)}")
        if done.closed:
            print(f"{args.recording}: closed, with the index of its {frames} frames")
        with _open_recording(args.recording) as recording:
            damaged, complete = recording.verify(), recording.complete
    if damaged:
        print(f"{args.recording}: damaged: {_damage_text(damaged)}")
        for start, end in damaged:
            print(f"  bytes {start} to {end} ({_bytes(end - start)})")
        return 1
    note = "" if complete or locked else " (not closed: its writer stopped; check --fix closes it)"
    print(f"{args.recording}: sound, {frames} frames{note}")
    return 0


def _cmd_view(args: argparse.Namespace) -> int:
    from .view import serve

    if not 0 <= args.port <= 65535:
        raise UsageError(f"a port is from 0 to 65535, not {args.port}")
    with _open_recording(args.recording):
        pass  # a recording, readable: the player takes it from here
    try:
        serve(args.recording, port=args.port, open_browser=args.open)
    except OSError as e:
        raise UsageError(f"cannot listen on 127.0.0.1:{args.port}: {e.strerror or e}") from None
    return 0


_RECORDING_COMMANDS = {"pack": _cmd_pack, "at": _cmd_at, "export": _cmd_export, "view": _cmd_view,
                       "check": _cmd_check}
