"""Decoding speed of quell_bridge against libjpeg-turbo and two floors.

    python bench/run.py [--rounds N] [--chart PATH] [--json PATH] [--portable DIR]

Every contender decodes the same pictures, all in this one process:

- quell_bridge: decode_frame on the frames of the corpus (bench/corpus.py);
- simplejpeg (libjpeg-turbo, fast DCT, fast upsampling) and Pillow
  (libjpeg-turbo, accurate DCT, fancy upsampling) on the same picture as a
  baseline JPEG with the decoder's own quantisation tables and the same
  chroma subsampling (4:2:0 for MODE_422, 4:4:4 for MODE_444);
- floors: zeroing a picture-sized buffer and copying it into a bytes object
  (bytes(bytearray(n)): malloc + memset, then malloc + memcpy), and writing
  the 512 KiB that the four Huffman tables take (bytearray(524288): malloc +
  memset; numpy's zeros would be calloc, which for fresh pages writes
  nothing).

Runs are interleaved: each round times one batch of every contender on every
case, so a slow phase of the machine touches all of them alike. The figure
is the median over the rounds of the time per call.

Then a Screen: one cell applied to a 1920x1080 screen against simplejpeg on
a 16x16 JPEG of that cell, the 1% update and full frames applied against
decode_frame of the same frame, 8 screens on 8 threads against one, and the
memory one screen holds. With --portable DIR the screen figures are also
measured, in a child process, for a copy of the package whose core has no
AVX2 kernels, installed in DIR with

    pip install --no-deps --target DIR -C cmake.define.QUELL_PORTABLE=ON .
"""

from __future__ import annotations

import os

# The corpus is drawn with numpy and scikit-image, whose BLAS would otherwise
# leave worker threads spinning beside the timed calls; one thread is enough.
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import argparse
import gc
import io
import json
import platform
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Callable

import numpy as np
from PIL import Image

sys.path.insert(0, str(Path(__file__).resolve().parent))
import corpus  # noqa: E402

from quell_bridge import Screen, decode_frame, decoder_version  # noqa: E402
from quell_bridge import format as qformat  # noqa: E402

HUFFMAN_TABLE_BYTES = 4 * 2 * 65536
# The frames per second over simplejpeg's that each kind of picture should reach.
SPEED_GOALS = {"photo": 2.0, "desktop": 2.5, "console": 3.0}
QUELL, SIMPLEJPEG, PILLOW = "quell_bridge", "simplejpeg", "Pillow"
FLOOR_PICTURE, FLOOR_TABLES = "zero+copy picture", "write 512 KiB"


def processors() -> str:
    """The processors this process may run on (its affinity mask, which a
    container or taskset narrows), and the machine's when there are more."""
    total = os.cpu_count()
    usable = getattr(os, "process_cpu_count", None)  # Python 3.13
    if usable is not None:
        count = usable()
    elif hasattr(os, "sched_getaffinity"):
        count = len(os.sched_getaffinity(0))
    else:
        count = total
    return f"{count} processors" + (f" (of the machine's {total})" if count != total else "")


def jpeg_of(case: corpus.Case) -> bytes:
    # The decoder's own base quantisers, natural row-major order (with the
    # scale of 16 they are the steps).
    luma = list(qformat.QUANT_LUMA_422 if case.mode == corpus.MODE_422 else qformat.QUANT_LUMA_444)
    chroma = list(qformat.QUANT_CHROMA)
    buf = io.BytesIO()
    Image.fromarray(case.picture).save(buf, "JPEG", qtables=[luma, chroma],
                                       subsampling=2 if case.mode == corpus.MODE_422 else 0)
    return buf.getvalue()


def psnr(a: np.ndarray, b: np.ndarray) -> float:
    mse = float(np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2))
    return float("inf") if mse == 0 else 10 * np.log10(255.0**2 / mse)


def contenders(case: corpus.Case, jpeg: bytes | None) -> dict[str, Callable[[], object]]:
    frame, w, h = case.frame, case.width, case.height
    n = w * h * 3
    out: dict[str, Callable[[], object]] = {QUELL: lambda: decode_frame(frame, w, h)}
    if jpeg is not None:
        try:
            import simplejpeg

            out[SIMPLEJPEG] = lambda: simplejpeg.decode_jpeg(jpeg, fastdct=True, fastupsample=True)
        except ImportError:
            pass

        def pillow() -> bytes:
            im = Image.open(io.BytesIO(jpeg))
            im.load()
            return im.convert("RGB").tobytes()

        out[PILLOW] = pillow
    out[FLOOR_PICTURE] = lambda: bytes(bytearray(n))
    if case.name == "cell":
        out[FLOOR_TABLES] = lambda: bytearray(HUFFMAN_TABLE_BYTES)
    return out


