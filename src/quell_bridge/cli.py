"""Command line: decode a frame to a picture, or encode a picture as a frame.

    quell-bridge decode FRAME [FRAME ...] [WIDTH HEIGHT] [--onto PICTURE] -o PICTURE
    quell-bridge encode PICTURE -o FRAME [--mode 422|444] [--low] [--previous PICTURE]
    quell-bridge pack FRAME [FRAME ...] -o REC [--fps N | --times FILE] [--size WIDTHxHEIGHT]
    quell-bridge info REC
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
standard output. Recordings (see :mod:`quell_bridge.recording`) are
packed from frame files, described, read at a moment, exported as video
(the ``video`` extra) or as the player in one HTML page, played in the
browser while they are written (``view``, the ``view`` extra) and checked. Any failure prints one line on standard
error and exits with status 2; ``check`` exits with status 1 for a damaged
recording.
"""

from __future__ import annotations

import argparse
import contextlib
import io
import os
import re
import sys
from pathlib import Path
from typing import TYPE_CHECKING, Any, BinaryIO, NoReturn, Sequence

from . import Screen, __version__, decode_frame, decoder_version

if TYPE_CHECKING:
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
    _add_recording_commands(commands)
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
    try:
        screen = Screen(width, height)
    except MemoryError:
        raise UsageError(f"cannot decode: not enough memory for a {width} x {height} picture "
                         f"({_bytes(width * height * 3)})") from None
    if onto is not None:
        start = _load_picture(onto)
        if start.shape != (height, width, 3):
            raise UsageError(f"{onto} is {start.shape[1]} x {start.shape[0]}, not {width} x {height}")
        screen.load(start)
    for name in frames:
        try:
            screen.apply(_read(name))
        except (KeyboardInterrupt, SystemExit):
            raise
        except BaseException as e:
            raise UsageError(f"cannot decode {name}: {str(e) or type(e).__name__}") from None
    return bytes(screen)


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

    info = commands.add_parser("info", help="describe a recording")
    info.add_argument("recording", metavar="REC", help="the recording")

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
    out = Path(args.output)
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


def _cmd_info(args: argparse.Namespace) -> int:
    from .recording import MAGIC

    head = _read_head(args.recording, len(MAGIC))
    if head != MAGIC:
        raise UsageError(f"{args.recording} is not a recording")
    recording = _open_recording(args.recording)
    with recording:
        damaged = recording.damaged
        size = Path(args.recording).stat().st_size
        print(f"recording: {args.recording}, {_bytes(size)}")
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
    with _open_recording(args.recording) as recording:
        screen = recording.screen_at(t)
    if screen.width == 0 or screen.height == 0:
        raise UsageError(f"{args.recording} has no picture at {args.time}")
    image = Image.frombytes("RGB", (screen.width, screen.height), bytes(screen))
    buffer = io.BytesIO()
    out = args.output
    suffix = "" if out == STDIO else Path(out).suffix
    try:
        image.save(buffer, format=Image.registered_extensions().get(suffix.lower(), "PNG"))
    except (OSError, ValueError) as e:
        raise UsageError(f"cannot write {out}: {e}") from None
    _write(out, buffer.getvalue())
    return 0


def _cmd_export(args: argparse.Namespace) -> int:
    start = _parse_time(args.start) if args.start is not None else None
    end = _parse_time(args.end) if args.end is not None else None
    size = _parse_size(args.size) if args.size is not None else None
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
        # Its last record may be half written: that is no damage.
        size = Path(args.recording).stat().st_size
        damaged = [d for d in damaged if d[1] != size]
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


_RECORDING_COMMANDS = {"pack": _cmd_pack, "info": _cmd_info, "at": _cmd_at, "export": _cmd_export,
                       "view": _cmd_view, "check": _cmd_check}
