"""Apply time of full 1920x1080 frames on a Screen of each pixel layout.

    python bench/layouts.py [--rounds N] [--batch SECONDS]

Each frame of the corpus (bench/corpus.py) that covers a whole 1920x1080
picture is applied to one screen of each layout; rounds are interleaved (one
batch of every layout on every frame per round), and the figure is the median
over the rounds of the time per call, with its ratio to RGB's.
"""

from __future__ import annotations

import argparse
import gc
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import corpus  # noqa: E402

from quell_bridge import Screen  # noqa: E402

LAYOUTS = ("RGB", "BGR", "RGBA", "BGRA", "L")


def batch_time(screen: Screen, frame: bytes, calls: int) -> float:
    t0 = time.perf_counter_ns()
    for _ in range(calls):
        screen.apply(frame)
    return (time.perf_counter_ns() - t0) / calls / 1e9


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15, help="rounds of interleaved batches")
    parser.add_argument("--batch", type=float, default=0.05, help="seconds per batch")
    args = parser.parse_args(argv)
    try:
        loaded = corpus.load_cases(log=lambda *a, **k: None)
    except corpus.CorpusUnavailable as e:
        raise SystemExit(str(e)) from e
    cases = [c for c in loaded if c.full_picture and (c.width, c.height) == (1920, 1080)]
    plan = []
    for case in cases:
        for layout in LAYOUTS:
            screen = Screen(case.width, case.height, layout)
            screen.apply(case.frame)
            calls = max(1, int(args.batch / batch_time(screen, case.frame, 2)))
            plan.append((case.label, layout, screen, case.frame, calls))
    samples: dict[tuple[str, str], list[float]] = {(c, l): [] for c, l, *_ in plan}
    gc.disable()
    try:
        for _ in range(args.rounds):
            for label, layout, screen, frame, calls in plan:
                samples[(label, layout)].append(batch_time(screen, frame, calls))
    finally:
        gc.enable()
    print("| frame | " + " | ".join(f"{l} ms" for l in LAYOUTS) + " |")
    print("|---|" + "---:|" * len(LAYOUTS))
    for case in cases:
        rgb = statistics.median(samples[(case.label, "RGB")])
        cells = []
        for layout in LAYOUTS:
            t = statistics.median(samples[(case.label, layout)])
            cells.append(f"{t * 1e3:.2f}" + ("" if layout == "RGB" else f" ({t / rgb:.2f}x)"))
        print(f"| {case.label} | " + " | ".join(cells) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