def batch_time(fn: Callable[[], object], calls: int) -> float:
    t0 = time.perf_counter_ns()
    for _ in range(calls):
        fn()
    return (time.perf_counter_ns() - t0) / calls / 1e9


def measure(cases, jpegs, rounds: int, batch_seconds: float, log,
            make=contenders) -> dict[str, dict[str, float]]:
    plan = []
    for case in cases:
        for name, fn in make(case, jpegs[case.label]).items():
            fn()  # warm up
            calls, t = 1, batch_time(fn, 1)
            while t * calls < batch_seconds / 4 and calls < 1 << 20:
                calls *= 2
                t = batch_time(fn, calls)
            plan.append((case.label, name, fn, max(1, int(batch_seconds / max(t, 1e-9)))))
    samples: dict[tuple[str, str], list[float]] = {(c, n): [] for c, n, _, _ in plan}
    gc.disable()
    try:
        for r in range(rounds):
            for label, name, fn, calls in plan:
                samples[(label, name)].append(batch_time(fn, calls))
            log(f"round {r + 1}/{rounds}", end="\r")
    finally:
        gc.enable()
    log("")
    result: dict[str, dict[str, float]] = {}
    for (label, name), ts in samples.items():
        result.setdefault(label, {})[name] = statistics.median(ts)
    return result


def fmt_ms(t: float | None) -> str:
    if t is None:
        return "-"
    return f"{t * 1e3:.3f}" if t < 0.01 else f"{t * 1e3:.2f}"


