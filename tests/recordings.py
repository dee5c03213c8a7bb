"""Frames and recordings for the recording tests, and a writer to run in a
process of its own (python tests/recordings.py OUT FRAMES ...), to be killed
or followed."""

from __future__ import annotations

import argparse
import pickle
import random
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
from framebits import FRAME_END, MODE_444, VQ1_AT, BitWriter  # noqa: E402

Frames = list[tuple[bytes, int, int]]  # (codec_data, width, height)


def cells_frame(cells: list[tuple[int, int]], colour: tuple[int, int, int]) -> bytes:
    """VQ1 blocks of one colour at the given 8 x 8 cells, then FRAME_END."""
    w = BitWriter()
    for i, (x, y) in enumerate(cells):
        w.flag(VQ1_AT, x, y).vq_entry(0, colour if i == 0 else None)
    return w.flag(FRAME_END).frame(MODE_444)


BROKEN = b"\x00\x00\x12\x34 not a frame"  # an unknown mode: fails to decode


def make_frames(n: int, seed: int = 1, sizes: tuple[tuple[int, int], ...] = ((64, 48), (40, 24))) -> Frames:
    """`n` frames that paint a few random cells each: the first size for the
    first half, then the next; every seventh frame fails to decode, and
    every eleventh paints nothing."""
    rng = random.Random(seed)
    frames: Frames = []
    for i in range(n):
        width, height = sizes[min(i * len(sizes) // max(n, 1), len(sizes) - 1)]
        if i % 7 == 6:
            frames.append((BROKEN, width, height))
            continue
        count = 0 if i % 11 == 10 else rng.randint(1, 6)
        cells = [(rng.randrange(-(-width // 8)), rng.randrange(-(-height // 8))) for _ in range(count)]
        colour = (rng.randint(16, 235), rng.randint(16, 240), rng.randint(16, 240))
        frames.append((cells_frame(cells, colour), width, height))
    return frames


def record(path: Path, frames: Frames, times: list[float] | None = None, markers: dict[int, str] | None = None,
           **options: object) -> None:
    from quell_bridge import Recorder

    with Recorder(path, **options) as recorder:  # type: ignore[arg-type]
        for i, (data, width, height) in enumerate(frames):
            if markers and i in markers:
                recorder.mark(markers[i], t=times[i] if times else i * 0.1)
            recorder.append(data, width, height, t=times[i] if times else i * 0.1)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("frames", help="a pickle of the frames")
    parser.add_argument("--snapshot-work", type=int, default=None)
    parser.add_argument("--delay", type=float, default=0.0)
    args = parser.parse_args()
    import quell_bridge.recording as recording

    if args.snapshot_work is not None:
        recording.SNAPSHOT_WORK = args.snapshot_work
    frames: Frames = pickle.loads(Path(args.frames).read_bytes())
    with recording.Recorder(args.out, overwrite=True) as recorder:
        print("open", flush=True)
        for i, (data, width, height) in enumerate(frames):
            recorder.append(data, width, height, t=i * 0.01)
            print(i, flush=True)  # append has returned
            if args.delay:
                time.sleep(args.delay)
    print("closed", flush=True)


if __name__ == "__main__":
    main()
