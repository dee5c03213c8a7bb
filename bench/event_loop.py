"""How an asyncio event loop fares while frames are decoded in a worker thread.

    python bench/event_loop.py [--frames N] [--rounds N]

The loop runs a ticker (sleep 1 ms, count, again) while it awaits
``asyncio.to_thread`` of each of N full 1920x1080 frames, decoded by
``Screen.apply`` (which releases the interpreter lock while it decodes) or
by ``decode_frame`` (which holds it). Printed: the ticks the ticker made and
the longest of its 1 ms sleeps, the median over the rounds.
"""

from __future__ import annotations

import argparse
import asyncio
import statistics
import sys
import time
from pathlib import Path
from typing import Callable

sys.path.insert(0, str(Path(__file__).resolve().parent))
import corpus  # noqa: E402

from quell_bridge import Screen, decode_frame  # noqa: E402


async def run(decode: Callable[[], object], frames: int) -> tuple[int, float]:
    ticks, worst, done = 0, 0.0, False

    async def ticker() -> None:
        nonlocal ticks, worst
        while not done:
            t0 = time.perf_counter()
            await asyncio.sleep(0.001)
            worst = max(worst, time.perf_counter() - t0)
            ticks += 1

    task = asyncio.create_task(ticker())
    await asyncio.sleep(0)
    for _ in range(frames):
        await asyncio.to_thread(decode)
    done = True
    await task
    return ticks, worst


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=50)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    case = next(c for c in corpus.load_cases(lambda *a, **k: None) if (c.name, c.mode) == ("photo", corpus.MODE_422))
    screen = Screen(case.width, case.height)
    contenders = {"Screen.apply": lambda: screen.apply(case.frame),
                  "decode_frame": lambda: decode_frame(case.frame, case.width, case.height)}
    results: dict[str, list[tuple[int, float]]] = {name: [] for name in contenders}
    for _ in range(args.rounds):  # interleaved
        for name, decode in contenders.items():
            results[name].append(asyncio.run(run(decode, args.frames)))
    print(f"{args.frames} frames ({case.label}) awaited through asyncio.to_thread, median of {args.rounds} rounds\n")
    print("| decoded by | ticks of a 1 ms ticker | its longest sleep ms |")
    print("|---|---:|---:|")
    for name, runs in results.items():
        print(f"| {name} | {statistics.median(t for t, _ in runs):.0f} | "
              f"{statistics.median(w for _, w in runs) * 1e3:.1f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
