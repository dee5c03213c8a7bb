"""Recordings: what a Recorder writes a Recording reads back exactly; the
screen at any time is the replay from the start; killed writers, flipped
bytes, cut files and hostile records lose only what they touch."""

from __future__ import annotations

import io
import math
import os
import pickle
import random
import signal
import struct
import subprocess
import sys
import threading
import time
import zlib
from datetime import datetime, timezone
from pathlib import Path

import pytest

import quell_bridge.recording as rec
from quell_bridge import Recorder, Recording, Screen
from quell_bridge.recording import replay_frame
from recordings import BROKEN, cells_frame, make_frames, record

WRITER = Path(__file__).resolve().parent / "recordings.py"


def replayed(frames, upto: int) -> Screen | None:
    """The screen after the first `upto` frames, replayed from the start."""
    screen = None
    for data, width, height in frames[:upto]:
        screen, _ = replay_frame(screen, width, height, data)
    return screen


@pytest.fixture()
def small_snapshots(monkeypatch):
    """Snapshots every few frames, so that seeking goes through them."""
    monkeypatch.setattr(rec, "SNAPSHOT_WORK", 600)
    monkeypatch.setattr(rec, "SNAPSHOT_RATIO", 0.0)


@pytest.fixture()
def frames():
    return make_frames(60)


@pytest.fixture()
def recorded(tmp_path, frames, small_snapshots) -> Path:
    path = tmp_path / "r.qrec"
    record(path, frames, markers={0: "boot", 30: "résolution 40 x 24"})
    return path


def all_records(data: bytes) -> list[tuple[int, int, int]]:
    """The (kind, start, end) of every record, read without the module."""
    out, pos = [], rec.FILE_HEADER.size
    while pos + rec.RECORD_HEADER.size <= len(data):
        _, kind, length, _, _ = rec.RECORD_HEADER.unpack_from(data, pos)
        end = pos + rec.RECORD_OVERHEAD + length
        out.append((kind, pos, end))
        pos = end
    return out


def frame_records(data: bytes) -> list[tuple[int, int]]:
    return [(start, end) for kind, start, end in all_records(data) if kind == rec.FRAME]


# ---------------------------------------------------------------------------
# What goes in comes out


def test_round_trip(recorded, frames):
    with Recording(recorded) as r:
        assert r.complete and not r.locked
        assert len(r) == len(frames)
        got = list(r)
        assert [(f.data, f.width, f.height) for f in got] == frames
        assert [f.t for f in got] == [i * 0.1 for i in range(len(frames))]
        assert r.duration == got[-1].t
        assert r.markers == [(0.0, "boot"), (30 * 0.1, "résolution 40 x 24")]
        assert r.sizes == [(0.0, 64, 48), (30 * 0.1, 40, 24)]
        assert r.damaged == []
        assert r.started is not None and r.started.tzinfo is timezone.utc
        assert abs((datetime.now(timezone.utc) - r.started).total_seconds()) < 60
        assert len(r._snapshots) > 3  # seeking below goes through them
    # The same from a file-like object, and from a file without its index.
    data = recorded.read_bytes()
    for source in (io.BytesIO(data), io.BytesIO(data[: -rec.CLOSE_SIZE])):
        r = Recording(source)
        assert [(f.data, f.width, f.height) for f in r] == frames
        assert r.markers == [(0.0, "boot"), (30 * 0.1, "résolution 40 x 24")]


class ReadAndSeekOnly:
    """A file object with nothing but read and seek, as object storage gives."""

    def __init__(self, data: bytes) -> None:
        self._file = io.BytesIO(data)

    def read(self, n: int = -1) -> bytes:
        return self._file.read(n)

    def seek(self, offset: int, whence: int = 0) -> int:
        return self._file.seek(offset, whence)


def test_any_file_object(recorded, frames):
    data = recorded.read_bytes()
    for source in (ReadAndSeekOnly(data), ReadAndSeekOnly(data[:-100])):
        r = Recording(source)
        assert [(f.data, f.width, f.height) for f in r] == frames[: len(r)] and len(r) >= len(frames) - 1
        assert bytes(r.screen_at(4.0)) == bytes(replayed(frames, 41))


