"""Recordings: a console's frames as they arrived, with their times, in one file.

``Recorder(path)`` appends frames and markers to a new recording; it also
keeps the console's screen and now and then writes a lossless snapshot of
it, so that a reader can start near any moment instead of at the
beginning. ``Recording(path_or_file)`` reads one: the frames in order, the
markers, the sizes, the screen at any time, and which parts of the file, if
any, were damaged. The file format is described in ``docs/RECORDING.md``.

Replaying is the same everywhere (the recorder's own screen, ``screen_at``,
``replay``, the export, the command line): ``replay_frame`` is its one step.
"""

from __future__ import annotations

import bisect
import errno
import fcntl
import io
import math
import operator
import os
import struct
import threading
import time
import zlib
from array import array
from collections.abc import Buffer, Iterator, Sequence
from dataclasses import dataclass
from datetime import datetime, timezone
from itertools import compress
from pathlib import Path
from typing import IO, TYPE_CHECKING, Any, Final, Literal, NamedTuple, cast

from ._screen import Screen

if TYPE_CHECKING:
    from types import TracebackType

__all__ = ["Frame", "Recorder", "Recording", "repair", "replay_frame"]

# ---------------------------------------------------------------------------
# The format (docs/RECORDING.md)

MAGIC: Final = b"\x89QREC\r\n\x1a"
VERSION: Final = 1
FILE_HEADER: Final = struct.Struct("<8sII")  # magic, version, reserved (0)

SYNC: Final = b"\xabQR\x1d"
# sync, kind, 3 reserved bytes, payload length, time, CRC-32 of the 20 bytes before it
RECORD_HEADER: Final = struct.Struct("<4sB3xIdI")
CRC: Final = struct.Struct("<I")
RECORD_OVERHEAD: Final = RECORD_HEADER.size + CRC.size  # 28 bytes around each payload

START: Final = 1
FRAME: Final = 2
MARKER: Final = 3
SNAPSHOT: Final = 4
INDEX: Final = 5
CLOSE: Final = 6

START_PREFIX: Final = struct.Struct("<q")  # wall-clock start, nanoseconds since 1970 UTC
FRAME_PREFIX: Final = struct.Struct("<II")  # width, height
SNAPSHOT_PREFIX: Final = struct.Struct("<QIIB3x")  # after, width, height, method
SNAPSHOT_ZLIB: Final = 1
INDEX_PREFIX: Final = struct.Struct("<II")  # entries, reserved
INDEX_ENTRY_SIZE: Final = 8 + 8 + 4 + 4 + 4 + 8 + 1
CLOSE_PAYLOAD: Final = struct.Struct("<Q")  # the INDEX record's offset
CLOSE_SIZE: Final = RECORD_OVERHEAD + CLOSE_PAYLOAD.size

# Limits that keep a hostile file from asking for unbounded work or memory.
MAX_SIDE: Final = 65535
MAX_PIXELS: Final = 1 << 26  # a 201 MiB picture: 8192 x 8192
MAX_TIME: Final = float(1 << 32)  # seconds, about 136 years
MAX_MARKER: Final = 1 << 16  # bytes of UTF-8
MAX_START: Final = 1 << 12
MAX_PAYLOAD: Final = (1 << 32) - 1

# Snapshots. The recorder writes one when the frames since the last would
# cost a reader more than about a megabyte of frame data to replay, and
# never so often that snapshots take more than about a fifth of the file:
# the frame data between two snapshots is at least 3.5 times the last one's
# size. Each frame also counts as FRAME_WORK bytes, for the fixed cost of
# applying it.
SNAPSHOT_WORK: Final = 1 << 20
SNAPSHOT_WORK_MAX: Final = 8 << 20
SNAPSHOT_RATIO: Final = 3.5
FRAME_WORK: Final = 256
# zlib level 2: on console screens within a few percent of the smallest
# (level 3 and up) and as quick to inflate, at two thirds of level 3's cost
# (a 1920 x 1080 terminal: about 720 KB, 30 ms to compress on the
# recorder's thread, 10 to 17 ms to inflate).
SNAPSHOT_LEVEL: Final = 2

# Followers look for new data this often.
FOLLOW_POLL: Final = 0.05


def _crc(*parts: Buffer) -> int:
    crc = 0
    for part in parts:
        crc = zlib.crc32(part, crc)
    return crc


def _record_header(kind: int, length: int, t: float) -> bytes:
    head = RECORD_HEADER.pack(SYNC, kind, length, t, 0)[:-4]
    return head + CRC.pack(zlib.crc32(head))


def _valid_time(t: float) -> bool:
    return 0.0 <= t <= MAX_TIME  # False for NaN


def _valid_size(width: int, height: int) -> bool:
    return width <= MAX_SIDE and height <= MAX_SIDE and width * height <= MAX_PIXELS


# ---------------------------------------------------------------------------
# Replay


def replay_frame(screen: Screen | None, width: int, height: int, codec_data: Buffer, *,
                 changed: bool = False) -> tuple[Screen, bool]:
    """One step of replaying a recording: the screen after the frame, and
    whether the frame painted any cell (with ``changed=True``: whether it
    changed any pixel), or started a new screen.

    A frame of another size than the screen's (or the first frame, when
    `screen` is None) starts a new black screen of its own size, even if the
    frame then fails to decode: the size is what the console reported. A
    frame that fails to decode leaves the screen as it was.
    """
    new = False
    if screen is None or screen.width != width or screen.height != height:
        screen = Screen(width, height)
        new = True
    try:
        cells = screen.apply(codec_data, changed=changed)
    except ValueError:
        return screen, new
    return screen, new or bool(cells)


@dataclass(frozen=True, slots=True)
class Frame:
    """One frame of a recording: its time in seconds from the start, the
    picture size the console reported, and its bytes as they arrived."""

    t: float
    width: int
    height: int
    data: bytes


