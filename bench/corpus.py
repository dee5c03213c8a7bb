"""The benchmark's pictures and their frames.

Each picture is made here (a photograph from scikit-image's bundled public
domain and CC0 samples, a desktop screen and a text console drawn with
Pillow) and encoded with the package's encoder. Frames and pictures are
cached under build/bench-corpus/<key>/ (or $QUELL_BENCH_CORPUS/<key>/), where
the key is a hash of this file, the encoder and the versions of the libraries
that draw and encode, so a change to any of them makes a new corpus. Where
the corpus is not cached and cannot be made (scikit-image or the encoder's
extra missing), load_cases raises CorpusUnavailable.
"""

from __future__ import annotations

import hashlib
import importlib.metadata
import os
from dataclasses import dataclass
from pathlib import Path

import numpy as np
from PIL import Image, ImageDraw, ImageFont

from quell_bridge.format import MODE_422, MODE_444

ROOT = Path(__file__).resolve().parent.parent
CACHE = Path(os.environ.get("QUELL_BENCH_CORPUS") or ROOT / "build" / "bench-corpus")


class CorpusUnavailable(RuntimeError):
    """The corpus is not cached, and what makes it is not installed."""


@dataclass(frozen=True)
class Case:
    name: str    # e.g. "photo"
    mode: int
    picture: np.ndarray  # (height, width, 3) uint8: what the frame encodes
    frame: bytes
    full_picture: bool   # False for a partial update: the frame paints only some cells
    note: str

    @property
    def width(self) -> int:
        return self.picture.shape[1]

    @property
    def height(self) -> int:
        return self.picture.shape[0]

    @property
    def label(self) -> str:
        return f"{self.name} {self.width}x{self.height} {self.mode}"

    @property
    def file_name(self) -> str:
        return f"{self.name}-{self.width}x{self.height}.{self.mode}.frame"


# ---------------------------------------------------------------------------
# Pictures


