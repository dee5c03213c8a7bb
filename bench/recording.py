"""Recordings: the size and speed of a one-hour 1920x1080 console recording.

    python bench/recording.py [--hours H] [--seeks N] [--boot REC] [--json PATH]

The recording is made here: a first full frame, then a terminal whose text
scrolls (a line every four seconds on average, in bursts; each scroll
repaints every cell of the text area that changed, as a console's video
engine sends it), a clock in the status line that ticks every second, and
every ten minutes a desktop for two seconds, then the terminal repainted in
full. Its frames are encoded once with the project's
encoder and cached (build/bench-corpus/recording-*): 24 scrolls and 60 clock
ticks, each a cycle that closes on itself, and the repaints.

Figures:

- append: the time of Recorder.append against Screen.apply of the same
  frame on a screen of its own, interleaved frame by frame, snapshots
  included. Their compression runs on the recorder's own thread, whose CPU
  time is given too; the hour is written here in seconds, so appends wait
  for that thread now and then, which they would not at the frames' own
  pace: the figure is given with and without those waits;
- size: the file, its frames and its snapshots;
- opening: Recording(path), the file in the page cache, median of 20;
- screen_at at 300 random times, each the best of three rounds: the median,
  the worst, and the medians of the first and the last tenth of the hour;
- export: MP4 of the boot recording (--boot, default examples/boot.qrec,
  when it exists), as times real time: the best of five exports.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import random
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
from PIL import Image, ImageDraw

sys.path.insert(0, str(Path(__file__).resolve().parent))
import corpus  # noqa: E402

import quell_bridge.recording as recording  # noqa: E402
from quell_bridge import Recorder, Recording, Screen  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
WIDTH, HEIGHT = 1920, 1080
ROWS = (HEIGHT - 24) // 16  # text rows above the status line
SCROLLS, TICKS = 24, 60

LOG = [
    "kernel: nvme nvme0: 16/0/0 default/read/poll queues",
    "systemd[1]: Started session-42.scope - Session 42 of User root.",
    "sshd[2211]: Accepted publickey for root from 10.0.0.7 port 51122 ssh2",
    "ipmi: BMC: fan 3 speed 9200 RPM above upper non-critical threshold",
    "kernel: EXT4-fs (nvme0n1p2): re-mounted. Quota mode: none.",
    "cron[981]: (root) CMD (/usr/lib/sysstat/debian-sa1 1 1)",
    "kernel: mlx5_core 0000:3b:00.0 ens1f0np0: Link up",
    "smartd[744]: Device: /dev/sda [SAT], SMART Usage Attribute: 194 Temperature_Celsius changed from 31 to 32",
]


def terminal(first_line: int, clock: str) -> np.ndarray:
    img = Image.new("RGB", (WIDTH, HEIGHT), (8, 8, 8))
    draw = ImageDraw.Draw(img)
    draw.fontmode = "1"
    font = corpus._font(13)
    for row in range(ROWS):
        n = (first_line + row) % SCROLLS  # so that the cycle of scrolls closes on itself
        text = f"Dec 19 03:00:{n:02} host {LOG[n % len(LOG)]} [{n}]"
        colour = (230, 90, 90) if "ipmi" in text else (170, 170, 170)
        draw.text((4, 2 + 16 * row), text, fill=colour, font=font)
    draw.rectangle((0, HEIGHT - 22, WIDTH, HEIGHT), fill=(30, 60, 120))
    draw.text((WIDTH - 90, HEIGHT - 19), clock, fill=(255, 255, 255), font=font)
    return np.asarray(img)


def _key() -> str:
    from quell_bridge import encoder

    h = hashlib.sha256(Path(__file__).read_bytes())
    h.update(Path(encoder.__file__).read_bytes())
    h.update(Path(corpus.__file__).read_bytes())
    return h.hexdigest()[:16]


def frames(log=print) -> dict[str, list[bytes]]:
    """The cycle's frames: 'first', 'scroll', 'tick', 'repaint'."""
    directory = corpus.CACHE / f"recording-{_key()}"
    kinds = {"first": 1, "scroll": SCROLLS, "tick": TICKS, "repaint": 2}
    if (directory / "done").exists():
        return {k: [(directory / f"{k}-{i}.frame").read_bytes() for i in range(n)] for k, n in kinds.items()}
    from quell_bridge.encoder import encode_frame

    log(f"encoding the recording's frames into {directory} (about a minute) ...")
    directory.mkdir(parents=True, exist_ok=True)
    out: dict[str, list[bytes]] = {k: [] for k in kinds}
    out["first"].append(encode_frame(terminal(0, "03:00:00")))
    for i in range(SCROLLS):
        out["scroll"].append(encode_frame(terminal(i + 1, "03:00:00"), previous=terminal(i, "03:00:00")))
    for i in range(TICKS):
        out["tick"].append(encode_frame(terminal(0, f"03:00:{(i + 1) % 60:02}"),
                                        previous=terminal(0, f"03:00:{i:02}")))
    for i in range(2):
        out["repaint"].append(encode_frame(corpus.desktop(WIDTH, HEIGHT, clock=f"03:{10 * i:02}")))
    for k, items in out.items():
        for i, data in enumerate(items):
            (directory / f"{k}-{i}.frame").write_bytes(data)
    (directory / "done").write_text("")
    return out