# ---------------------------------------------------------------------------
# Writing


class Recorder:
    """Writes a new recording at `path`; a context manager.

    ``append(codec_data, width, height, t=None)`` adds a frame,
    ``mark(text, t=None)`` a marker. Times are seconds from the start of the
    recording, by default a monotonic clock started when the Recorder was
    made; they never go back. Every record is handed to the operating
    system before ``append`` or ``mark`` returns, so a process killed at any
    moment leaves every returned frame readable. With ``fsync=True``,
    ``flush()`` and ``close()`` also wait until the data is on the disk.

    The file is locked (``flock``, exclusive) while the Recorder is open: a
    second Recorder on it fails with ``BlockingIOError``. An existing file
    is replaced only with ``overwrite=True``.
    """

    def __init__(self, path: str | os.PathLike[str], *, overwrite: bool = False, fsync: bool = False) -> None:
        self.path = Path(path)
        self._fsync = fsync
        self._file: IO[bytes] | None = None
        flags = os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC | (0 if overwrite else os.O_EXCL)
        try:
            fd = os.open(self.path, flags, 0o644)
        except FileExistsError:
            raise FileExistsError(errno.EEXIST, "the recording exists (overwrite=True replaces it)",
                                  str(self.path)) from None
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(fd)
            raise BlockingIOError(errno.EWOULDBLOCK, "another Recorder is writing this recording",
                                  str(self.path)) from None
        except BaseException:
            os.close(fd)
            raise
        self._file = os.fdopen(fd, "wb", buffering=0)
        self._lock = threading.Lock()  # one record at a time, from append or from the snapshot thread
        self._calls = threading.RLock()  # one append, mark or close at a time, whatever the thread
        self._end = 0  # where the next record goes
        self._failure: BaseException | None = None  # from the snapshot thread, raised by the next call
        self._clock = time.monotonic()
        wall = time.time_ns()
        self.started: datetime = _wall_clock(wall) or datetime.now(timezone.utc)
        self._last_t = 0.0
        # The index, one column per field, in file order.
        self._offsets = array("Q")
        self._times = array("d")
        self._lengths = array("I")
        self._widths = array("I")
        self._heights = array("I")
        self._afters = array("Q")
        self._kinds = bytearray()
        self._frames = 0
        # The console as the frames so far left it, for the snapshots.
        self._screen: Screen | None = None
        self._work = 0  # since the last snapshot
        self._work_needed = SNAPSHOT_WORK
        self._spare: Screen | None = None  # the snapshot being compressed
        self._snapshot_thread: threading.Thread | None = None
        try:
            os.ftruncate(fd, 0)
            self._write([FILE_HEADER.pack(MAGIC, VERSION, 0)])
            from . import __version__

            self._write_record(START, 0.0, [START_PREFIX.pack(wall), f"quell_bridge {__version__}".encode()])
        except BaseException:
            self._file.close()
            self._file = None
            if not overwrite:  # nothing left behind
                self.path.unlink(missing_ok=True)
            raise

    # -- the context manager

    def __enter__(self) -> Recorder:
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        self.close()

    @property
    def closed(self) -> bool:
        return self._file is None

    def __repr__(self) -> str:
        state = "closed" if self._file is None else f"{len(self)} frames"
        return f"<quell_bridge.Recorder {str(self.path)!r} {state}>"

    def __len__(self) -> int:
        """The number of frames appended."""
        return self._frames

    # -- writing

    def _check_open(self) -> IO[bytes]:
        if self._file is None:
            raise ValueError("the Recorder is closed")
        failure, self._failure = self._failure, None
        if failure is not None:
            raise failure
        return self._file

    def _write(self, parts: list[Buffer]) -> None:
        """Writes the parts at the end of the file, all of them or, on a
        failure, none: the file is cut back to where it was."""
        assert self._file is not None
        fd = self._file.fileno()
        views = [memoryview(p).cast("B") for p in parts]
        total = whole = sum(len(v) for v in views)
        try:
            written = os.writev(fd, views)
            while written < total:  # rare: a signal, or a full disk that then raises
                rest, skip = [], written
                for v in views:
                    if skip >= len(v):
                        skip -= len(v)
                    else:
                        rest.append(v[skip:])
                        skip = 0
                views, total = rest, total - written
                written = os.writev(fd, views)
        except BaseException:
            try:
                os.ftruncate(fd, self._end)
                os.lseek(fd, self._end, os.SEEK_SET)
            except OSError:
                pass
            raise
        self._end += whole

    def _write_record(self, kind: int, t: float, payload: list[Buffer], *, width: int = 0, height: int = 0,
                      after: int = 0) -> int:
        """Writes one record; returns its offset. Holds the write lock."""
        length = sum(memoryview(p).nbytes for p in payload)
        if length > MAX_PAYLOAD:
            raise ValueError(f"a record holds at most {MAX_PAYLOAD} bytes, not {length}")
        with self._lock:
            offset = self._end
            self._write([_record_header(kind, length, t), *payload, CRC.pack(_crc(*payload))])
            if kind in (FRAME, MARKER, SNAPSHOT):
                self._offsets.append(offset)
                self._times.append(t)
                self._lengths.append(length)
                self._widths.append(width)
                self._heights.append(height)
                self._afters.append(after)
                self._kinds.append(kind)
            return offset

    def _time(self, t: float | None) -> float:
        if t is None:
            t = max(time.monotonic() - self._clock, self._last_t)
        else:
            t = float(t)
            if math.isnan(t):
                raise ValueError("t is NaN")
            if not 0.0 <= t <= MAX_TIME:
                raise ValueError(f"t must be between 0 and {MAX_TIME:.0f} seconds, not {t}")
            if t < self._last_t:
                raise ValueError(f"times never go back: {t} after {self._last_t}")
        return t

    def append(self, codec_data: Buffer, width: int, height: int, t: float | None = None) -> None:
        """Add a frame, exactly as it arrived, with the picture size the
        console reported. A frame that does not decode is kept too."""
        with self._calls:
            self._append(codec_data, width, height, t)

    def _append(self, codec_data: Buffer, width: int, height: int, t: float | None) -> None:
        self._check_open()
        data = memoryview(codec_data)
        if not data.c_contiguous:
            raise TypeError("codec_data must be a C-contiguous bytes-like object")
        data = data.cast("B")
        width, height = operator.index(width), operator.index(height)
        if width < 0 or height < 0 or not _valid_size(width, height):
            raise ValueError(f"a recorded picture is at most {MAX_SIDE} pixels a side and {MAX_PIXELS} pixels, "
                             f"not {width} x {height}")
        t = self._time(t)
        self._write_record(FRAME, t, [FRAME_PREFIX.pack(width, height), data], width=width, height=height)
        self._last_t = t
        self._frames += 1
        self._screen, _ = replay_frame(self._screen, width, height, data)
        self._work += len(data) + FRAME_WORK
        if self._work >= self._work_needed:
            self._snapshot(t)

    def mark(self, text: str, t: float | None = None) -> None:
        """Add a marker: a moment worth finding again, with a text."""
        with self._calls:
            self._mark(text, t)

    def _mark(self, text: str, t: float | None) -> None:
        self._check_open()
        encoded = str(text).encode("utf-8")
        if len(encoded) > MAX_MARKER:
            raise ValueError(f"a marker's text is at most {MAX_MARKER} bytes of UTF-8, not {len(encoded)}")
        t = self._time(t)
        self._write_record(MARKER, t, [encoded])
        self._last_t = t

    def _snapshot(self, t: float) -> None:
        """Copies the screen and has it compressed and written by a thread of
        its own (zlib lets go of the interpreter lock), so that the frames
        keep coming meanwhile."""
        screen = self._screen
        assert screen is not None
        self._wait_for_snapshot()
        if self._spare is not None and (self._spare.width, self._spare.height) == (screen.width, screen.height):
            self._spare.load(screen)
        else:
            self._spare = screen.copy()
        spare, after = self._spare, self._end
        self._work = 0
        thread = threading.Thread(target=self._write_snapshot, args=(spare, t, after),
                                  name="quell_bridge snapshot", daemon=True)
        self._snapshot_thread = thread
        thread.start()

    def _write_snapshot(self, screen: Screen, t: float, after: int) -> None:
        try:
            packed = zlib.compress(screen, SNAPSHOT_LEVEL)
            prefix = SNAPSHOT_PREFIX.pack(after, screen.width, screen.height, SNAPSHOT_ZLIB)
            self._write_record(SNAPSHOT, t, [prefix, packed], width=screen.width, height=screen.height,
                               after=after)
            self._work_needed = min(max(SNAPSHOT_WORK, int(SNAPSHOT_RATIO * len(packed))), SNAPSHOT_WORK_MAX)
        except BaseException as e:  # raised by the Recorder's next call
            self._failure = e

    def _wait_for_snapshot(self) -> None:
        if self._snapshot_thread is not None:
            self._snapshot_thread.join()
            self._snapshot_thread = None

    def flush(self) -> None:
        """Hand everything to the operating system (it already is: no record
        waits in this process), and with ``fsync=True`` wait for the disk."""
        file = self._check_open()
        if self._fsync:
            os.fsync(file.fileno())

    def close(self) -> None:
        """Write the closing index, and release the file and its lock.
        Closing a closed Recorder does nothing."""
        with self._calls:
            self._close()

    def _close(self) -> None:
        if self._file is None:
            return
        try:
            self._wait_for_snapshot()
            self._check_open()
            index = self._index_payload()
            offset = self._write_record(INDEX, self._last_t, [index])
            self._write_record(CLOSE, self._last_t, [CLOSE_PAYLOAD.pack(offset)])
            if self._fsync:
                os.fsync(self._file.fileno())
        finally:
            file, self._file = self._file, None
            if file is not None:
                file.close()  # and with it the lock
            self._screen = self._spare = None

    def _index_payload(self) -> bytes:
        return _index_payload([self._offsets, self._times, self._lengths, self._widths, self._heights,
                               self._afters], self._kinds)


