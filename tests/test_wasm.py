"""The decoder in WebAssembly (src/quell_bridge/player/orvik5.wasm), run by
Node.js, against the native module.

Every frame goes onto a screen of each: the painted rectangles, the failure
(its kind and message) and the picture after every frame must be the same,
also after frames that fail, which must leave both pictures as they were.
"""

from __future__ import annotations

import base64
import hashlib
import json
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest

from framebits import FRAME_END, MODE_422, MODE_444, VQ1, VQ1_AT, BitWriter
from quell_bridge import Screen
from quell_bridge.encoder import encode_frame

ROOT = Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
DRIVER = Path(__file__).resolve().parent / "js" / "wasm_screen.js"
NODE = shutil.which("node") or shutil.which("nodejs")

pytestmark = pytest.mark.skipif(NODE is None, reason="Node.js is not installed")


def player_dir() -> Path:
    import quell_bridge

    return Path(quell_bridge.__file__).resolve().parent / "player"


def native(width: int, height: int, frames: list[bytes]) -> list[dict]:
    """What the native Screen does with each frame, in the driver's terms."""
    screen = Screen(width, height)
    results = []
    for frame in frames:
        try:
            result: dict = {"rects": [list(r) for r in screen.apply(frame)]}
        except ValueError as e:
            result = {"error": ["ValueError", str(e)]}
        except MemoryError as e:
            result = {"error": ["MemoryError", str(e)]}
        except BaseException as e:
            if type(e).__name__ != "PanicException":
                raise
            result = {"error": ["PanicException", str(e)]}
        result["sha256"] = hashlib.sha256(bytes(screen)).hexdigest()
        results.append(result)
    return results