def test_default_clock_and_empty_recording(tmp_path):
    path = tmp_path / "r.qrec"
    with Recorder(path) as recorder:
        assert recorder.started.tzinfo is timezone.utc
    r = Recording(path)
    assert (len(r), r.duration, r.sizes, r.markers, list(r), r.damaged) == (0, 0.0, [], [], [], [])
    assert (r.screen_at(5).width, r.screen_at(5).height) == (0, 0)
    with Recorder(path, overwrite=True) as recorder:
        recorder.append(cells_frame([(0, 0)], (200, 90, 90)), 16, 16)
        time.sleep(0.02)
        recorder.mark("later")
        recorder.flush()
    r = Recording(path)
    (t_mark, text), = r.markers
    assert text == "later" and 0.02 <= t_mark < 10 and next(iter(r)).t < t_mark


@pytest.mark.parametrize("call, error", [
    (lambda r: r.append(b"x", 8, 8, t=0.5), "times never go back"),
    (lambda r: r.mark("x", t=0.5), "times never go back"),
    (lambda r: r.append(b"x", 8, 8, t=math.nan), "NaN"),
    (lambda r: r.append(b"x", 8, 8, t=-1), "between 0 and"),
    (lambda r: r.append(b"x", 8, 8, t=math.inf), "between 0 and"),
    (lambda r: r.append(b"x", 70000, 8), "at most 65535 pixels a side"),
    (lambda r: r.append(b"x", 9000, 9000), "at most 65535 pixels a side"),
    (lambda r: r.append(b"x", -1, 8), "at most"),
    (lambda r: r.mark("x" * 70000), "at most 65536 bytes"),
])
def test_recorder_rejects(tmp_path, call, error):
    with Recorder(tmp_path / "r.qrec") as recorder:
        recorder.append(b"frame", 8, 8, t=1.0)
        with pytest.raises(ValueError, match=error):
            call(recorder)
        recorder.append(b"after", 8, 8, t=1.0)  # still usable, nothing half written
    assert [f.data for f in Recording(tmp_path / "r.qrec")] == [b"frame", b"after"]


def test_recorder_file_rules(tmp_path):
    path = tmp_path / "r.qrec"
    path.write_bytes(b"keep me")
    with pytest.raises(FileExistsError, match="overwrite=True"):
        Recorder(path)
    assert path.read_bytes() == b"keep me"
    with Recorder(path, overwrite=True, fsync=True) as recorder:
        # Locked while open, in this process as in another: the second
        # writer fails before touching the file.
        with pytest.raises(BlockingIOError, match="another Recorder"):
            Recorder(path, overwrite=True)
        recorder.append(b"one", 8, 8)
        assert Recording(path).locked
        out = subprocess.run([sys.executable, "-c", f"from quell_bridge import Recorder; Recorder({str(path)!r}, "
                              "overwrite=True)"], capture_output=True, text=True)
        assert out.returncode != 0 and "another Recorder is writing this recording" in out.stderr
    assert not Recording(path).locked
    assert [f.data for f in Recording(path)] == [b"one"]
    recorder.close()  # twice is fine
    with pytest.raises(ValueError, match="closed"):
        recorder.append(b"x", 8, 8)
    with pytest.raises(FileNotFoundError):
        Recorder(tmp_path / "no such dir" / "r.qrec")
    assert not (tmp_path / "no such dir").exists()