def _index_payload(columns: Sequence[array[Any]], kinds: bytes | bytearray) -> bytes:
    """An INDEX payload from its six columns and the kinds."""
    parts = [INDEX_PREFIX.pack(len(kinds), 0)]
    for column in columns:
        parts.append(_little_endian(column).tobytes())
    parts.append(bytes(kinds))
    return b"".join(parts)


def _wall_clock(ns: int) -> datetime | None:
    """The UTC time `ns` nanoseconds after 1970 began, or None when out of range."""
    try:
        return datetime.fromtimestamp(ns / 1e9, timezone.utc)
    except (OverflowError, OSError, ValueError):
        return None


def _little_endian(column: array[int] | array[float]) -> array[int] | array[float]:
    if struct.pack("=H", 1) == struct.pack("<H", 1):
        return column
    swapped = array(column.typecode, column)
    swapped.byteswap()
    return swapped


# ---------------------------------------------------------------------------
# Reading


class _Record(NamedTuple):
    kind: int
    offset: int
    end: int
    t: float
    payload: bytes  # the whole payload, or for a long one read only to check it, its first bytes


@dataclass(slots=True)
class _Snapshot:
    offset: int
    length: int
    t: float
    width: int
    height: int
    after: int
    frames: int = 0  # how many frames it holds the effect of
    unsound: bool = False  # found damaged when loaded