def _fit(rgb: np.ndarray, width: int, height: int) -> np.ndarray:
    """Crop to the aspect ratio of width x height around the centre, then
    resize with Lanczos."""
    h, w = rgb.shape[:2]
    if w * height > h * width:
        cw = h * width // height
        rgb = rgb[:, (w - cw) // 2 : (w - cw) // 2 + cw]
    else:
        ch = w * height // width
        rgb = rgb[(h - ch) // 2 : (h - ch) // 2 + ch]
    return np.asarray(Image.fromarray(rgb).resize((width, height), Image.Resampling.LANCZOS))


def photograph(width: int = 1920, height: int = 1080) -> np.ndarray:
    """Four of scikit-image's bundled photographs in a 2 x 2 mosaic: the
    astronaut (NASA, public domain), the coffee cup and the cat Chelsea (both
    CC0) and the rocket launch (SpaceX, public domain)."""
    from skimage import data

    tiles = [data.astronaut(), data.coffee(), data.chelsea(), data.rocket()]
    w2, h2 = width // 2, height // 2
    out = np.zeros((height, width, 3), np.uint8)
    for i, tile in enumerate(tiles):
        y, x = (i // 2) * h2, (i % 2) * w2
        out[y : y + h2, x : x + w2] = _fit(tile, w2, h2)
    return out


def _font(size: int) -> ImageFont.FreeTypeFont | ImageFont.ImageFont:
    return ImageFont.load_default(size=size)


def _window(draw: ImageDraw.ImageDraw, box: tuple[int, int, int, int], title: str,
            accent: tuple[int, int, int]) -> tuple[int, int, int, int]:
    """A window frame with a title bar; returns its client area."""
    x0, y0, x1, y1 = box
    draw.rectangle((x0 + 6, y0 + 6, x1 + 6, y1 + 6), fill=(30, 40, 60))  # shadow
    draw.rectangle(box, fill=(245, 245, 245), outline=(90, 90, 90))
    draw.rectangle((x0, y0, x1, y0 + 30), fill=accent)
    draw.text((x0 + 12, y0 + 7), title, fill=(255, 255, 255), font=_font(15))
    for i, c in enumerate([(230, 80, 70), (240, 190, 60), (90, 190, 90)]):
        cx = x1 - 20 - 24 * i
        draw.ellipse((cx - 7, y0 + 8, cx + 7, y0 + 22), fill=c)
    return x0 + 1, y0 + 31, x1 - 1, y1 - 1


LOREM = (
    "The remote console shows the server's screen as it is drawn, frame by frame. "
    "Cells that did not change since the last frame are not sent again, so a quiet "
    "screen costs almost nothing, and a full repaint a few hundred kilobytes. "
).split()


def _paragraphs(draw: ImageDraw.ImageDraw, area: tuple[int, int, int, int], seed: int) -> None:
    rng = np.random.default_rng(seed)
    x0, y0, x1, y1 = area
    font = _font(14)
    y = y0 + 10
    while y < y1 - 20:
        words = [LOREM[int(i)] for i in rng.integers(0, len(LOREM), 14)]
        line, x = "", x0 + 12
        draw.text((x, y), " ".join(words)[: (x1 - x0 - 24) // 7], fill=(40, 40, 40), font=font)
        y += 20 if rng.random() > 0.15 else 34


def desktop(width: int = 1920, height: int = 1080, clock: str = "09:41",
            terminal_lines: int = 14, progress: float = 0.42) -> np.ndarray:
    """A desktop screen: a gradient wallpaper, icons, four windows (text,
    a terminal, a photograph viewer, a chart) and a task bar with a clock."""
    yy = np.linspace(0, 1, height)[:, None]
    xx = np.linspace(0, 1, width)[None, :]
    wall = np.stack(np.broadcast_arrays(40 + 60 * yy + 20 * xx, 90 + 70 * yy + 0 * xx,
                                        140 + 60 * (1 - xx) * yy), axis=-1)
    img = Image.fromarray(np.clip(wall, 0, 255).astype(np.uint8))
    draw = ImageDraw.Draw(img)
    small = _font(13)

    for i, name in enumerate(["Home", "Trash", "Logs", "Console", "Notes", "Backup"]):
        y = 30 + 100 * i
        draw.rounded_rectangle((30, y, 86, y + 56), 8, fill=(220 - 25 * i, 120 + 15 * i, 80 + 20 * i))
        draw.text((58, y + 62), name, fill=(255, 255, 255), font=small, anchor="mt")

    # A text editor.
    _paragraphs(draw, _window(draw, (140, 60, 900, 640), "notes.txt - Editor", (60, 90, 160)), 1)

    # A terminal.
    x0, y0, x1, y1 = _window(draw, (960, 60, 1840, 520), "root@bmc: ~", (50, 50, 50))
    draw.rectangle((x0, y0, x1, y1), fill=(12, 12, 12))
    mono = _font(14)
    for i in range(terminal_lines):
        text = f"[{i * 0.731:9.3f}] eth0: link up, 1000 Mbps full duplex, flow control rx/tx #{i}"
        draw.text((x0 + 10, y0 + 8 + 20 * i), text, fill=(90, 230, 90) if i % 5 else (230, 230, 90),
                  font=mono)

    # A photograph viewer.
    from skimage import data

    x0, y0, x1, y1 = _window(draw, (960, 570, 1500, 990), "chelsea.png - Viewer", (120, 70, 140))
    img.paste(Image.fromarray(_fit(data.chelsea(), x1 - x0, y1 - y0)), (x0, y0))

    # A chart with a progress bar.
    x0, y0, x1, y1 = _window(draw, (1540, 570, 1880, 990), "Fan speed", (40, 120, 100))
    rng = np.random.default_rng(7)
    pts = np.cumsum(rng.normal(0, 6, 40)) + (y0 + y1) / 2
    xs = np.linspace(x0 + 10, x1 - 10, 40)
    draw.line(list(zip(xs.tolist(), pts.tolist())), fill=(200, 60, 60), width=2)
    for gy in range(y0 + 20, y1 - 60, 40):
        draw.line((x0 + 10, gy, x1 - 10, gy), fill=(200, 200, 200))
    draw.rectangle((x0 + 10, y1 - 40, x1 - 10, y1 - 20), outline=(80, 80, 80))
    draw.rectangle((x0 + 11, y1 - 39, x0 + 11 + int((x1 - x0 - 22) * progress), y1 - 21),
                   fill=(70, 160, 230))

    # The task bar.
    draw.rectangle((0, height - 44, width, height), fill=(32, 34, 40))
    for i in range(8):
        draw.rounded_rectangle((60 + 52 * i, height - 38, 96 + 52 * i, height - 6), 6,
                               fill=(70 + 20 * i, 90, 200 - 15 * i))
    draw.text((width - 70, height - 30), clock, fill=(240, 240, 240), font=_font(16))
    return np.asarray(img)


def partial_update(width: int = 1920, height: int = 1080) -> tuple[np.ndarray, np.ndarray]:
    """(previous, current): the desktop a moment later, with two new terminal
    lines, the clock moved on and the progress bar advanced: about 1% of the
    16 x 16 cells change."""
    before = desktop(width, height)
    after = desktop(width, height, clock="09:42", terminal_lines=16, progress=0.47)
    return before, after


BOOT_LOG = [
    "Starting kernel ...",
    "[    0.000000] Linux version 6.1.0-18-amd64 (debian-kernel@lists.debian.org)",
    "[    0.000000] Command line: BOOT_IMAGE=/vmlinuz-6.1.0-18-amd64 root=UUID=4f2c ro quiet",
    "[    0.000000] BIOS-provided physical RAM map:",
    "[    0.004213] ACPI: RSDP 0x00000000000F05B0 000024 (v02 ALASKA)",
    "[    0.131442] smpboot: CPU0: Intel(R) Xeon(R) CPU @ 2.00GHz (family: 0x6, model: 0x55)",
    "[  OK  ] Started systemd-journald.service - Journal Service.",
    "[  OK  ] Mounted sys-kernel-debug.mount - Kernel Debug File System.",
    "[  OK  ] Reached target network-online.target - Network is Online.",
    "         Starting ssh.service - OpenBSD Secure Shell server...",
    "[FAILED] Failed to start ipmi.service - IPMI event daemon.",
    "See 'systemctl status ipmi.service' for details.",
]


def text_console(width: int = 1024, height: int = 768) -> np.ndarray:
    """A text console: light grey characters on black in a grid of 8 x 16
    pixel character cells, drawn without anti-aliasing, about two thirds
    full."""
    img = Image.new("RGB", (width, height))
    draw = ImageDraw.Draw(img)
    draw.fontmode = "1"
    font = _font(13)
    rows = height // 16
    for row in range(rows * 2 // 3):
        line = BOOT_LOG[row % len(BOOT_LOG)]
        for col, ch in enumerate(line[: width // 8]):
            colour = (170, 170, 170)
            if line.startswith("[  OK  ]") and 2 <= col < 6:
                colour = (80, 255, 80)
            elif line.startswith("[FAILED]") and 1 <= col < 7:
                colour = (255, 80, 80)
            draw.text((col * 8, row * 16 + 1), ch, fill=colour, font=font)
    draw.rectangle((0, (rows * 2 // 3) * 16 + 12, 7, (rows * 2 // 3) * 16 + 14), fill=(170, 170, 170))
    return np.asarray(img)


# ---------------------------------------------------------------------------
# Frames and the cache


def _key() -> str:
    from quell_bridge import encoder

    h = hashlib.sha256()
    h.update(Path(__file__).read_bytes())
    h.update(Path(encoder.__file__).read_bytes())
    h.update(Path(encoder.__file__).with_name("format.py").read_bytes())
    for dist in ("numpy", "pillow", "scikit-image"):
        h.update(f"{dist}={importlib.metadata.version(dist)};".encode())
    return h.hexdigest()[:16]


def _recipes():
    """(name, mode, picture, previous, note) for every case, built lazily."""
    photo = photograph()
    screen = desktop()
    before, after = partial_update()
    yield "photo", MODE_422, photo, None, "photograph mosaic"
    yield "photo", MODE_444, photo, None, "photograph mosaic"
    yield "desktop", MODE_422, screen, None, "desktop screen"
    yield "desktop", MODE_444, screen, None, "desktop screen"
    yield "console", MODE_422, text_console(), None, "text console"
    yield "update", MODE_422, after, before, "partial update of the desktop"
    yield "cell", MODE_422, photo[500:516, 700:716].copy(), None, "one 16x16 cell"


def cache_directory() -> Path:
    """Where the frames of the current encoder are cached."""
    return CACHE / _key()


def _write_whole(path: Path, write) -> None:
    """Writes a file of the corpus through a temporary file beside it, so
    that another process making the same corpus at the same time (CI's
    steps do) never reads it half written."""
    temporary = path.with_name(f".{path.name}.{os.getpid()}")
    with open(temporary, "wb") as f:
        write(f)
    os.replace(temporary, path)


def _cached_cases(directory: Path) -> list[Case] | None:
    index = directory / "index.txt"
    if not index.exists():
        return None
    cases = []
    for line in index.read_text().splitlines():
        name, mode, full, frame_name, note = line.split("\t")
        picture = np.load(directory / frame_name.replace(".frame", ".npy"))
        frame = (directory / frame_name).read_bytes()
        cases.append(Case(name, int(mode), picture, frame, full == "full", note))
    return cases


def corpus_directory(log=print) -> Path:
    """The directory of the current encoder's corpus or, without the encoder,
    of the latest cached one. Raises CorpusUnavailable when there is none."""
    try:
        return CACHE / _key()
    except ImportError as e:  # a decoder without the encoder: use any cached corpus
        found = sorted(CACHE.glob("*/index.txt"), key=lambda p: p.stat().st_mtime)
        if not found:
            raise CorpusUnavailable(f"no cached corpus and no encoder to make one ({e})") from e
        log(f"no encoder ({e}); using the cached corpus {found[-1].parent}")
        return found[-1].parent


def load_cases(log=print) -> list[Case]:
    """The benchmark cases, from the cache or freshly encoded. Raises
    CorpusUnavailable when they are neither cached nor can be made."""
    directory = corpus_directory(log)
    cases = _cached_cases(directory)
    if cases is not None:
        return cases
    try:
        from quell_bridge.encoder import encode_frame

        recipes = list(_recipes())
    except ImportError as e:
        raise CorpusUnavailable(f"no cached corpus, and it cannot be made here ({e})") from e

    log(f"encoding the corpus into {directory} ...")
    directory.mkdir(parents=True, exist_ok=True)
    cases, lines = [], []
    for name, mode, picture, previous, note in recipes:
        frame = encode_frame(picture, mode=mode, previous=previous)
        case = Case(name, mode, picture, frame, previous is None, note)
        _write_whole(directory / case.file_name, lambda f: f.write(frame))
        _write_whole(directory / case.file_name.replace(".frame", ".npy"), lambda f: np.save(f, picture))
        lines.append("\t".join([name, str(mode), "full" if case.full_picture else "partial",
                                case.file_name, note]))
        cases.append(case)
    _write_whole(directory / "index.txt", lambda f: f.write(("\n".join(lines) + "\n").encode()))
    return cases