def in_wasm(cases: list[tuple[int, int, list[bytes]]], tmp_path: Path) -> list[list[dict]]:
    screens = [{"width": w, "height": h, "frames": [base64.b64encode(f).decode() for f in frames]}
               for w, h, frames in cases]
    path = tmp_path / "cases.json"
    path.write_text(json.dumps(screens))
    run = subprocess.run([NODE, str(DRIVER), str(player_dir()), str(path)],
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


def assert_same(cases: list[tuple[int, int, list[bytes]]], tmp_path: Path) -> None:
    got = in_wasm(cases, tmp_path)
    for (w, h, frames), results in zip(cases, got, strict=True):
        expected = native(w, h, frames)
        for i, (g, e) in enumerate(zip(results, expected, strict=True)):
            assert g == e, f"{w}x{h}, frame {i}"


def example_size(path: Path) -> tuple[int, int]:
    width, height = path.name.split("-")[-1].split(".")[0].split("x")
    return int(width), int(height)


def test_the_examples(tmp_path):
    cases = []
    for path in sorted(EXAMPLES.glob("*.frame")):
        w, h = example_size(path)
        cases.append((w, h, [path.read_bytes()]))
    desktop = (EXAMPLES / "desktop-1280x1024.444.frame").read_bytes()
    update = (EXAMPLES / "desktop-update-1280x1024.444.frame").read_bytes()
    cases.append((1280, 1024, [desktop, update, update[:40], update]))
    assert_same(cases, tmp_path)


def vq1_blocks(count: int, mode: int) -> bytes:
    w = BitWriter().flag(VQ1).vq_entry(0, (81, 90, 240))
    for _ in range(count - 1):
        w.flag(VQ1).vq_entry(0)
    return w.flag(FRAME_END).frame(mode)


def random_frames(rng: np.random.Generator, width: int, height: int, count: int) -> list[bytes]:
    """Encoded pictures and updates, the same damaged, cut short or with a
    broken header, and random bytes: a sequence for one screen."""
    frames: list[bytes] = []
    previous = None
    for _ in range(count):
        mode = MODE_422 if rng.random() < 0.5 else MODE_444
        smooth = rng.integers(0, 256, (height // 8 + 2, width // 8 + 2, 3), dtype=np.uint8)
        picture = np.repeat(np.repeat(smooth, 8, 0), 8, 1)[:height, :width].copy()
        noisy = rng.random((height, width)) < 0.3
        picture[noisy] = rng.integers(0, 256, (int(noisy.sum()), 3), dtype=np.uint8)
        frame = encode_frame(picture, mode=mode, previous=previous if rng.random() < 0.5 else None)
        previous = picture
        kind = rng.integers(0, 6)
        if kind == 1 and len(frame) > 12:  # damaged block contents
            data = bytearray(frame)
            for at in rng.integers(4, len(data), 1 + len(data) // 50):
                data[at] = int(rng.integers(0, 256))
            frame = bytes(data)
        elif kind == 2:  # cut short
            frame = frame[: int(rng.integers(0, len(frame) + 1))]
        elif kind == 3:  # random bytes after a valid or a random header
            header = frame[:4] if rng.random() < 0.7 else bytes(rng.integers(0, 256, 4, dtype=np.uint8))
            frame = header + bytes(rng.integers(0, 256, int(rng.integers(0, 3000)), dtype=np.uint8))
        elif kind == 4:  # no FRAME_END within the block limit
            frame = vq1_blocks(int(rng.integers(4096, 4200)), mode)
        frames.append(frame)
    return frames


def test_random_frames(tmp_path):
    rng = np.random.default_rng(20)
    sizes = [(64, 48), (37, 29), (16, 16), (1, 1), (200, 120), (255 * 16 + 5, 17), (0, 24), (24, 0)]
    cases = [(w, h, random_frames(rng, w, h, 12)) for w, h in sizes]
    cases[0][2][3:3] = [b"", b"\0\x01\xa6", bytes.fromhex("000001A6000000B0") + bytes(4)]
    results = in_wasm(cases, tmp_path)
    errors = {r["error"][1].split(":")[0] for res in results for r in res if "error" in r}
    # The sequences reach every failure that a frame can cause.
    assert {"codec_data too short (< 4 bytes)", "codec_data too short for bitstream init",
            "unknown block flag", "exceeded block limit without FRAME_END marker"} <= errors
    assert any(e.startswith("unknown mode") for e in errors)
    assert_same(cases, tmp_path)


def test_explicit_cells_outside_the_picture(tmp_path):
    w = BitWriter()
    for x, y in [(0, 0), (255, 255), (3, 1), (1, 0), (200, 2)]:
        w.flag(VQ1_AT, x, y).vq_entry(0, (200, 60, 180))
    frame = w.flag(FRAME_END).frame(MODE_444)
    assert_same([(30, 10, [frame, frame]), (8, 8, [frame])], tmp_path)


def test_the_javascript_interface():
    run = subprocess.run([NODE, "--test", str(DRIVER.with_name("decoder.test.js"))],
                         capture_output=True, text=True, timeout=120,
                         env={"QUELL_PLAYER_DIR": str(player_dir()), "PATH": "/usr/bin:/bin"})
    assert run.returncode == 0, run.stdout + run.stderr


@pytest.mark.skipif(shutil.which("emcmake") is None, reason="emscripten is not installed")
def test_the_module_is_the_one_the_sources_make(tmp_path):
    """orvik5.wasm is kept in the source tree: it must be rebuilt
    (scripts/build-wasm) whenever the core changes."""
    out = tmp_path / "orvik5.wasm"
    run = subprocess.run([str(ROOT / "scripts" / "build-wasm"), str(out)], capture_output=True, text=True,
                         env={**__import__("os").environ, "BUILD": str(tmp_path / "build")}, timeout=600)
    assert run.returncode == 0, run.stdout + run.stderr
    committed = ROOT / "src" / "quell_bridge" / "player" / "orvik5.wasm"
    assert out.read_bytes() == committed.read_bytes(), "run scripts/build-wasm and commit orvik5.wasm"