_EOF: Final = "eof"  # nothing more to read yet
# The kinds whose payload a scan reads whole, and the most it can hold.
_KEPT_KINDS: Final = {START: MAX_START, MARKER: MAX_MARKER, CLOSE: CLOSE_PAYLOAD.size}
_PEEK: Final = 64  # the bytes of a payload kept when only its check is needed
_CHUNK: Final = 1 << 20

_Damage = tuple[int, int]


class _Scanner:
    """Reads records one after another from `pos`, skipping what is damaged:
    a record whose header or payload fails its check, and whatever lies
    between it and the next sound record header."""

    def __init__(self, file: IO[bytes], pos: int) -> None:
        self.file = file
        self.pos = pos

    def _size(self) -> int:
        return self.file.seek(0, io.SEEK_END)

    def _read(self, offset: int, n: int) -> bytes:
        self.file.seek(offset)
        return self.file.read(n)

    def _header_at(self, offset: int, size: int) -> tuple[int, int, float] | None:
        if offset + RECORD_HEADER.size > size:
            return None
        return _parse_header(self._read(offset, RECORD_HEADER.size))

    def step(self, final: bool) -> _Record | _Damage | Literal["eof"]:
        """The next sound record, or the damaged range before it, or _EOF
        when the file ends before the next record is whole. `final` when no
        more data can come: a record that would end beyond the end of the
        file is then damaged if a sound record starts inside it (its length
        lies), and only otherwise a torn tail."""
        size = self._size()
        pos = self.pos
        if pos + RECORD_HEADER.size > size:
            return _EOF
        header = self._header_at(pos, size)
        if header is None:
            found = self._resync(pos + 1, size)
            if found is None:
                return _EOF
            self.pos = found
            return (pos, found)
        kind, length, t = header
        end = pos + RECORD_OVERHEAD + length
        if end > size:
            found = self._resync(pos + 1, size) if final else None
            if found is None:
                return _EOF
            self.pos = found
            return (pos, found)
        self.pos = end
        limit = _KEPT_KINDS.get(kind)
        if limit is not None and length > limit:
            return (pos, end)
        payload = self._payload(pos + RECORD_HEADER.size, length, keep=limit is not None or length <= _PEEK)
        if payload is None:
            return (pos, end)
        return _Record(kind, pos, end, t, payload)

    def _payload(self, offset: int, length: int, keep: bool) -> bytes | None:
        """The payload if its check holds (only its first bytes unless
        `keep`), else None."""
        if keep:
            data = self._read(offset, length + CRC.size)
            if len(data) != length + CRC.size or zlib.crc32(data[:length]) != CRC.unpack_from(data, length)[0]:
                return None
            return data[:length]
        self.file.seek(offset)
        crc, left, first = 0, length, b""
        while left > 0:
            chunk = self.file.read(min(left, _CHUNK))
            if not chunk:
                return None
            if not first:
                first = chunk[:_PEEK]
            crc = zlib.crc32(chunk, crc)
            left -= len(chunk)
        stored = self.file.read(CRC.size)
        if len(stored) != CRC.size or crc != CRC.unpack(stored)[0]:
            return None
        return first

    def _resync(self, start: int, size: int) -> int | None:
        """The offset of the next sound record header from `start`, or None
        when none is whole before the end of the file."""
        # Small reads first, growing: records may follow each other closely
        # after damage, and each look must not cost a megabyte.
        pos, chunk = start, 4096
        while pos < size:
            block = self._read(pos, chunk + len(SYNC) - 1)
            i = block.find(SYNC)
            while i >= 0:
                if self._header_at(pos + i, size) is not None:
                    return pos + i
                i = block.find(SYNC, i + 1)
            if len(block) < chunk + len(SYNC) - 1:
                return None
            pos += chunk
            chunk = min(chunk * 2, _CHUNK)
        return None


def _parse_header(header: bytes) -> tuple[int, int, float] | None:
    """(kind, payload length, t) of a sound record header, else None."""
    if len(header) != RECORD_HEADER.size:
        return None
    sync, kind, length, t, crc = RECORD_HEADER.unpack(header)
    if sync != SYNC or zlib.crc32(header[:-4]) != crc:
        return None
    return kind, length, t


