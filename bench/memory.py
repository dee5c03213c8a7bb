"""Peak memory of one decode_frame call.

    python bench/memory.py

Each case runs in a fresh interpreter, which reads the peak resident set
(VmHWM in /proc/self/status) before and after one call; the difference is
what the call needed at its peak beyond what the process already had. The
decoder's heap (C++) is invisible to tracemalloc, hence the process figure.
It is compared with what the call must hold at least: the result (the
picture, decoded in place) and the tables (the four Huffman tables' 512 KiB
and a few KiB of the others).

Cases: the bench corpus's 1920x1080 frames (when generated) and a 4096x4096
frame of one-colour cells made here, which needs no encoder.

Then the memory of a wall of screens: --screens screens of 64 x 64 pixels in
one fresh interpreter, each with one frame applied, and the growth of the
resident set (VmRSS) per screen beyond its picture.

Last, what one screen holds beyond its picture over its life (--life, each
size in a fresh interpreter; default 1920x1080 and 16384x16384): the
resident set's growth after one full frame (every cell painted), then after
100 small updates (the first 324 cells, 1% of a 1920x1080 picture's).
"""

from __future__ import annotations

import argparse
import struct
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import corpus  # noqa: E402

TABLES = 4 * 2 * 65536  # the four Huffman tables; the others add a few KiB

CHILD = r"""
import sys
from quell_bridge import decode_frame

def hwm_kib():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])

data = open(sys.argv[1], "rb").read()
width, height = int(sys.argv[2]), int(sys.argv[3])
before = hwm_kib()
picture = decode_frame(data, width, height)
after = hwm_kib()
print(after - before, len(picture))
"""


SCREENS_CHILD = r"""
import sys
from quell_bridge import Screen

def rss_kib():
    for line in open("/proc/self/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])

frame = open(sys.argv[1], "rb").read()
count = int(sys.argv[2])
Screen(64, 64).apply(frame)  # the interpreter's own first-use costs, out of the figure
before = rss_kib()
wall = [Screen(64, 64) for _ in range(count)]
for screen in wall:
    screen.apply(frame)
print(rss_kib() - before)
"""


LIFE_CHILD = r"""
import sys
from quell_bridge import Screen

def rss_kib():
    for line in open("/proc/self/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])

full, small = open(sys.argv[1], "rb").read(), open(sys.argv[2], "rb").read()
width, height = int(sys.argv[3]), int(sys.argv[4])
Screen(64, 64).apply(small)  # the interpreter's own first-use costs, out of the figure
before = rss_kib()
screen = Screen(width, height)
screen.apply(full)
after_full = rss_kib()
for _ in range(100):
    screen.apply(small)
print(before, after_full, rss_kib())
"""

SMALL_CELLS = 324  # 1% of the 8 x 8 cells of a 1920x1080 picture


def flat_frame(width: int, height: int, mode: int = 444, cells: int | None = None) -> bytes:
    """Every cell (or the first `cells` cells) one VQ1 block of a cached
    colour, then FRAME_END."""
    cell = 16 if mode == 422 else 8
    if cells is None:
        cells = -(-width // cell) * -(-height // cell)
    bits = "".join("0101" + "010" for _ in range(cells)) + "1001"  # VQ1, slot 2; FRAME_END
    bits += "0" * (-len(bits) % 32 + 64)
    words = [int(bits[i : i + 32], 2) for i in range(0, len(bits), 32)]
    return struct.pack(">HH", 0, mode) + struct.pack(f"<{len(words)}I", *words)


def measure(path: Path, width: int, height: int) -> tuple[int, int]:
    out = subprocess.run([sys.executable, "-c", CHILD, str(path), str(width), str(height)],
                         check=True, capture_output=True, text=True).stdout.split()
    return int(out[0]) * 1024, int(out[1])


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", default="4096x4096", help="size of the one-colour frame")
    parser.add_argument("--screens", type=int, default=100, help="screens in the wall (0: none)")
    parser.add_argument("--life", nargs="*", default=["1920x1080", "16384x16384"],
                        help="sizes of the screens whose life is measured (none: skip)")
    args = parser.parse_args(argv)
    width, height = (int(v) for v in args.size.split("x"))

    cases: list[tuple[str, Path, int, int]] = []
    scratch = corpus.ROOT / "build" / "bench"
    scratch.mkdir(parents=True, exist_ok=True)
    flat = scratch / f"flat-{width}x{height}.444.frame"
    flat.write_bytes(flat_frame(width, height))
    cases.append((f"one-colour cells {width}x{height} 444", flat, width, height))
    for path in sorted(corpus.CACHE.glob("*/*-1920x1080.*.frame"))[-6:]:
        cases.append((path.name, path, 1920, 1080))

    print("| frame | picture MiB | peak growth MiB | over picture + tables |")
    print("|---|---:|---:|---:|")
    for name, path, w, h in cases:
        growth, size = measure(path, w, h)
        print(f"| {name} | {size / 2**20:.2f} | {growth / 2**20:.2f} "
              f"| {growth / (size + TABLES):.2f}x |")

    if args.screens > 0:
        small = scratch / "flat-64x64.444.frame"
        small.write_bytes(flat_frame(64, 64))
        out = subprocess.run([sys.executable, "-c", SCREENS_CHILD, str(small), str(args.screens)],
                             check=True, capture_output=True, text=True).stdout
        per_screen = int(out) * 1024 / args.screens
        print()
        print(f"{args.screens} screens of 64x64: {per_screen / 2**10:.1f} KiB each "
              f"({(per_screen - 64 * 64 * 3) / 2**10:.1f} KiB beyond the 12 KiB picture)")

    if args.life:
        small = scratch / f"first-{SMALL_CELLS}-cells.444.frame"
        small.write_bytes(flat_frame(0, 0, cells=SMALL_CELLS))
        print()
        print("| screen | picture MiB | beyond it after a full frame, MiB | after 100 small updates, MiB |")
        print("|---|---:|---:|---:|")
        for size in args.life:
            w, h = (int(v) for v in size.split("x"))
            full = scratch / f"flat-{w}x{h}.444.frame"
            full.write_bytes(flat_frame(w, h))
            out = subprocess.run([sys.executable, "-c", LIFE_CHILD, str(full), str(small), str(w), str(h)],
                                 check=True, capture_output=True, text=True).stdout.split()
            before, after_full, after_small = (int(v) * 1024 for v in out)
            picture = w * h * 3
            print(f"| {w}x{h} | {picture / 2**20:.1f} | {(after_full - before - picture) / 2**20:.1f} "
                  f"| {(after_small - before - picture) / 2**20:.1f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