def test_appends_from_several_threads(tmp_path, small_snapshots):
    """On the recorder's own clock, from four threads at once: every frame
    kept, in an order whose times never go back."""
    path = tmp_path / "r.qrec"
    frames = make_frames(400, sizes=((64, 48),))
    with Recorder(path) as recorder:
        def write(part: int) -> None:
            for data, width, height in frames[part::4]:
                recorder.append(data, width, height)

        threads = [threading.Thread(target=write, args=(i,)) for i in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    r = Recording(path)
    got = list(r)
    assert sorted(f.data for f in got) == sorted(data for data, _, _ in frames)
    assert r.damaged == [] and all(a.t <= b.t for a, b in zip(got, got[1:]))
    assert bytes(r.screen_at(r.duration)) == bytes(replayed([(f.data, f.width, f.height) for f in got], 400))


def test_not_a_recording(tmp_path):
    for data, message in [(b"", "not a recording"), (b"GIF89a" + bytes(20), "not a recording"),
                          (rec.MAGIC + struct.pack("<II", 2, 0), "version 2 is not supported")]:
        with pytest.raises(ValueError, match=message):
            Recording(io.BytesIO(data))
    with pytest.raises(ValueError, match="needs a path"):
        Recording(io.BytesIO(b""), follow=True)


# ---------------------------------------------------------------------------
# Replay


def test_replay_rules():
    red, green = cells_frame([(0, 0)], (82, 90, 240)), cells_frame([(1, 0)], (145, 54, 34))
    screen, changed = replay_frame(None, 16, 8, red)
    assert changed and bytes(screen)[:3] != b"\0\0\0"
    before = bytes(screen)
    same, changed = replay_frame(screen, 16, 8, BROKEN)  # fails: the screen stays
    assert same is screen and not changed and bytes(screen) == before
    same, changed = replay_frame(screen, 16, 8, cells_frame([], (0, 0, 0)))  # paints nothing
    assert same is screen and not changed
    same, changed = replay_frame(screen, 16, 8, red)  # paints the same pixels again
    assert same is screen and changed
    assert replay_frame(screen, 16, 8, red, changed=True) == (screen, False)
    # Another size starts a black screen of that size, even when the frame fails.
    bigger, changed = replay_frame(screen, 24, 8, BROKEN)
    assert changed and (bigger.width, bigger.height) == (24, 8) and bytes(bigger) == bytes(24 * 8 * 3)
    bigger, changed = replay_frame(bigger, 24, 8, green)
    assert changed and bytes(bigger)[:24] == bytes(24)


def test_screen_at_is_the_replay_from_the_start(recorded, frames):
    r = Recording(recorded)
    times = [f.t for f in r]
    moments = sorted({-1.0, 0.0, 1e9, *times, *(t + 0.05 for t in times)})
    for t in moments:
        n = sum(1 for u in times if u <= t)
        expected = replayed(frames, n) if n else Screen(64, 48)
        got = r.screen_at(t)
        assert (got.width, got.height, bytes(got)) == (expected.width, expected.height, bytes(expected)), t
    # Without the index (the writer was killed), and with every snapshot
    # but the first damaged: the same screens.
    data = bytearray(recorded.read_bytes())
    for snapshot in Recording(recorded)._snapshots[1:]:
        data[snapshot.offset + 40] ^= 0xFF
    r = Recording(io.BytesIO(bytes(data[: -rec.CLOSE_SIZE])))
    for t in moments[::3]:
        n = sum(1 for u in times if u <= t)
        expected = replayed(frames, n) if n else Screen(64, 48)
        assert bytes(r.screen_at(t)) == bytes(expected), t
    with pytest.raises(ValueError, match="NaN"):
        r.screen_at(math.nan)


def test_replay_and_frames_between(recorded, frames):
    r = Recording(recorded)
    steps = [(t, bytes(screen)) for t, screen in r.replay(1.0, 2.0)]
    assert steps[0] == (1.0, bytes(r.screen_at(1.0)))
    for t, picture in steps[1:]:
        assert 1.0 < t <= 2.0 and picture == bytes(r.screen_at(t))
    assert [f.t for f in r.frames(1.0, 2.0)] == [f.t for f in r if 1.0 < f.t <= 2.0]


# ---------------------------------------------------------------------------
# Nothing is lost


def _kill_at_random(tmp_path: Path, frames_file: Path, seed: int) -> tuple[Path, int]:
    """Starts a writer, kills it with SIGKILL at a random moment, returns
    the recording and how many appends had returned."""
    rng = random.Random(seed)
    path = tmp_path / f"killed-{seed}.qrec"
    child = subprocess.Popen([sys.executable, str(WRITER), str(path), str(frames_file), "--snapshot-work", "300"],
                             stdout=subprocess.PIPE, text=True)
    assert child.stdout is not None
    assert child.stdout.readline() == "open\n"
    deadline = time.monotonic() + rng.uniform(0.0, 0.25)
    returned = 0
    while time.monotonic() < deadline:
        line = child.stdout.readline()
        if not line or line == "closed\n":
            break
        returned = int(line) + 1
    child.send_signal(signal.SIGKILL)
    child.wait()
    return path, returned


def test_killed_writer_loses_nothing_that_was_appended(tmp_path):
    frames = make_frames(3000, seed=5)
    frames_file = tmp_path / "frames.pickle"
    frames_file.write_bytes(pickle.dumps(frames))
    for seed in range(16):
        path, returned = _kill_at_random(tmp_path, frames_file, seed)
        r = Recording(path)
        got = [(f.data, f.width, f.height) for f in r]
        # Every frame whose append returned, intact and in order; perhaps
        # the one being appended too; the torn tail reported, nothing else.
        assert returned <= len(got) <= returned + 1 + 64, seed  # + what the pipe had not delivered
        assert got == frames[: len(got)], seed
        size = path.stat().st_size
        assert all(end == size for _, end in r.damaged), (seed, r.damaged)
        if got:
            t = r.duration
            assert bytes(r.screen_at(t)) == bytes(replayed(frames, len(got)))


def test_flipped_bytes_lose_only_what_they_touch(recorded, frames):
    data = recorded.read_bytes()
    records = frame_records(data)
    rng = random.Random(3)
    for offset in rng.sample(range(rec.FILE_HEADER.size, len(data)), 150):
        damaged = bytearray(data)
        damaged[offset] ^= 1 << rng.randrange(8)
        r = Recording(io.BytesIO(bytes(damaged)))
        expected = [f for f, (start, end) in zip(frames, records) if not start <= offset < end]
        got = [(f.data, f.width, f.height) for f in r]
        assert got == expected, offset
        # The one record it touched is damaged, whatever its kind.
        assert r.damaged == [(start, end) for _, start, end in all_records(data) if start <= offset < end]
    # Damage to the magic or the version is the only kind that refuses.
    for offset in range(12):
        damaged = bytearray(data)
        damaged[offset] ^= 0x40
        with pytest.raises(ValueError):
            Recording(io.BytesIO(bytes(damaged)))


def test_cut_at_every_offset(tmp_path, frames):
    path = tmp_path / "r.qrec"
    record(path, frames[:6])
    data = path.read_bytes()
    records = frame_records(data)
    for cut in range(rec.FILE_HEADER.size, len(data)):
        r = Recording(io.BytesIO(data[:cut]))
        whole = sum(1 for _, end in records if end <= cut)
        assert [(f.data, f.width, f.height) for f in r] == frames[:whole], cut
        assert not r.complete
        ranges = r.damaged
        assert all(end == cut for _, end in ranges) and len(ranges) <= 1, cut


def _record_bytes(kind: int, payload: bytes, t: float = 0.0, *, header_crc: int | None = None,
                  length: int | None = None) -> bytes:
    length = len(payload) if length is None else length
    head = struct.pack("<4sB3xId", rec.SYNC, kind, length, t)
    crc = zlib.crc32(head) if header_crc is None else header_crc
    return head + struct.pack("<I", crc) + payload + struct.pack("<I", zlib.crc32(payload))


def _file(*records: bytes) -> bytes:
    start = _record_bytes(rec.START, struct.pack("<q", 0) + b"test")
    return rec.FILE_HEADER.pack(rec.MAGIC, rec.VERSION, 0) + start + b"".join(records)


GOOD = cells_frame([(0, 0)], (120, 100, 200))


def _frame(t: float, width: int = 16, height: int = 8, data: bytes = GOOD) -> bytes:
    return _record_bytes(rec.FRAME, struct.pack("<II", width, height) + data, t)


def _snapshot(after: int, width: int, height: int, picture: bytes, t: float = 0.0) -> bytes:
    return _record_bytes(rec.SNAPSHOT, struct.pack("<QIIB3x", after, width, height, 1) + picture, t)


START_END = rec.FILE_HEADER.size + rec.RECORD_OVERHEAD + 12
FIRST_END = START_END + len(_frame(0.0))


@pytest.mark.parametrize("name, hostile", [
    ("a length of 2**32 - 1", _record_bytes(rec.FRAME, b"", 0.5, length=2**32 - 1)),
    ("a marker longer than markers are", _record_bytes(rec.MARKER, b"x" * 70000, 0.5)),
    ("a marker that is not UTF-8", _record_bytes(rec.MARKER, b"\xff\xfe", 0.5)),
    ("a NaN time", _frame(math.nan)),
    ("an infinite time", _frame(math.inf)),
    ("a size beyond the limits", _frame(0.5, 65536, 1)),
    ("a picture beyond the limits", _frame(0.5, 10000, 10000)),
    ("a frame too short for its size", _record_bytes(rec.FRAME, b"\x01\x00", 0.5)),
    ("a snapshot that inflates to more than its picture",
     _snapshot(FIRST_END, 16, 8, zlib.compress(bytes(16 * 8 * 3 + 1000)))),
    ("a snapshot that inflates to less", _snapshot(FIRST_END, 16, 8, zlib.compress(bytes(10)))),
    ("a snapshot of a million times its size", _snapshot(FIRST_END, 16, 8, zlib.compress(bytes(400_000_000)))),
    ("a snapshot after itself", _snapshot(1 << 40, 16, 8, zlib.compress(bytes(16 * 8 * 3)))),
    ("a snapshot that is not zlib", _snapshot(FIRST_END, 16, 8, b"\x78\x9c garbage")),
    ("a bad header CRC", _record_bytes(rec.FRAME, b"\0" * 8, 0.5, header_crc=0)),
    ("an unknown kind, skipped", _record_bytes(99, b"from a later version", 0.5)),
    ("a second START", _record_bytes(rec.START, struct.pack("<q", 5), 0.5)),
    ("a CLOSE record before the end", _record_bytes(rec.CLOSE, struct.pack("<Q", 16), 0.5)),
])
def test_hostile_records(name, hostile):
    """Each hostile record sits between two sound frames: it is skipped (as
    damage, unless it is of a kind to skip), and both frames still read."""
    r = Recording(io.BytesIO(_file(_frame(0.0), hostile, _frame(1.0))))
    assert [f.t for f in r] == [0.0, 1.0]
    screen = r.screen_at(2.0)  # a hostile snapshot, whatever it claims, is never used
    assert bytes(screen) == bytes(replayed([(GOOD, 16, 8), (GOOD, 16, 8)], 2))
    ranges = r.verify()
    if "skipped" in name:
        assert ranges == []
    else:
        assert ranges and all(start >= FIRST_END for start, _ in ranges), ranges


def test_many_hostile_records_cost_no_more_than_their_number():
    """Many records that each send the reader looking for the next one, or
    snapshots in reverse order: each is dealt with once."""
    lying = _record_bytes(rec.FRAME, b"", 0.5, length=2**32 - 1)  # each runs past the end
    r = Recording(io.BytesIO(_file(_frame(0.0), lying * 40_000, _frame(1.0))))
    assert [f.t for f in r] == [0.0, 1.0] and len(r.damaged) == 1
    n, size = 5000, len(_frame(0.0))
    frames = b"".join(_frame(0.0) for _ in range(n))
    backwards = b"".join(_snapshot(START_END + size * (n - i), 16, 8, b"") for i in range(n))
    r = Recording(io.BytesIO(_file(frames, backwards, _frame(1.0))))
    assert len(r) == n + 1 and len(r._snapshots) == n
    assert bytes(r.screen_at(2.0)) == bytes(replayed([(GOOD, 16, 8)] * (n + 1), n + 1))


def test_times_that_go_back_are_damage():
    data = _file(_frame(1.0), _frame(0.5), _frame(2.0))
    r = Recording(io.BytesIO(data))
    assert [f.t for f in r] == [1.0, 2.0]
    assert len(r.damaged) == 1


def test_a_hostile_index_is_not_trusted(tmp_path, frames):
    """A closing index whose CRC holds but whose entries lie: the file is
    read through instead."""
    path = tmp_path / "r.qrec"
    record(path, frames[:10])
    data = path.read_bytes()
    r = Recording(io.BytesIO(data))
    entries = len(r) + len(r.markers) + len(r._snapshots)
    close = data[-rec.CLOSE_SIZE :]
    (index_offset,) = struct.unpack_from("<Q", close, rec.RECORD_HEADER.size)
    index = bytearray(data[index_offset + rec.RECORD_HEADER.size : -rec.CLOSE_SIZE - 4])
    for column, value in [(0, struct.pack("<Q", 2**63)), (1, struct.pack("<d", math.nan)),
                          (3, struct.pack("<I", 2**31)), (6, b"\x07")]:
        lying = bytearray(index)
        at = 8 + sum(entries * w for w in (8, 8, 4, 4, 4, 8)[:column])
        lying[at : at + len(value)] = value
        forged = (data[:index_offset] + _record_bytes(rec.INDEX, bytes(lying), r.duration)
                  + _record_bytes(rec.CLOSE, struct.pack("<Q", index_offset), r.duration))
        got = Recording(io.BytesIO(forged))
        assert [(f.data, f.width, f.height) for f in got] == frames[:10], column


# ---------------------------------------------------------------------------
# Following a recording that is being written


def start_writer(tmp_path: Path, frames, *options: str) -> tuple[subprocess.Popen[str], Path]:
    """A writer in a process of its own, once its Recorder is open."""
    frames_file = tmp_path / "frames.pickle"
    frames_file.write_bytes(pickle.dumps(frames))
    path = tmp_path / "live.qrec"
    child = subprocess.Popen([sys.executable, str(WRITER), str(path), str(frames_file), *options],
                             stdout=subprocess.PIPE, text=True)
    assert child.stdout is not None and child.stdout.readline() == "open\n"
    return child, path


def test_follow_a_writer_in_another_process(tmp_path):
    frames = make_frames(40, seed=9)
    child, path = start_writer(tmp_path, frames, "--delay", "0.01")
    r = Recording(path, follow=True)
    assert r.locked
    got = [(f.data, f.width, f.height) for f in r]
    child.wait()
    assert got == frames and r.complete


def test_follow_ends_when_the_writer_dies(tmp_path):
    frames = make_frames(4000, seed=2)
    child, path = start_writer(tmp_path, frames, "--delay", "0.001")
    r = Recording(path, follow=True)
    got = []
    for frame in r:
        got.append((frame.data, frame.width, frame.height))
        if len(got) == 20:
            child.send_signal(signal.SIGKILL)
    child.wait()
    assert 20 <= len(got) < len(frames) and got == frames[: len(got)]
    assert not r.complete


def test_follow_in_the_same_process(tmp_path):
    path = tmp_path / "live.qrec"
    frames = make_frames(30, seed=4)
    recorder = Recorder(path)

    def write() -> None:
        for i, (data, width, height) in enumerate(frames):
            recorder.append(data, width, height, t=i * 0.01)
            time.sleep(0.003)
        recorder.close()

    writer = threading.Thread(target=write)
    writer.start()
    got = [(f.data, f.width, f.height) for f in Recording(path, follow=True)]
    writer.join()
    assert got == frames


# ---------------------------------------------------------------------------
# Repair


def test_repair(tmp_path, frames):
    path = tmp_path / "r.qrec"
    record(path, frames[:20])
    data = path.read_bytes()
    records = frame_records(data)
    cut = records[12][0] + 30  # inside the 13th frame: a torn tail
    path.write_bytes(data[:cut])
    done = rec.repair(path)
    assert done == rec.Repair(cut - records[12][0], True)
    r = Recording(path)
    assert r.complete and r.damaged == [] and [(f.data, f.width, f.height) for f in r] == frames[:12]
    assert rec.repair(path) == rec.Repair(0, False)
    # A CLOSE record before sound frames (here over the START record) is
    # damage that repair leaves: it cuts only what ends the file.
    data = bytearray(path.read_bytes())
    data[rec.FILE_HEADER.size : rec.FILE_HEADER.size + rec.CLOSE_SIZE] = data[-rec.CLOSE_SIZE :]
    path.write_bytes(data)
    assert rec.repair(path) == rec.Repair(0, False) and path.read_bytes() == data
    r = Recording(path)
    assert r.damaged == [(rec.FILE_HEADER.size, records[0][0])]  # the START record's place
    assert [(f.data, f.width, f.height) for f in r] == frames[:12]
    with Recorder(tmp_path / "live.qrec") as recorder:
        recorder.append(b"x", 8, 8)
        with pytest.raises(BlockingIOError, match="was not changed"):
            rec.repair(tmp_path / "live.qrec")


# ---------------------------------------------------------------------------
# The fuzz target's seeds and every input it ever failed on


FUZZ = Path(__file__).resolve().parent.parent / "fuzz"


@pytest.mark.parametrize("name", sorted(p.relative_to(FUZZ).as_posix() for d in ("recording_corpus",
                                                                            "recording_regressions")
                                        for p in (FUZZ / d).iterdir()))
def test_fuzz_inputs(name):
    sys.path.insert(0, str(FUZZ))
    try:
        import recording_fuzzer
    finally:
        sys.path.remove(str(FUZZ))
    recording_fuzzer.TestOneInput((FUZZ / name).read_bytes())