class Recording:
    """A recording, read from a path or a binary file-like object.

    ``len(recording)`` is the number of frames, and iterating gives them in
    order as `Frame` objects. ``duration``, ``started``, ``markers``,
    ``sizes`` and ``damaged`` describe it; ``screen_at(t)`` is the console as
    it stood at time `t`. With ``follow=True`` (a path only), iteration
    waits for the frames a Recorder is still appending, in this process or
    another, and ends when it closes.

    A closed recording opens from its closing index without being read
    through; its records are checked as they are read. ``damaged`` reads
    the whole file the first time it is asked for.
    """

    def __init__(self, source: str | os.PathLike[str] | IO[bytes], *, follow: bool = False) -> None:
        self._own_file = isinstance(source, (str, os.PathLike))
        if follow and not self._own_file:
            raise ValueError("follow=True needs a path")
        self.path: Path | None = Path(cast("str", source)) if self._own_file else None
        self._follow = follow
        if self._own_file:
            self._file: IO[bytes] = open(cast("str", source), "rb")  # noqa: SIM115
        else:
            self._file = cast("IO[bytes]", source)
        try:
            self._open()
        except BaseException:
            self.close()
            raise

    def _open(self) -> None:
        self._file.seek(0)
        head = self._file.read(FILE_HEADER.size)
        if len(head) < FILE_HEADER.size or head[: len(MAGIC)] != MAGIC:
            raise ValueError("not a recording (no recording magic at the start)")
        _, version, _ = FILE_HEADER.unpack(head)
        if version != VERSION:
            raise ValueError(f"recording format version {version} is not supported (only {VERSION})")
        self.locked = self._is_locked()
        self._reset()
        if not self._open_from_index():
            self._reset()
            self._scan_all()

    def _reset(self) -> None:
        self.started: datetime | None = None
        self.complete = False  # the writer closed it
        self._frame_offsets = array("Q")
        self._frame_ends = array("Q")
        self._frame_times = array("d")
        self._frame_widths = array("I")
        self._frame_heights = array("I")
        self._marker_entries: list[tuple[int, float, int]] = []  # offset, t, length
        self._marker_texts: dict[int, str] = {}
        self._snapshots: list[_Snapshot] = []
        self._snapshot_frames: list[int] = []
        self._snapshots_sorted = True
        self._damage: set[_Damage] = set()
        self._verified = False
        self._last_t = 0.0
        self._scanner: _Scanner | None = None

    def _is_locked(self) -> bool:
        """Whether a Recorder holds the file now."""
        if not self._own_file:
            return False
        try:
            fcntl.flock(self._file.fileno(), fcntl.LOCK_SH | fcntl.LOCK_NB)
        except BlockingIOError:
            return True
        except OSError:
            return False
        fcntl.flock(self._file.fileno(), fcntl.LOCK_UN)
        return False

    # -- opening from the index

    def _read_at(self, offset: int, n: int) -> bytes:
        self._file.seek(offset)
        return self._file.read(n)

    def _sound_record(self, offset: int, kind: int, limit: int) -> tuple[float, bytes] | None:
        """(t, payload) of a sound record of `kind` at `offset` whose payload
        is at most `limit` bytes, else None."""
        header = _parse_header(self._read_at(offset, RECORD_HEADER.size))
        if header is None or header[0] != kind or header[1] > limit:
            return None
        rest = self._read_at(offset + RECORD_HEADER.size, header[1] + CRC.size)
        if len(rest) != header[1] + CRC.size or zlib.crc32(rest[:-4]) != CRC.unpack_from(rest, header[1])[0]:
            return None
        return header[2], rest[:-4]

    def _open_from_index(self) -> bool:
        """Reads the tables from the closing index; False when there is no
        sound index, and the file must be read through instead."""
        size = self._file.seek(0, io.SEEK_END)
        if size < FILE_HEADER.size + 2 * RECORD_OVERHEAD + INDEX_PREFIX.size + CLOSE_PAYLOAD.size:
            return False
        close = self._sound_record(size - CLOSE_SIZE, CLOSE, CLOSE_PAYLOAD.size)
        if close is None or len(close[1]) != CLOSE_PAYLOAD.size:
            return False
        (index_offset,) = CLOSE_PAYLOAD.unpack(close[1])
        if not FILE_HEADER.size <= index_offset < size - CLOSE_SIZE:
            return False
        index = self._sound_record(index_offset, INDEX, size - CLOSE_SIZE - index_offset - RECORD_OVERHEAD)
        if index is None or index_offset + RECORD_OVERHEAD + len(index[1]) != size - CLOSE_SIZE:
            return False
        if not self._load_index(index[1], index_offset):
            return False
        self._read_start()
        self.complete = True
        self._last_t = max(self._last_t, close[0] if _valid_time(close[0]) else 0.0)
        self._verified = False
        return True

    def _load_index(self, payload: bytes, index_offset: int) -> bool:
        if len(payload) < INDEX_PREFIX.size:
            return False
        n, _ = INDEX_PREFIX.unpack_from(payload)
        if len(payload) != INDEX_PREFIX.size + n * INDEX_ENTRY_SIZE:
            return False
        pos = INDEX_PREFIX.size
        columns: list[array[int] | array[float]] = []
        for code, width in (("Q", 8), ("d", 8), ("I", 4), ("I", 4), ("I", 4), ("Q", 8)):
            column: array[int] | array[float] = array(code)
            column.frombytes(payload[pos : pos + n * width])
            columns.append(_little_endian(column))
            pos += n * width
        kinds = payload[pos:]
        offsets = cast("array[int]", columns[0])
        times = cast("array[float]", columns[1])
        lengths, widths, heights, afters = (cast("array[int]", c) for c in columns[2:])
        if n == 0:
            return True
        # Every check below runs over whole columns inside the interpreter's
        # C code: an index of a long recording opens in milliseconds.
        ends = array("Q", map(operator.add, offsets, map((RECORD_OVERHEAD).__add__, lengths)))
        if offsets[0] < FILE_HEADER.size or ends[-1] > index_offset:
            return False
        if not all(map(operator.le, ends[:-1], offsets[1:])):
            return False
        if kinds.translate(_KNOWN_KINDS).count(0) != 0:
            return False
        if not math.isfinite(sum(times)) or min(times) < 0.0 or max(times) > MAX_TIME:
            return False
        if max(widths) > MAX_SIDE or max(heights) > MAX_SIDE or max(map(operator.mul, widths, heights)) > MAX_PIXELS:
            return False
        timed = array("d", compress(times, kinds.translate(_TIMED_KINDS)))
        if not all(map(operator.le, timed[:-1], timed[1:])):
            return False
        is_frame = kinds.translate(_FRAME_KIND)
        if min(compress(lengths, is_frame), default=FRAME_PREFIX.size) < FRAME_PREFIX.size:
            return False
        self._frame_offsets = array("Q", compress(offsets, is_frame))
        self._frame_ends = array("Q", compress(ends, is_frame))
        self._frame_times = array("d", compress(times, is_frame))
        self._frame_widths = array("I", compress(widths, is_frame))
        self._frame_heights = array("I", compress(heights, is_frame))
        is_marker = kinds.translate(_MARKER_KIND)
        self._marker_entries = list(zip(compress(offsets, is_marker), compress(times, is_marker),
                                        compress(lengths, is_marker)))
        for i in compress(range(n), kinds.translate(_SNAPSHOT_KIND)):
            if afters[i] > offsets[i] or lengths[i] < SNAPSHOT_PREFIX.size:
                return False
            self._add_snapshot(_Snapshot(offsets[i], lengths[i], times[i], widths[i], heights[i], afters[i]))
        self._last_t = timed[-1] if timed else 0.0
        return True

    def _read_start(self) -> None:
        start = self._sound_record(FILE_HEADER.size, START, MAX_START)
        if start is None or len(start[1]) < START_PREFIX.size:
            header = _parse_header(self._read_at(FILE_HEADER.size, RECORD_HEADER.size))
            end = FILE_HEADER.size + RECORD_OVERHEAD + (header[1] if header else 0)
            self._add_damage((FILE_HEADER.size, end))
            return
        self._set_start(start[1])

    def _set_start(self, payload: bytes) -> None:
        (ns,) = START_PREFIX.unpack_from(payload)
        self.started = _wall_clock(ns)

    def _add_snapshot(self, snapshot: _Snapshot) -> None:
        snapshot.frames = bisect.bisect_right(self._frame_ends, snapshot.after)
        # In the order of the frames they hold: as written, so appended; a
        # file whose snapshots go back is sorted once, when next needed.
        if self._snapshot_frames and snapshot.frames < self._snapshot_frames[-1]:
            self._snapshots_sorted = False
        self._snapshots.append(snapshot)
        self._snapshot_frames.append(snapshot.frames)

    # -- reading through

    def _scan_all(self) -> None:
        self._scanner = _Scanner(self._file, FILE_HEADER.size)
        while True:
            event = self._scan_step()
            if event == _EOF:
                break
        if not self._follow:
            self._end_of_scan()
        self._verified = True

    def _end_of_scan(self) -> None:
        """The torn tail, if any, as damage; in a file that a Recorder still
        holds, it is the record being written."""
        scanner = self._scanner
        if scanner is None:
            return
        size = self._file.seek(0, io.SEEK_END)
        if scanner.pos < size and not self.locked:
            self._add_damage((scanner.pos, size))
            scanner.pos = size
        self._scanner = None

    def _add_damage(self, damage: _Damage) -> None:
        # A damaged header may claim any length: the range ends with the file.
        start, end = damage
        end = min(end, self._file.seek(0, io.SEEK_END))
        if start < end:
            self._damage.add((start, end))

    def _scan_step(self, final: bool = False) -> _Record | _Damage | Literal["eof"] | None:
        """One step of the scanner, taken into the tables. After the CLOSE
        record that ends the file the scan is over: _EOF."""
        scanner = self._scanner
        if scanner is None:
            return _EOF
        event = scanner.step(final=not self._follow or final)
        if event == _EOF:
            return _EOF
        if isinstance(event, tuple) and not isinstance(event, _Record):
            self._add_damage(event)
            return event
        record = event
        if not self._take(record):
            self._add_damage((record.offset, record.end))
            return None
        if record.kind == CLOSE:
            self.complete = True
            self._end_of_scan()
            return _EOF
        return record

    def _take(self, record: _Record) -> bool:
        """Adds a sound record to the tables; False when what it says is
        impossible (a time that goes back, a size beyond the limits...)."""
        kind, offset, end, t, payload = record
        if not _valid_time(t):
            return False
        if kind == START:
            if offset != FILE_HEADER.size or len(payload) < START_PREFIX.size:
                return False
            self._set_start(payload)
            return True
        if kind in (FRAME, MARKER) and t < self._last_t:
            return False
        if kind == FRAME:
            if len(payload) < FRAME_PREFIX.size:
                return False
            width, height = FRAME_PREFIX.unpack_from(payload)
            if not _valid_size(width, height):
                return False
            self._frame_offsets.append(offset)
            self._frame_ends.append(end)
            self._frame_times.append(t)
            self._frame_widths.append(width)
            self._frame_heights.append(height)
            self._last_t = t
        elif kind == MARKER:
            try:
                text = payload.decode("utf-8")
            except UnicodeDecodeError:
                return False
            self._marker_entries.append((offset, t, len(payload)))
            self._marker_texts[offset] = text
            self._last_t = t
        elif kind == SNAPSHOT:
            if len(payload) < SNAPSHOT_PREFIX.size:
                return False
            after, width, height, method = SNAPSHOT_PREFIX.unpack_from(payload)
            if after > offset or method != SNAPSHOT_ZLIB or not _valid_size(width, height):
                return False
            self._add_snapshot(_Snapshot(offset, end - offset - RECORD_OVERHEAD, t, width, height, after))
        elif kind == CLOSE:
            # A recorder writes nothing after its CLOSE record: one that more
            # bytes follow (a splice, recordings joined end to end) is damage,
            # and the sound records after it still read.
            return end == self._file.seek(0, io.SEEK_END)
        # INDEX needs nothing here; records of kinds this version does not
        # know are skipped, so that later versions can add some.
        return True

    # -- the recording's properties

    def __len__(self) -> int:
        return len(self._frame_offsets)

    def __repr__(self) -> str:
        name = str(self.path) if self.path is not None else type(self._file).__name__
        return f"<quell_bridge.Recording {name!r} {len(self)} frames, {self.duration:.3f} s>"

    @property
    def duration(self) -> float:
        """The time of the last frame or marker, in seconds (0.0 when there is none)."""
        return self._last_t

    @property
    def markers(self) -> list[tuple[float, str]]:
        """The markers in order, as (t, text)."""
        out = []
        for offset, t, length in self._marker_entries:
            text = self._marker_texts.get(offset)
            if text is None:
                record = self._sound_record(offset, MARKER, length)
                try:
                    text = record[1].decode("utf-8") if record is not None and record[0] == t else None
                except UnicodeDecodeError:
                    text = None
                if text is None:
                    self._add_damage((offset, offset + RECORD_OVERHEAD + length))
                    continue
                self._marker_texts[offset] = text
            out.append((t, text))
        return out

    @property
    def sizes(self) -> list[tuple[float, int, int]]:
        """(t, width, height) of the first frame and of each frame whose size
        differs from the frame before it."""
        out: list[tuple[float, int, int]] = []
        last = None
        for t, w, h in zip(self._frame_times, self._frame_widths, self._frame_heights):
            if (w, h) != last:
                out.append((t, w, h))
                last = (w, h)
        return out

    @property
    def damaged(self) -> list[tuple[int, int]]:
        """The byte ranges [start, end) skipped as damaged, in order, merged
        where they touch; [] for a sound file. Reads the whole file the first
        time, unless it was read through when opened."""
        if not self._verified and self._scanner is None:
            found = set(self._damage)
            self._reset()
            self._scan_all()
            self._damage |= {d for d in found if d[0] >= FILE_HEADER.size}
        merged: list[tuple[int, int]] = []
        for start, end in sorted(self._damage):
            if merged and start <= merged[-1][1]:
                merged[-1] = (merged[-1][0], max(end, merged[-1][1]))
            else:
                merged.append((start, end))
        return merged

    def verify(self) -> list[tuple[int, int]]:
        """`damaged`, after checking everything: every record, and that every
        snapshot inflates to its picture."""
        self.damaged  # noqa: B018 (reads the file through)
        for snapshot in self._snapshots:
            self._load_snapshot(snapshot)
        return self.damaged

    # -- frames

    def _frame(self, i: int) -> Frame | None:
        """Frame `i`, read and checked; None (and the range as damage) when
        its record is not sound."""
        offset, end = self._frame_offsets[i], self._frame_ends[i]
        data = self._read_at(offset, end - offset)
        header = _parse_header(data[: RECORD_HEADER.size])
        length = end - offset - RECORD_OVERHEAD
        if (header is None or header[0] != FRAME or header[1] != length or header[2] != self._frame_times[i]
                or len(data) != end - offset
                or zlib.crc32(memoryview(data)[RECORD_HEADER.size : -CRC.size]) != CRC.unpack_from(data, len(data) - 4)[0]):
            self._add_damage((offset, end))
            return None
        width, height = FRAME_PREFIX.unpack_from(data, RECORD_HEADER.size)
        if (width, height) != (self._frame_widths[i], self._frame_heights[i]):
            self._add_damage((offset, end))
            return None
        return Frame(header[2], width, height, data[RECORD_HEADER.size + FRAME_PREFIX.size : -CRC.size])

    def __iter__(self) -> Iterator[Frame]:
        i = 0
        while True:
            while i < len(self._frame_offsets):
                frame = self._frame(i)
                i += 1
                if frame is not None:
                    yield frame
            if not self._follow or not self._wait_for_more():
                return

    def _wait_for_more(self) -> bool:
        """Following: reads on until a frame arrives (True) or the writer has
        closed the recording or gone (False)."""
        while self._scanner is not None:
            before = len(self._frame_offsets)
            event = self._scan_step()
            if len(self._frame_offsets) > before:
                return True
            if event != _EOF:
                continue
            if self._scanner is None:  # closed
                return False
            if not self._is_locked():
                # The writer is gone: one more look for what it wrote last.
                size = self._file.seek(0, io.SEEK_END)
                while self._scanner is not None and self._scan_step(final=True) != _EOF:
                    pass
                if len(self._frame_offsets) > before:
                    return True
                if self._file.seek(0, io.SEEK_END) == size:
                    self._end_of_scan()
                    return False
                continue
            time.sleep(FOLLOW_POLL)
        return False

    def frames(self, start: float | None = None, end: float | None = None) -> Iterator[Frame]:
        """The frames whose time is after `start` and at most `end` (from
        the first frame and to the last when left out), in order."""
        first = 0 if start is None else bisect.bisect_right(self._frame_times, start)
        last = len(self._frame_offsets) if end is None else bisect.bisect_right(self._frame_times, end)
        for i in range(first, last):
            frame = self._frame(i)
            if frame is not None:
                yield frame

    # -- the screen at a moment

    def _first_size(self) -> tuple[int, int]:
        if len(self._frame_offsets) == 0:
            return 0, 0
        return self._frame_widths[0], self._frame_heights[0]

    def _load_snapshot(self, snapshot: _Snapshot) -> Screen | None:
        """The snapshot's picture on a new screen; None (and the range as
        damage) when it is not sound."""
        if snapshot.unsound:
            return None
        screen = self._inflate_snapshot(snapshot)
        if screen is None:
            snapshot.unsound = True
            self._add_damage((snapshot.offset, snapshot.offset + RECORD_OVERHEAD + snapshot.length))
        return screen

    def _inflate_snapshot(self, snapshot: _Snapshot) -> Screen | None:
        record = self._sound_record(snapshot.offset, SNAPSHOT, snapshot.length)
        if record is None or len(record[1]) != snapshot.length:
            return None
        payload = memoryview(record[1])
        after, width, height, method = SNAPSHOT_PREFIX.unpack_from(payload)
        if (after, width, height, method) != (snapshot.after, snapshot.width, snapshot.height, SNAPSHOT_ZLIB):
            return None
        size = width * height * 3
        inflate = zlib.decompressobj()
        try:
            # At most one byte more than the picture: a snapshot that
            # inflates to more is damaged, and never costs more than that.
            picture = inflate.decompress(payload[SNAPSHOT_PREFIX.size :], size + 1)
        except zlib.error:
            picture = b""
        if len(picture) != size or not inflate.eof or inflate.unused_data or inflate.unconsumed_tail:
            return None
        screen = Screen(width, height)
        screen.load(picture)
        return screen

    def screen_at(self, t: float) -> Screen:
        """The console as it stood at time `t`: a new Screen with every frame
        whose time is at most `t` applied in order (see `replay_frame`).
        Before the first frame, a black screen of the first frame's size."""
        t = float(t)
        if math.isnan(t):
            raise ValueError("t is NaN")
        n = bisect.bisect_right(self._frame_times, t)
        screen, first = None, 0
        if not self._snapshots_sorted:
            self._snapshots.sort(key=lambda snapshot: snapshot.frames)
            self._snapshot_frames = [snapshot.frames for snapshot in self._snapshots]
            self._snapshots_sorted = True
        i = bisect.bisect_right(self._snapshot_frames, n)
        while i > 0 and screen is None:
            i -= 1
            screen = self._load_snapshot(self._snapshots[i])
            first = self._snapshots[i].frames
        if screen is None:
            first = 0
        for j in range(first, n):
            frame = self._frame(j)
            if frame is not None:
                screen, _ = replay_frame(screen, frame.width, frame.height, frame.data)
        if screen is None:
            screen = Screen(*self._first_size())
        return screen

    def replay(self, start: float | None = None, end: float | None = None) -> Iterator[tuple[float, Screen]]:
        """The screen at `start` (the first frame's time when left out), then
        after each later frame up to `end` that changed a pixel of it (or its
        size), with the frame's time. The same Screen object is painted on
        while the size stays; copy it to keep a picture."""
        if len(self._frame_offsets) == 0:
            return
        t0 = self._frame_times[0] if start is None else max(float(start), 0.0)
        screen = self.screen_at(t0)
        yield t0, screen
        for frame in self.frames(t0, end):
            screen, changed = replay_frame(screen, frame.width, frame.height, frame.data, changed=True)
            if changed:
                yield frame.t, screen

    def export(self, path: str | os.PathLike[str], *, speed: float = 1.0, idle_limit: float | None = None,
               start: float | None = None, end: float | None = None, size: tuple[int, int] | None = None,
               progress: bool = False, force: bool = False) -> int:
        """Write the recording as a video, the format from the suffix of
        `path` (.mp4, .webm, .mkv, .gif, .apng); returns the number of video
        frames. Needs the ``video`` extra; see :func:`quell_bridge.export.export`."""
        from .export import export

        return export(self, path, speed=speed, idle_limit=idle_limit, start=start, end=end, size=size,
               progress=progress, force=force)

    # -- the file

    def close(self) -> None:
        """Close the file, if the Recording opened it."""
        if self._own_file:
            self._file.close()

    def __enter__(self) -> Recording:
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        self.close()


