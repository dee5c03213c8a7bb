"""Two builds of the core, timed in turn on one processor: is the new one faster?

    python bench/compare.py OLD NEW FILE... [--rounds 25] [--calls 3] [--cpu N]

OLD and NEW are two builds of the benchmark driver (``bench/driver.cpp``, built
as its CMakeLists.txt says; copy each build's ``driver`` away before building
the next). FILE... are frame files named ``<name>-<W>x<H>.<mode>.frame``, such
as the bench corpus that ``bench/run.py`` leaves in ``build/bench-corpus``.

On a machine shared with other work, one run of a build and the next one can
differ by more than the change being measured, and a slow minute slows every
call in it alike. So the builds run in turn, a few calls each, for many
rounds, both pinned to one processor, and what counts is each build's fastest
call over all rounds: the time a call takes when nothing else got in its way.
Beside that ratio, the median of the rounds' own ratios (each of NEW's fastest
over OLD's in the same round) shows how far the rounds agree.

First the two builds must give the same picture of every file (the driver's
checksum); the comparison stops otherwise.
"""

from __future__ import annotations

import argparse
import os
import re
import statistics
import subprocess
import sys
from typing import NamedTuple

LINE = re.compile(r"^\S+\s+median\s+(?P<median>[\d.]+) ms\s+min\s+(?P<min>[\d.]+) ms\s+"
                  r"\(\d+ calls, checksum (?P<sum>[0-9a-f]+)\)$")


class Figures(NamedTuple):
    fastest: float  # ms
    checksum: str


def run(driver: str, files: list[str], calls: int, cpu: int, checksums: bool = False) -> list[Figures]:
    """The driver's figures for each file, in their order (two files may share
    a name): its fastest call in ms and the checksum."""
    args = [driver, "-n", str(calls)] + (["-c"] if checksums else []) + files
    out = subprocess.run(args, capture_output=True, text=True,
                         preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
    if out.returncode != 0:
        sys.exit(f"{driver} failed (exit status {out.returncode}):\n{out.stderr}")
    figures = [Figures(float(m["min"]), m["sum"])
               for m in (LINE.match(line.strip()) for line in out.stdout.splitlines()) if m]
    if len(figures) != len(files):
        sys.exit(f"{driver}: expected a line per file, got:\n{out.stdout}{out.stderr}")
    return figures


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("files", nargs="+")
    parser.add_argument("--rounds", type=int, default=25, help="rounds of OLD and NEW in turn")
    parser.add_argument("--calls", type=int, default=3, help="calls per file in each run")
    parser.add_argument("--cpu", type=int, default=None,
                        help="the processor to pin both to (default: the last one this process may run on)")
    a = parser.parse_args()
    cpu = a.cpu if a.cpu is not None else max(os.sched_getaffinity(0))

    old_sums, new_sums = run(a.old, a.files, 1, cpu, True), run(a.new, a.files, 1, cpu, True)
    for path, o, n in zip(a.files, old_sums, new_sums):
        if o.checksum != n.checksum:
            sys.exit(f"{path}: the builds give different pictures (checksums {o.checksum} and {n.checksum})")

    best = {"old": [float("inf")] * len(a.files), "new": [float("inf")] * len(a.files)}
    ratios: list[list[float]] = [[] for _ in a.files]
    for r in range(a.rounds):
        order = [("old", a.old), ("new", a.new)]
        if r % 2:
            order.reverse()
        got = {which: run(driver, a.files, a.calls, cpu) for which, driver in order}
        for i in range(len(a.files)):
            for which in best:
                best[which][i] = min(best[which][i], got[which][i].fastest)
            ratios[i].append(got["new"][i].fastest / got["old"][i].fastest)
        print(f"round {r + 1}/{a.rounds}", end="\r", file=sys.stderr)
    print(file=sys.stderr)

    print(f"processor {cpu}, {a.rounds} rounds of {a.calls} calls; the same pictures\n")
    print("| frame | old ms | new ms | new / old | median of the rounds' ratios |")
    print("|---|---:|---:|---:|---:|")
    for i, path in enumerate(a.files):
        before, after = best["old"][i], best["new"][i]
        print(f"| {path} | {before:.3f} | {after:.3f} | {after / before:.3f} "
              f"| {statistics.median(ratios[i]):.3f} |")


if __name__ == "__main__":
    main()
