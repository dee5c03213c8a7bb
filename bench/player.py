"""The player in the browser: decoding speed against the native module,
seeking in the one-hour recording, playing the boot at 16x, the page size.

    python bench/player.py [--hours H] [--seeks N] [--rounds N] [--boot REC] [--json PATH]

Runs headless chromium (Debian's chromium and chromium-driver) through
Selenium. Figures:

- page: the player page without a recording, in bytes;
- decode: each 1920x1080 frame of the benchmark corpus on a screen, in the
  page's WebAssembly decoder and in the native Screen (one thread), in
  rounds that alternate between the two; the medians and their ratio;
- hour: the one-hour 1920x1080 console of bench/recording.py exported as
  one page: the page's time to be ready, and seeks to random moments
  (quellPlayer.seek until the picture is on the canvas): median and worst;
- boot: the boot example played at 16x from the start to the end: how long
  it took against the ideal (its duration / 16), and how many animation
  frames found the picture behind the clock.
"""

from __future__ import annotations

import argparse
import base64
import json
import random
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import browser  # noqa: E402
import corpus  # noqa: E402

from quell_bridge import Recording, Screen  # noqa: E402
from quell_bridge.page import export_html, player_page  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent


def native_ms(width: int, height: int, frame: bytes, reps: int) -> list[float]:
    screen = Screen(width, height)
    screen.apply(frame)
    out = []
    for _ in range(reps):
        a = time.perf_counter()
        screen.apply(frame)
        out.append((time.perf_counter() - a) * 1e3)
    return out


def page_ms(driver, wasm_b64: str, width: int, height: int, frame: bytes, reps: int) -> list[float]:
    return browser.wait(driver, """
        const bytes = (b64) => Uint8Array.from(atob(b64), c => c.charCodeAt(0));
        window.benchDecoder = window.benchDecoder || await QuellDecoder.load(bytes(args[0]));
        const screen = window.benchDecoder.screen(args[1], args[2]);
        const frame = bytes(args[3]);
        screen.apply(frame);
        const out = [];
        for (let i = 0; i < args[4]; i++) {
          const a = performance.now();
          screen.apply(frame);
          out.push(performance.now() - a);
        }
        screen.free();
        return out;""", wasm_b64, width, height, base64.b64encode(frame).decode(), reps)


def decode(driver, rounds: int, reps: int) -> dict[str, float]:
    wasm = (Path(__import__("quell_bridge").__file__).parent / "player" / "orvik5.wasm").read_bytes()
    wasm_b64 = base64.b64encode(wasm).decode()
    out: dict[str, float] = {}
    for case in corpus.load_cases():
        if (case.width, case.height) != (1920, 1080) or not case.full_picture:
            continue
        native, page = [], []
        for _ in range(rounds):
            native += native_ms(case.width, case.height, case.frame, reps)
            page += page_ms(driver, wasm_b64, case.width, case.height, case.frame, reps)
        key = f"{case.name}_{case.mode}"
        out[f"decode_{key}_native_ms"] = statistics.median(native)
        out[f"decode_{key}_wasm_ms"] = statistics.median(page)
        out[f"decode_{key}_ratio"] = statistics.median(page) / statistics.median(native)
        print(f"  {case.label}: native {statistics.median(native):.2f} ms, "
              f"WebAssembly {statistics.median(page):.2f} ms ({out[f'decode_{key}_ratio']:.2f}x)", flush=True)
    return out


def hour(driver, hours: float, seeks: int, tmp: Path) -> dict[str, float]:
    import recording as bench_recording

    path = tmp / "hour.qrec"
    print(f"writing the {hours:g}-hour recording ...", flush=True)
    bench_recording.make(path, bench_recording.frames(), bench_recording.timeline(hours))
    page = tmp / "hour.html"
    with Recording(path) as r:
        export_html(r, page)
        duration = r.duration
    a = time.perf_counter()
    browser.open_player(driver, page.as_uri())
    ready = time.perf_counter() - a
    rng = random.Random(5)
    times = [rng.uniform(0, duration) for _ in range(seeks)]
    took = browser.wait(driver, """
        const out = [];
        for (const t of args[0]) {
          const a = performance.now();
          await quellPlayer.seek(t);
          out.push(performance.now() - a);
        }
        return out;""", times)
    # The last picture is right.
    with Recording(path) as r:
        want = bytes(r.screen_at(times[-1]))
    got = browser.canvas_rgb(driver).tobytes()
    assert got == want, "the canvas differs from screen_at"
    return {"hour_file_bytes": path.stat().st_size, "hour_page_bytes": page.stat().st_size,
            "hour_ready_s": ready, "hour_seek_median_ms": statistics.median(took),
            "hour_seek_worst_ms": max(took), "hour_seeks": len(took)}


def boot(driver, path: Path, tmp: Path) -> dict[str, float]:
    page = tmp / "boot.html"
    with Recording(path) as r:
        export_html(r, page)
        duration = r.duration
    browser.open_player(driver, page.as_uri())
    wall, stats = browser.wait(driver, """
        quellPlayer.setSpeed(16);
        await quellPlayer.seek(0);
        const a = performance.now();
        quellPlayer.play();
        while (quellPlayer.isPlaying()) await new Promise(r => requestAnimationFrame(r));
        return [(performance.now() - a) / 1000, quellPlayer.getStats()];""")
    return {"boot_duration_s": duration, "boot_16x_wall_s": wall, "boot_16x_ideal_s": duration / 16,
            "boot_16x_ticks": stats["ticks"], "boot_16x_behind_ticks": stats["behindTicks"],
            "boot_16x_max_behind_s": stats["maxBehind"]}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--hours", type=float, default=1.0)
    parser.add_argument("--seeks", type=int, default=40)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--reps", type=int, default=10)
    parser.add_argument("--boot", type=Path, default=ROOT / "examples" / "boot.qrec")
    parser.add_argument("--json", type=Path)
    args = parser.parse_args()
    if browser.missing():
        raise SystemExit(f"bench/player.py: {browser.missing()}")

    results: dict[str, float] = {"page_bytes": len(player_page(b"").encode("utf-8"))}
    print(f"the page without a recording: {results['page_bytes']:,} bytes", flush=True)
    driver = browser.start_browser()
    try:
        with tempfile.TemporaryDirectory() as tmp:
            one = Path(tmp) / "one.html"
            one.write_text(player_page(b""), encoding="utf-8")
            driver.get(one.as_uri())
            print("decoding 1920x1080 frames (median of the rounds):", flush=True)
            results.update(decode(driver, args.rounds, args.reps))
            results.update(hour(driver, args.hours, args.seeks, Path(tmp)))
            print(f"  the hour: {results['hour_file_bytes'] / 1e6:.1f} MB, page ready in "
                  f"{results['hour_ready_s']:.2f} s; seek median {results['hour_seek_median_ms']:.0f} ms, "
                  f"worst {results['hour_seek_worst_ms']:.0f} ms", flush=True)
            if args.boot.exists():
                results.update(boot(driver, args.boot, Path(tmp)))
                print(f"  the boot at 16x: {results['boot_16x_wall_s']:.2f} s for {results['boot_16x_ideal_s']:.2f} s "
                      f"ideal, {results['boot_16x_behind_ticks']} of {results['boot_16x_ticks']} animation frames "
                      "behind", flush=True)
            else:
                print(f"  no {args.boot}: the boot at 16x not measured", flush=True)
    finally:
        driver.quit()
    if args.json:
        args.json.write_text(json.dumps(results, indent=2) + "\n")


if __name__ == "__main__":
    main()
