"""How often the interpreter's exit goes wrong while daemon threads paint.

    python bench/exit_soak.py [--runs N] [--jobs J] [--case NAME ...]

While the interpreter finalises it ends each daemon thread that asks for the
interpreter lock back. Each run is a fresh interpreter (this one's
executable, so run it with the interpreter and the installed module to be
measured) whose daemon threads work on screens while the main thread
returns after 10 to 100 ms. The cases:

- good: 8 threads on 3 screens apply the example frames, asking for the
  changed cells every other frame; two of them inspect the frames instead,
  and one copies its screen and loads the copy back now and then;
- failing: the same threads and screens with frames that all fail (short,
  of an unknown mode, with an unknown block flag at once or after cells):
  many more trips through the interpreter lock;
- one: the single thread of one failing frame on one screen.

A run counts as failed when the child does not exit with status 0 and
nothing on standard error. The pytest suite runs a few tens of these
(tests/test_screen.py); this runs hundreds.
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

# The child of the good and failing cases, shared with the pytest suite.
MANY = EXAMPLES.parent / "tests" / "exit_while_painting.py"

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

# Too short, an unknown mode, an unknown block flag at once, and one after
# two VQ cells (mode 444, each cell VQ1 of cached colour 2).
FAILING = [
    b"\0\x01\xa6",
    bytes.fromhex("00001234") + bytes(8),
    bytes.fromhex("000001A6000000A000000000"),
    bytes.fromhex("000001BC") + (0b0101010_0101010_0010 << 14).to_bytes(4, "little") + bytes(8),
]


def run(script: str | Path, data: bytes, seconds: float) -> str:
    # A path is a script file, a string the script itself.
    program = [str(script)] if isinstance(script, Path) else ["-c", script]
    child = subprocess.run(
        [sys.executable, *program, str(seconds)], input=data, capture_output=True, timeout=120
    )
    if child.returncode == 0 and not child.stdout and not child.stderr:
        return "ok"
    return f"status {child.returncode}: {child.stderr.decode(errors='replace').strip()[-120:]}"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=200, help="runs of each case")
    parser.add_argument("--jobs", type=int, default=2, help="children at a time")
    parser.add_argument("--case", action="append", choices=["good", "failing", "one"], help="only these cases")
    args = parser.parse_args()
    good = [p.read_bytes() for p in sorted(EXAMPLES.glob("*.frame"))]
    cases = {
        "good": ("8 threads, 3 screens, good frames", MANY, pickle.dumps(good)),
        "failing": ("8 threads, 3 screens, failing frames", MANY, pickle.dumps(FAILING)),
        "one": ("1 thread, failing frame", ONE, b""),
    }
    import quell_bridge

    print(f"Python {sys.version.split()[0]} ({sys.executable}), module {Path(quell_bridge.__file__).parent}, "
          f"{args.runs} runs per case")
    for key in args.case or cases:
        name, script, data = cases[key]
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