def timeline(hours: float, seed: int = 7) -> list[tuple[float, str]]:
    """(t, kind) of every frame of the recording, in order."""
    rng = random.Random(seed)
    end = hours * 3600
    events = [(0.0, "first")]
    events += [(float(s), "tick") for s in range(1, int(end) + 1)]
    # Every ten minutes another screen for a moment (a desktop), and the
    # terminal drawn again in full.
    events += [(600.0 * k + 0.5, "repaint") for k in range(1, int(end // 600) + 1)]
    events += [(600.0 * k + 2.5, "first") for k in range(1, int(end // 600) + 1)]
    t = 0.0
    while True:
        # Bursts: now and then several lines within a second.
        t += rng.expovariate(1 / 4.0) if rng.random() > 0.2 else rng.uniform(0.02, 0.3)
        if t >= end:
            break
        events.append((round(t, 3), "scroll"))
    return sorted(events)


def make(path: Path, cycle: dict[str, list[bytes]], events: list[tuple[float, str]]) -> dict[str, float]:
    """Writes the recording; times every append against Screen.apply of the
    same frame, interleaved."""
    counters = {k: 0 for k in cycle}
    check = Screen(WIDTH, HEIGHT)
    append_time = apply_time = 0.0
    frame_bytes = 0
    thread_cpu, waited = [0.0], [0.0]
    compress, wait = recording.Recorder._write_snapshot, recording.Recorder._wait_for_snapshot

    def timed_snapshot(self, screen, t, after):  # the snapshot thread's own CPU time
        began = time.thread_time()
        compress(self, screen, t, after)
        thread_cpu[0] += time.thread_time() - began

    def timed_wait(self):  # appends waiting for the last snapshot to be written
        began = time.perf_counter()
        wait(self)
        waited[0] += time.perf_counter() - began

    recording.Recorder._write_snapshot = timed_snapshot  # type: ignore[method-assign]
    recording.Recorder._wait_for_snapshot = timed_wait  # type: ignore[method-assign]
    try:
        with Recorder(path, overwrite=True) as recorder:
            for t, kind in events:
                items = cycle[kind]
                if kind == "first":  # the terminal as the first scroll expects it
                    counters["scroll"] = 0
                data = items[counters[kind] % len(items)]
                counters[kind] += 1
                frame_bytes += len(data)
                a = time.perf_counter()
                recorder.append(data, WIDTH, HEIGHT, t=t)
                b = time.perf_counter()
                check.apply(data)
                c = time.perf_counter()
                append_time += b - a
                apply_time += c - b
    finally:
        recording.Recorder._write_snapshot = compress  # type: ignore[method-assign]
        recording.Recorder._wait_for_snapshot = wait  # type: ignore[method-assign]
    return {"append_s": append_time, "apply_s": apply_time, "snapshot_thread_cpu_s": thread_cpu[0],
            "append_waiting_s": waited[0],
            "frames": len(events), "frame_bytes": frame_bytes}


def measure(path: Path, seeks: int) -> dict[str, float]:
    opens = []
    for _ in range(20):
        a = time.perf_counter()
        r = Recording(path)
        opens.append(time.perf_counter() - a)
        r.close()
    r = Recording(path)
    size = path.stat().st_size
    snapshot_bytes = sum(s.length + recording.RECORD_OVERHEAD for s in r._snapshots)
    rng = random.Random(11)
    duration = r.duration
    times = [rng.uniform(0, duration) for _ in range(seeks)]
    # Each moment's best of three rounds: on a machine shared with other
    # work, what the code costs rather than what the neighbours took.
    seek = [float("inf")] * len(times)
    for _ in range(3):
        for i, t in enumerate(times):
            a = time.perf_counter()
            r.screen_at(t)
            seek[i] = min(seek[i], time.perf_counter() - a)
    # The machine's pace at the time: inflating one snapshot, what every
    # seek does once, the best of five.
    snapshot = r._snapshots[len(r._snapshots) // 2]
    inflate = []
    for _ in range(5):
        a = time.perf_counter()
        r._inflate_snapshot(snapshot)
        inflate.append(time.perf_counter() - a)
    early = [s for t, s in zip(times, seek) if t < duration / 10]
    late = [s for t, s in zip(times, seek) if t > duration * 9 / 10]
    # The screens are right: a few against the replay from the start.
    screen = None
    frames = list(r)
    for t in sorted(rng.sample(times, 3)):
        screen = None
        for f in frames:
            if f.t > t:
                break
            screen, _ = recording.replay_frame(screen, f.width, f.height, f.data)
        assert screen is not None and bytes(screen) == bytes(r.screen_at(t)), t
    return {
        "file_bytes": size, "duration_s": duration, "snapshots": len(r._snapshots),
        "snapshot_bytes": snapshot_bytes, "snapshot_share": snapshot_bytes / size,
        "open_ms": statistics.median(opens) * 1e3, "inflate_one_snapshot_ms": min(inflate) * 1e3,
        "seek_median_ms": statistics.median(seek) * 1e3, "seek_worst_ms": max(seek) * 1e3,
        "seek_first_tenth_median_ms": statistics.median(early) * 1e3 if early else float("nan"),
        "seek_last_tenth_median_ms": statistics.median(late) * 1e3 if late else float("nan"),
    }


def export_speed(path: Path, rounds: int = 5) -> dict[str, float]:
    """The best of `rounds` MP4 exports, after one that loads PyAV."""
    r = Recording(path)
    with tempfile.TemporaryDirectory() as tmp:
        r.export(Path(tmp) / "warm.mp4")
        times = []
        for _ in range(rounds):
            a = time.perf_counter()
            frames = r.export(Path(tmp) / "boot.mp4")
            times.append(time.perf_counter() - a)
        took = min(times)
        mp4 = (Path(tmp) / "boot.mp4").stat().st_size
    return {"boot_duration_s": r.duration, "boot_bytes": path.stat().st_size,
            "boot_bytes_per_hour": path.stat().st_size * 3600 / max(r.duration, 1e-9),
            "export_s": took, "export_times_real_time": r.duration / took, "video_frames": frames,
            "mp4_bytes": mp4}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--hours", type=float, default=1.0)
    parser.add_argument("--seeks", type=int, default=300)
    parser.add_argument("--boot", type=Path, default=ROOT / "examples" / "boot.qrec")
    parser.add_argument("--json", type=Path)
    args = parser.parse_args()

    cycle = frames()
    events = timeline(args.hours)
    results: dict[str, float] = {}
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "hour.qrec"
        print(f"writing {len(events)} frames over {args.hours:g} h ...", flush=True)
        results.update(make(path, cycle, events))
        results.update(measure(path, args.seeks))
    if args.boot.exists():
        results.update(export_speed(args.boot))
    else:
        print(f"(no {args.boot}: the export figure needs the boot recording)")

    mb = 1e6
    print(f"\n{results['frames']:.0f} frames, {results['duration_s'] / 3600:.2f} h, "
          f"{results['file_bytes'] / mb:.1f} MB ({results['frame_bytes'] / mb:.1f} MB of frames)")
    live = results["append_s"] - results["append_waiting_s"]
    print(f"append:     {live / results['apply_s']:.2f} x Screen.apply as frames come at their times "
          f"({live:.2f} s against {results['apply_s']:.2f} s); back to back, waiting for the snapshot "
          f"thread, {results['append_s'] / results['apply_s']:.2f} x; the snapshot thread's CPU "
          f"{results['snapshot_thread_cpu_s']:.2f} s")
    print(f"snapshots:  {results['snapshots']:.0f}, {results['snapshot_bytes'] / mb:.1f} MB, "
          f"{results['snapshot_share']:.1%} of the file")
    print(f"opening:    {results['open_ms']:.1f} ms")
    print(f"screen_at:  median {results['seek_median_ms']:.1f} ms, worst {results['seek_worst_ms']:.1f} ms; "
          f"first tenth {results['seek_first_tenth_median_ms']:.1f} ms, "
          f"last tenth {results['seek_last_tenth_median_ms']:.1f} ms (medians); inflating one snapshot "
          f"takes {results['inflate_one_snapshot_ms']:.1f} ms on this machine now")
    if "export_s" in results:
        print(f"boot:       {results['boot_duration_s']:.1f} s, {results['boot_bytes'] / mb:.2f} MB "
              f"({results['boot_bytes_per_hour'] / mb:.0f} MB an hour); MP4 export in "
              f"{results['export_s']:.2f} s, {results['export_times_real_time']:.0f} x real time")
    if args.json:
        args.json.write_text(json.dumps(results, indent=2) + "\n")


if __name__ == "__main__":
    main()
