"""How often the interpreter's exit goes wrong while daemon threads paint.

    python bench/exit_soak.py [--runs N] [--jobs J]

While the interpreter finalises it ends each daemon thread that asks for the
interpreter lock back. Each run is a fresh interpreter whose daemon threads
apply frames onto screens while the main thread returns: the example frames
and failing ones, 8 threads on 3 screens; and, as a second case, the one
thread of a failing frame on one screen. A run counts as failed when the
child does not exit with status 0 and nothing on standard error. The pytest
suite runs a few tens of these (tests/test_screen.py); this runs hundreds.
"""

from __future__ import annotations

import argparse
import collections
import pickle
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"

MANY = """
import pickle, sys, threading, time
from quell_bridge import Screen

frames = pickle.loads(sys.stdin.buffer.read())
screens = [Screen(1280, 1024), Screen(640, 480), Screen(1920, 1080)]

def paint(screen, first):
    while True:
        for frame in frames[first:] + frames[:first]:
            try:
                screen.apply(frame)
            except ValueError:
                pass

for i in range(8):
    threading.Thread(target=paint, args=(screens[i % 3], i), daemon=True).start()
time.sleep(float(sys.argv[1]))
"""

ONE = """
import sys, threading, time
from quell_bridge import Screen

screen = Screen(640, 480)
frame = b"\\0\\0\\x01\\xa6" + bytes(8)

def loop():
    while True:
        try:
            screen.apply(frame)
        except ValueError:
            pass

threading.Thread(target=loop, daemon=True).start()
time.sleep(float(sys.argv[1]))
"""

BROKEN = [b"\0\x01\xa6", bytes.fromhex("00001234") + bytes(8), bytes.fromhex("000001A6000000A000000000")]


def run(script: str, data: bytes, seconds: float) -> str:
    child = subprocess.run(
        [sys.executable, "-c", script, str(seconds)], input=data, capture_output=True, timeout=120
    )
    if child.returncode == 0 and not child.stdout and not child.stderr:
        return "ok"
    return f"status {child.returncode}: {child.stderr.decode(errors='replace').strip()[-120:]}"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=200, help="runs of each case")
    parser.add_argument("--jobs", type=int, default=2, help="children at a time")
    args = parser.parse_args()
    frames = [p.read_bytes() for p in sorted(EXAMPLES.glob("*.frame"))] + BROKEN
    cases = {"8 threads, 3 screens, good and failing frames": (MANY, pickle.dumps(frames)), "1 thread, failing frame": (ONE, b"")}
    print(f"Python {sys.version.split()[0]}, {args.runs} runs per case")
    for name, (script, data) in cases.items():
        with ThreadPoolExecutor(args.jobs) as pool:
            outcomes = list(pool.map(lambda i: run(script, data, 0.01 * (1 + i % 10)), range(args.runs)))
        counts = collections.Counter(outcomes)
        failed = args.runs - counts["ok"]
        print(f"{name}: {failed} of {args.runs} failed")
        for outcome, n in counts.most_common():
            if outcome != "ok":
                print(f"  {n} x {outcome}")


if __name__ == "__main__":
    main()
