"""Command line: decode a frame to a picture, or encode a picture as a frame.

    quell-bridge decode FRAME [FRAME ...] [WIDTH HEIGHT] [--onto PICTURE] -o PICTURE
    quell-bridge encode PICTURE -o FRAME [--mode 422|444] [--low] [--previous PICTURE]
    quell-bridge info FRAME [WIDTH HEIGHT]

A frame named like the examples, ``<name>-<width>x<height>.<mode>.frame``,
needs no size. Several frames are applied in order onto one screen (see
:class:`quell_bridge.Screen`), black at the start or the ``--onto`` picture:
each frame repaints the cells it names, and the others keep what they had. ``-`` as FRAME, PICTURE or output means standard input or
output. Pictures are read and written with Pillow (the ``tools`` extra); the
output format follows the file's suffix, PNG when it has none or goes to
standard output. Every output file is written whole or not at all (see
:func:`write_output`). Any failure prints one line on standard error and
exits with status 2; ``info`` exits with status 1 when the frame would fail
to decode.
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

    info = commands.add_parser("info", help="tell what a frame holds, without decoding it to a picture",
                               usage="%(prog)s FRAME [WIDTH HEIGHT]")
    info.add_argument("inputs", nargs="+", metavar="FRAME [WIDTH HEIGHT]",
                      help="the compressed frame (- for standard input), then the picture size in pixels, "
                           "read from the frame's name <name>-<W>x<H>.<mode>.frame when left out")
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


def _no_memory(width: int, height: int) -> UsageError:
    return UsageError(f"cannot decode: not enough memory for a {width} x {height} picture "
                      f"({_bytes(width * height * 3)})")


def _decode(name: str, frame: bytes, width: int, height: int) -> bytes:
    # The decoder raises ValueError for a broken frame, OverflowError for a
    # size out of range, MemoryError (with no message), and PanicException
    # (which derives from BaseException) for a picture beyond the address range.
    try:
        rgb = decode_frame(frame, width, height)
    except MemoryError:
        raise _no_memory(width, height) from None
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as e:
        raise UsageError(f"cannot decode: {_decode_failure(e, frame, width, height)}") from None
    _warn_of_size(name, frame, width, height)
    return rgb


def _apply(frames: list[str], width: int, height: int, onto: str | None) -> bytes:
    """The frames applied in order onto a screen that starts black or as
    the picture `onto`; a cell that no frame paints keeps that picture's."""
    import numpy as np

    try:
        screen = Screen(width, height)
    except MemoryError:
        raise _no_memory(width, height) from None
    start = None
    if onto is not None:
        start = _load_picture(onto)
        if start.shape != (height, width, 3):
            raise UsageError(f"{onto} is {start.shape[1]} x {start.shape[0]}, not {width} x {height}")
    painted = np.zeros((height, width), dtype=bool)
    for name in frames:
        frame = _read(name)
        try:
            rectangles = screen.apply(frame)
        except (KeyboardInterrupt, SystemExit):
            raise
        except BaseException as e:
            raise UsageError(f"cannot decode {name}: {_decode_failure(e, frame, width, height)}") from None
        _warn_of_size(name, frame, width, height)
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
    """Prints what a frame holds; the exit status is 1 when it would fail to decode."""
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
        else:
            _cmd_encode(args)
    except UsageError as e:
        print(f"{PROG}: error: {e}", file=sys.stderr)
        return 2
    except ImportError as e:
        print(f"{PROG}: error: {e.name or e} is needed (install quell_bridge[tools])", file=sys.stderr)
        return 2
    return 0
