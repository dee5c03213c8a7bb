"""Fuzz target for the recording reader: any bytes, read as a recording.

    python fuzz/recording_fuzzer.py [CORPUS_DIR ...] [-max_total_time=N]   # with atheris (libFuzzer)
    python fuzz/recording_fuzzer.py --own [--seconds N] [CORPUS_DIR]      # without: a mutator of its own
    python fuzz/recording_fuzzer.py --make-corpus DIR                     # the seed recordings

A file is outside input: whatever the bytes, opening either gives a clear
ValueError (no magic, another version) or a Recording, and then every
question asked of it is answered without another exception, with frames of
sizes within the limits, damage within the file, and a screen_at that is
the replay of the frames it read.
"""

from __future__ import annotations

import argparse
import io
import os
import random
import struct
import sys
import time
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent
CORPUS = HERE / "recording_corpus"

try:
    import atheris
except ImportError:  # the harness below does without it
    atheris = None

if atheris is not None:
    with atheris.instrument_imports(include=["quell_bridge"]):
        import quell_bridge.recording as recording
else:
    import quell_bridge.recording as recording


def TestOneInput(data: bytes) -> None:  # noqa: N802 (libFuzzer's name)
    try:
        r = recording.Recording(io.BytesIO(data))
    except ValueError as e:
        assert "not a recording" in str(e) or "version" in str(e), e
        return
    frames = list(r)
    assert len(frames) <= len(r)
    for f in frames:
        assert f.width <= recording.MAX_SIDE and f.height <= recording.MAX_SIDE
        assert f.width * f.height <= recording.MAX_PIXELS and 0 <= f.t <= recording.MAX_TIME
    assert all(a.t <= b.t for a, b in zip(frames, frames[1:]))
    r.markers
    r.sizes
    for start, end in r.verify():
        assert recording.FILE_HEADER.size <= start < end <= len(data), (start, end)
    assert r.duration >= 0 and (r.started is None or r.started.tzinfo is not None)
    if frames:
        # A few moments, and the last against the replay from the start.
        for t in (frames[0].t, frames[len(frames) // 2].t, r.duration):
            r.screen_at(t)
        # What reads now, after everything above was found: asking for the
        # damage reads the file through, and a forged index may list frames
        # that the read-through does not reach (inside another sound
        # record's payload), so none may be left.
        frames = list(r)
        screen = None
        for f in frames:
            screen, _ = recording.replay_frame(screen, f.width, f.height, f.data)
        if frames and not r._snapshots:  # a snapshot may rightly hold frames that no longer read
            at_end = r.screen_at(frames[-1].t)
            assert screen is not None and bytes(at_end) == bytes(screen)


# ---------------------------------------------------------------------------
# Seeds and a mutator, for runs without atheris


def make_corpus(directory: Path) -> None:
    sys.path.insert(0, str(HERE.parent / "tests"))
    from recordings import make_frames, record

    directory.mkdir(parents=True, exist_ok=True)
    saved = recording.SNAPSHOT_WORK, recording.SNAPSHOT_RATIO
    recording.SNAPSHOT_WORK, recording.SNAPSHOT_RATIO = 200, 0
    try:
        for name, n, markers in [("small", 12, {0: "start", 6: "half"}), ("snapshots", 40, {20: "size"}),
                                 ("one", 1, {})]:
            path = directory / f"{name}.qrec"
            record(path, make_frames(n, seed=n), markers=markers)
            data = path.read_bytes()
            (directory / f"{name}-torn.qrec").write_bytes(data[: len(data) * 2 // 3])
    finally:
        recording.SNAPSHOT_WORK, recording.SNAPSHOT_RATIO = saved


def _mutate(data: bytes, pool: list[bytes], rng: random.Random) -> bytes:
    b = bytearray(data)
    for _ in range(rng.choice((1, 1, 2, 4, 8))):
        if not b:
            b = bytearray(rng.choice(pool))
        choice = rng.randrange(9)
        i = rng.randrange(len(b))
        if choice == 0:
            b[i] ^= 1 << rng.randrange(8)
        elif choice == 1:
            b[i] = rng.randrange(256)
        elif choice == 2:
            del b[i:]
        elif choice == 3:
            del b[i : i + rng.randint(1, 64)]
        elif choice == 4:
            b[i:i] = rng.randbytes(rng.randint(1, 32))
        elif choice == 5:  # a field set to an extreme value, with its CRC made good
            head = b.find(recording.SYNC, i)
            if head >= 0 and head + 24 <= len(b):
                at = head + rng.choice((8, 12, 12))
                value = rng.choice((b"\xff\xff\xff\xff", b"\0\0\0\0", struct.pack("<d", float("nan")),
                                    struct.pack("<d", -1.0), struct.pack("<d", 1e300)))
                b[at : at + len(value)] = value[: 24 - 4 - (at - head)] if at - head < 20 else b""
                b[head + 20 : head + 24] = struct.pack("<I", zlib.crc32(bytes(b[head : head + 20])))
        elif choice == 6:  # a splice from another input
            other = rng.choice(pool)
            j = rng.randrange(len(other) + 1)
            b[i:] = other[j:]
        elif choice == 7:  # a record repeated
            head = b.find(recording.SYNC, i)
            nxt = b.find(recording.SYNC, head + 1) if head >= 0 else -1
            if 0 <= head < nxt:
                b[nxt:nxt] = b[head:nxt]
        else:
            j = rng.randrange(len(b))
            b[i], b[j] = b[j], b[i]
    return bytes(b)


def run_own(seconds: float, directory: Path, seed: int) -> int:
    pool = [p.read_bytes() for p in sorted(directory.glob("*")) if p.is_file()]
    if not pool:
        raise SystemExit(f"no inputs in {directory} (make them with --make-corpus)")
    for data in pool:
        TestOneInput(data)
    rng = random.Random(seed)
    runs, end = 0, time.monotonic() + seconds
    while time.monotonic() < end:
        data = _mutate(rng.choice(pool), pool, rng)
        try:
            TestOneInput(data)
        except BaseException:
            crash = directory.parent / f"recording-crash-{zlib.crc32(data):08x}"
            crash.write_bytes(data)
            print(f"crash: input saved as {crash}", file=sys.stderr)
            raise
        runs += 1
    print(f"{runs} inputs in {seconds:g} s, no failure")
    return 0


def main() -> int:
    if "--own" in sys.argv or "--make-corpus" in sys.argv or atheris is None:
        parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
        parser.add_argument("--own", action="store_true")
        parser.add_argument("--make-corpus", type=Path)
        parser.add_argument("--seconds", type=float, default=float(os.environ.get("FUZZ_SECONDS", 30)))
        parser.add_argument("--seed", type=int, default=int(time.time()))
        parser.add_argument("corpus", nargs="?", type=Path, default=CORPUS)
        args = parser.parse_args()
        if args.make_corpus:
            make_corpus(args.make_corpus)
            return 0
        return run_own(args.seconds, args.corpus, args.seed)
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()
    return 0


if __name__ == "__main__":
    sys.exit(main())