def _kind_table(*kinds: int) -> bytes:
    return bytes(1 if k in kinds else 0 for k in range(256))


_KNOWN_KINDS: Final = _kind_table(FRAME, MARKER, SNAPSHOT)
_TIMED_KINDS: Final = _kind_table(FRAME, MARKER)
_FRAME_KIND: Final = _kind_table(FRAME)
_MARKER_KIND: Final = _kind_table(MARKER)
_SNAPSHOT_KIND: Final = _kind_table(SNAPSHOT)


# ---------------------------------------------------------------------------
# Repair


class Repair(NamedTuple):
    """What `repair` did: the bytes of torn tail it cut off, and whether it
    wrote the closing index that the writer never wrote."""

    cut: int
    closed: bool


def repair(path: str | os.PathLike[str]) -> Repair:
    """Cut off a torn tail (a last record that the file ends inside, and any
    damage up to the end), and close a recording whose writer never closed
    it, with the index of its sound records. A recording that a Recorder
    holds is not touched: BlockingIOError."""
    path = Path(path)
    with open(path, "r+b") as file:
        try:
            fcntl.flock(file.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            raise BlockingIOError(errno.EWOULDBLOCK, "a Recorder is writing this recording; it was not changed",
                                  str(path)) from None
        recording = Recording(cast("IO[bytes]", file))
        damaged = recording.damaged  # reads the file through
        size = file.seek(0, io.SEEK_END)
        cut = 0
        if damaged and damaged[-1][1] == size:
            cut = size - damaged[-1][0]
            file.truncate(damaged[-1][0])
        if recording.complete:
            return Repair(cut, False)
        end = file.seek(0, io.SEEK_END)
        entries = sorted(
            [(o, FRAME, t, e - o - RECORD_OVERHEAD, w, h, 0) for o, e, t, w, h in zip(
                recording._frame_offsets, recording._frame_ends, recording._frame_times,
                recording._frame_widths, recording._frame_heights)]
            + [(o, MARKER, t, n, 0, 0, 0) for o, t, n in recording._marker_entries]
            + [(x.offset, SNAPSHOT, x.t, x.length, x.width, x.height, x.after) for x in recording._snapshots])
        columns: list[array[int] | array[float]] = [
            array("Q", (e[0] for e in entries)), array("d", (e[2] for e in entries)),
            array("I", (e[3] for e in entries)), array("I", (e[4] for e in entries)),
            array("I", (e[5] for e in entries)), array("Q", (e[6] for e in entries))]
        index = _index_payload(columns, bytes(e[1] for e in entries))
        last = recording.duration
        records = [_record_header(INDEX, len(index), last), index, CRC.pack(zlib.crc32(index)),
                   _record_header(CLOSE, CLOSE_PAYLOAD.size, last)]
        close = CLOSE_PAYLOAD.pack(end)
        records += [close, CRC.pack(zlib.crc32(close))]
        file.write(b"".join(records))
        file.flush()
        os.fsync(file.fileno())
        return Repair(cut, True)