def tables(cases, jpegs, times) -> str:
    lines = [
        "| picture | mode | frame KiB | JPEG KiB | quell_bridge ms | MP/s | simplejpeg ms "
        "| Pillow ms | zero+copy ms | x simplejpeg | x Pillow |",
        "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for case in cases:
        t = times[case.label]
        q = t[QUELL]
        jpeg = jpegs[case.label]
        mps = case.width * case.height / q / 1e6

        def ratio(name: str) -> str:
            return f"{t[name] / q:.2f}" if name in t else "-"

        jpeg_kib = f"{len(jpeg) / 1024:.1f}" if jpeg else "-"
        lines.append(
            f"| {case.name} {case.width}x{case.height} | {case.mode} | {len(case.frame) / 1024:.1f} "
            f"| {jpeg_kib} | {fmt_ms(q)} | {mps:.0f} | {fmt_ms(t.get(SIMPLEJPEG))} "
            f"| {fmt_ms(t.get(PILLOW))} | {fmt_ms(t.get(FLOOR_PICTURE))} "
            f"| {ratio(SIMPLEJPEG)} | {ratio(PILLOW)} |"
        )
    lines.append("")
    lines.append("x simplejpeg, x Pillow: the peer's time per frame over quell_bridge's "
                 "(above 1: quell_bridge is faster).")
    lines.append("")
    lines.append("| target | measured | goal | met |")
    lines.append("|---|---:|---:|---|")
    for case in cases:
        t = times[case.label]
        q = t[QUELL]
        if case.name in SPEED_GOALS and SIMPLEJPEG in t:
            goal = SPEED_GOALS[case.name]
            got = t[SIMPLEJPEG] / q
            lines.append(f"| {case.label}: frames/s over simplejpeg's | {got:.2f}x | >= {goal}x "
                         f"| {'yes' if got >= goal else 'NO'} |")
        if case.name == "cell":
            got = q / t[FLOOR_TABLES]
            lines.append(f"| {case.label}: time over writing 512 KiB ({fmt_ms(t[FLOOR_TABLES])} ms) "
                         f"| {got:.2f}x | <= 2x | {'yes' if got <= 2 else 'NO'} |")
        if case.name == "update":
            got = q / t[FLOOR_PICTURE]
            lines.append(f"| {case.label}: time over zeroing and copying its picture "
                         f"| {got:.2f}x | <= 1.5x | {'yes' if got <= 1.5 else 'NO'} |")
    return "\n".join(lines)


def chart(cases, times, path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    names = [QUELL, SIMPLEJPEG, PILLOW, FLOOR_PICTURE, FLOOR_TABLES]
    colours = ["#d62728", "#1f77b4", "#9ecae1", "#7f7f7f", "#c7c7c7"]
    fig, ax = plt.subplots(figsize=(11, 5))
    width = 0.16
    for i, (name, colour) in enumerate(zip(names, colours)):
        xs, ys = [], []
        for j, case in enumerate(cases):
            if name in times[case.label]:
                xs.append(j + (i - 2) * width)
                ys.append(1.0 / times[case.label][name])
        if xs:
            ax.bar(xs, ys, width, label=name, color=colour)
    ax.set_yscale("log")
    ax.set_ylabel("frames per second (log scale)")
    ax.set_xticks(range(len(cases)), [c.label.replace(" ", "\n", 1) for c in cases], fontsize=8)
    ax.set_title("Decoding one frame: quell_bridge against libjpeg-turbo and the memory floors")
    ax.legend(fontsize=8, ncols=5, loc="upper center", bbox_to_anchor=(0.5, -0.18))
    ax.grid(axis="y", which="both", alpha=0.3)
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=110)
    plt.close(fig)


# ---------------------------------------------------------------------------
# A screen

APPLY, APPLY_CHANGED, DECODE = "Screen.apply", "Screen.apply(changed=True)", "decode_frame"
SCREEN_W, SCREEN_H = 1920, 1080
THREADS = 8


def screen_contenders(case: corpus.Case, jpeg: bytes | None) -> dict[str, Callable[[], object]]:
    """Screen.apply of the case's frame onto a 1920x1080 screen that already
    shows the desktop, and what it is measured against."""
    screen, other = Screen(SCREEN_W, SCREEN_H), Screen(SCREEN_W, SCREEN_H)
    screen.apply(corpus_frame("desktop", corpus.MODE_422))
    other.apply(corpus_frame("desktop", corpus.MODE_422))
    frame = case.frame
    # With changed=True on a screen of its own; after the first call the
    # frame changes nothing, so every painted cell is compared in full.
    out: dict[str, Callable[[], object]] = {APPLY: lambda: screen.apply(frame),
                                           APPLY_CHANGED: lambda: other.apply(frame, changed=True)}
    if case.name == "cell":
        try:
            import simplejpeg

            out[SIMPLEJPEG] = lambda: simplejpeg.decode_jpeg(jpeg, fastdct=True, fastupsample=True)
        except ImportError:  # an optional peer, as in contenders()
            pass
    else:
        out[DECODE] = lambda: decode_frame(frame, case.width, case.height)
    return out


_CASES: list[corpus.Case] = []


def corpus_frame(name: str, mode: int) -> bytes:
    return next(c.frame for c in _CASES if c.name == name and c.mode == mode)


def screen_cases(cases: list[corpus.Case]) -> list[corpus.Case]:
    _CASES[:] = cases
    wanted = [("cell", 422), ("update", 422), ("photo", 422), ("desktop", 422), ("desktop", 444)]
    return [c for n, m in wanted for c in cases if (c.name, c.mode) == (n, m)]


def frames_per_second(frame: bytes, threads: int, seconds: float) -> float:
    """Frames per second of `threads` threads, each applying `frame` over and
    over onto its own 1920x1080 screen."""
    screens = [Screen(SCREEN_W, SCREEN_H) for _ in range(threads)]
    for s in screens:
        s.apply(frame)
    calls = max(1, int(seconds / batch_time(lambda: screens[0].apply(frame), 3)))
    start = threading.Barrier(threads + 1)

    def work(screen: Screen) -> None:
        start.wait()
        for _ in range(calls):
            screen.apply(frame)

    workers = [threading.Thread(target=work, args=(s,)) for s in screens]
    for w in workers:
        w.start()
    start.wait()
    t0 = time.perf_counter()
    for w in workers:
        w.join()
    return threads * calls / (time.perf_counter() - t0)


def thread_scaling(cases: list[corpus.Case], rounds: int) -> dict[str, dict[str, float]]:
    out: dict[str, dict[str, float]] = {}
    for case in cases:
        if case.name not in ("photo", "desktop", "update"):
            continue
        one, many = [], []
        for _ in range(max(5, rounds // 3)):
            one.append(frames_per_second(case.frame, 1, 0.25))
            many.append(frames_per_second(case.frame, THREADS, 0.25))
        out[case.label] = {"1": statistics.median(one), str(THREADS): statistics.median(many)}
    return out


SCREEN_MEMORY = r"""
import os
import sys
from pathlib import Path
from quell_bridge import Screen

def resident():
    return int(Path("/proc/self/statm").read_text().split()[1]) * os.sysconf("SC_PAGE_SIZE")

frame = Path(sys.argv[1]).read_bytes()
count = 8
base = resident()
screens = [Screen(1920, 1080) for _ in range(count)]
made = resident()
for s in screens:
    s.apply(frame)
painted = resident()
print((made - base) / count, (painted - base) / count)
"""


def screen_memory(full_frame: bytes) -> dict[str, float]:
    """Resident bytes per 1920x1080 screen, in a fresh interpreter: made (its
    tables; the picture's fresh zero pages are not touched yet), then after
    one full frame (the picture and the saved cells that could undo it)."""
    import tempfile

    with tempfile.NamedTemporaryFile(suffix=".frame") as f:
        f.write(full_frame)
        f.flush()
        out = subprocess.run([sys.executable, "-c", SCREEN_MEMORY, f.name], check=True,
                             capture_output=True, text=True).stdout.split()
    return {"made": float(out[0]), "painted": float(out[1]), "picture": SCREEN_W * SCREEN_H * 3}


def screen_figures(cases: list[corpus.Case], jpegs, rounds: int, batch: float, log) -> dict:
    chosen = screen_cases(cases)
    times = measure(chosen, jpegs, rounds, batch, log, make=screen_contenders)
    return {"times": times, "threads": thread_scaling(chosen, rounds),
            "memory": screen_memory(corpus_frame("desktop", corpus.MODE_422))}


def screen_tables(figures: dict[str, dict], cases: list[corpus.Case]) -> str:
    """The screen's table: one column pair per build (e.g. AVX2, portable)."""
    builds = list(figures)
    chosen = screen_cases(cases)
    head = "| case | " + " | ".join(f"{b}: apply ms | {b}: peer ms | {b}: ratio | {b}: changed=True ms | "
                                    f"{b}: its cost" for b in builds) + " | goal |"
    lines = [head, "|---|" + "---:|" * (5 * len(builds)) + "---|"]
    for case in chosen:
        cells = []
        for b in builds:
            t = figures[b]["times"][case.label]
            peer = t.get(SIMPLEJPEG, t.get(DECODE))
            if peer is None:  # simplejpeg not installed
                cells += [fmt_ms(t[APPLY]), "-", "-"]
                continue
            cells += [fmt_ms(t[APPLY]), fmt_ms(peer), f"{t[APPLY] / peer:.3f}x"]
            changed = t.get(APPLY_CHANGED)
            cells += ["", ""] if changed is None else [fmt_ms(changed), f"{100 * (changed / t[APPLY] - 1):+.1f}%"]
        if case.name == "cell":
            what, goal = "one cell onto 1920x1080 (peer: simplejpeg, 16x16 JPEG)", "<= 0.25x"
        elif case.name == "update":
            what, goal = f"{case.label} (peer: decode_frame)", "<= 0.15x"
        else:
            what, goal = f"{case.label} (peer: decode_frame)", "<= 1x"
        lines.append(f"| {what} | " + " | ".join(cells) + f" | {goal} |")
    lines += ["", "| frames per second, 1920x1080 screens | "
              + " | ".join(f"{b}: 1 thread | {b}: {THREADS} threads | {b}: ratio" for b in builds) + " | goal |",
              "|---|" + "---:|" * (3 * len(builds)) + "---|"]
    for label in figures[builds[0]]["threads"]:
        cells = []
        for b in builds:
            f = figures[b]["threads"][label]
            cells += [f"{f['1']:.0f}", f"{f[str(THREADS)]:.0f}", f"{f[str(THREADS)] / f['1']:.2f}x"]
        lines.append(f"| {label} | " + " | ".join(cells) + " | >= 5x |")
    lines += ["", "| memory per 1920x1080 screen | " + " | ".join(builds) + " |",
              "|---|" + "---:|" * len(builds)]
    for key, text in [("made", "made (tables; picture pages untouched)"),
                      ("painted", "after a full frame (+ picture and saved cells)"),
                      ("picture", "the picture itself")]:
        lines.append(f"| {text} | " + " | ".join(f"{figures[b]['memory'][key] / 2**20:.2f} MiB" for b in builds)
                     + " |")
    return "\n".join(lines)


def portable_figures(directory: Path, args, log) -> dict:
    """The screen figures of the copy of the package in `directory`, measured
    in a child process that imports it from there."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(directory.resolve()), os.environ.get("PYTHONPATH", "")]))
    child = [sys.executable, __file__, "--screen-child", "--rounds", str(args.rounds), "--batch", str(args.batch)]
    log(f"portable build from {directory} ...")
    out = subprocess.run(child, env=env, check=True, capture_output=True, text=True)
    figures = json.loads(out.stdout)
    if Path(figures["build"]).resolve().parent != directory.resolve():
        raise SystemExit(f"the child imported quell_bridge from {figures['build']}, not from {directory}")
    return figures


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15, help="rounds of interleaved batches")
    parser.add_argument("--batch", type=float, default=0.02, help="seconds per batch")
    parser.add_argument("--chart", type=Path, default=corpus.ROOT / "build" / "bench" / "chart.png",
                        help="bar chart to write (needs matplotlib)")
    parser.add_argument("--json", type=Path, help="also write the raw figures as JSON")
    parser.add_argument("--only", nargs="*", help="case names to run (photo, desktop, ...)")
    parser.add_argument("--screen-only", action="store_true", help="only the screen's figures")
    parser.add_argument("--portable", type=Path, metavar="DIR",
                        help="also measure the screen with the portable build installed in DIR")
    parser.add_argument("--screen-child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)

    def log(*a, **k):
        print(*a, **k, file=sys.stderr, flush=True)

    try:
        cases = corpus.load_cases(log)
    except corpus.CorpusUnavailable as e:
        raise SystemExit(str(e)) from e
    if args.screen_child or args.screen_only:
        screen_jpegs = {c.label: jpeg_of(c) if c.name == "cell" else None for c in cases}
        figures = screen_figures(cases, screen_jpegs, args.rounds, args.batch, log)
        if args.screen_child:
            import quell_bridge

            figures["build"] = str(Path(quell_bridge.__file__).parent)
            print(json.dumps(figures))
            return 0
        return report_screen(figures, cases, args, log)
    if args.only:
        cases = [c for c in cases if c.name in args.only]
    jpegs: dict[str, bytes | None] = {}
    for case in cases:
        jpegs[case.label] = jpeg_of(case) if case.full_picture else None
        decoded = np.frombuffer(decode_frame(case.frame, case.width, case.height), np.uint8)
        decoded = decoded.reshape(case.picture.shape)
        info = f"{case.label}: frame {len(case.frame)} bytes"
        if case.full_picture:
            jpeg = jpegs[case.label]
            ref = np.asarray(Image.open(io.BytesIO(jpeg)).convert("RGB"))
            info += (f", PSNR {psnr(decoded, case.picture):.1f} dB; JPEG {len(jpeg)} bytes, "
                     f"PSNR {psnr(ref, case.picture):.1f} dB")
        log(info)

    times = measure(cases, jpegs, args.rounds, args.batch, log)
    print(f"{decoder_version()}, Python {platform.python_version()}, {platform.machine()}, {processors()}, "
          f"{args.rounds} rounds, median time per frame\n")
    print(tables(cases, jpegs, times))
    if args.json:
        args.json.parent.mkdir(parents=True, exist_ok=True)
        args.json.write_text(json.dumps(times, indent=1) + "\n")
    try:
        chart(cases, times, args.chart)
        log(f"chart: {args.chart}")
    except ImportError:
        log("matplotlib is not installed: no chart")
    if args.only:
        return 0
    screen_jpegs = {c.label: jpeg_of(c) if c.name == "cell" else None for c in cases}
    print()
    return report_screen(screen_figures(cases, screen_jpegs, args.rounds, args.batch, log), cases, args, log)


def report_screen(figures: dict, cases: list[corpus.Case], args, log) -> int:
    builds = {"AVX2": figures}
    if args.portable:
        builds["portable"] = portable_figures(args.portable, args, log)
    print(f"Screen, {decoder_version()}, {processors()}, median time per call\n")
    print(screen_tables(builds, cases))
    if args.json:
        args.json.parent.mkdir(parents=True, exist_ok=True)
        path = args.json.with_name(args.json.stem + "-screen.json")
        path.write_text(json.dumps(builds, indent=1) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
