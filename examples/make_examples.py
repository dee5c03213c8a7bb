"""Regenerate the example frames in this directory.

    python examples/make_examples.py [--sources DIR]

Draws every source picture itself (Pillow and numpy, nothing random
without a fixed seed), so the frames come out the same on every run:

* ``console-1024x768.422.frame``: a text console during boot, drawn with
  Pillow's built-in bitmap font at double size;
* ``desktop-1280x1024.444.frame``: a desktop with windows, title bars,
  buttons and gradients;
* ``desktop-update-1280x1024.444.frame``: the same desktop after some
  windows changed, coded against the first one (only the changed cells;
  the rest decodes black);
* ``rocket-640x427.444.frame``: a photograph (scikit-image's public-domain
  launch photo of DSCOVR, by SpaceX), whose height is no multiple of the
  cell size.

Each file name carries the size and mode to decode it with, e.g.
``python -m quell_bridge decode examples/console-1024x768.422.frame 1024 768 -o console.png``.
With ``--sources DIR`` the source pictures are written there as PNG.
"""

from __future__ import annotations

import argparse
from pathlib import Path

import numpy as np
from PIL import Image, ImageDraw, ImageFont

from quell_bridge.encoder import MODE_422, MODE_444, encode_frame

HERE = Path(__file__).resolve().parent


def _bitmap_font() -> ImageFont.ImageFont:
    # Pillow's own bitmap font; newer Pillow versions return a scalable font
    # from load_default() and keep the bitmap one under this name.
    loader = getattr(ImageFont, "load_default_imagefont", None)
    return loader() if loader is not None else ImageFont.load_default()  # type: ignore[return-value]


FONT = _bitmap_font()


def _text(draw: ImageDraw.ImageDraw, xy: tuple[int, int], text: str, fill: tuple[int, int, int]) -> None:
    draw.text(xy, text, font=FONT, fill=fill)


# ---------------------------------------------------------------------------
# Text console

BOOT_LOG = [
    ("", "Remote console 1.0 -- press F2 for setup, F12 for network boot"),
    ("", ""),
    ("", "CPU0: 16 cores @ 2.40 GHz   Memory: 65536 MB ECC   Firmware 2.14.1"),
    ("", ""),
    ("ok", "Started Journal Service."),
    ("ok", "Mounted Kernel Configuration File System."),
    ("ok", "Reached target Local File Systems (Pre)."),
    ("ok", "Started Create Static Device Nodes in /dev."),
    ("ok", "Found device SAMSUNG MZ7LH480 system."),
    ("ok", "Activated swap /dev/sda2."),
    ("warn", "Timed out waiting for device /dev/disk/by-label/backup."),
    ("ok", "Reached target Swaps."),
    ("ok", "Started Network Time Synchronization."),
    ("fail", "Failed to start Load/Save RF Kill Switch Status."),
    ("ok", "Started Network Manager."),
    ("ok", "Reached target Network."),
    ("ok", "Started OpenSSH server daemon."),
    ("ok", "Started Serial Getty on ttyS0."),
    ("ok", "Reached target Multi-User System."),
    ("", ""),
    ("", "node07 login: admin"),
    ("", "Password:"),
    ("", "Last login: Tue Mar  4 09:12:55 on ttyS0"),
    ("", "[admin@node07 ~]$ uptime"),
    ("", " 09:14:02 up 0 min,  1 user,  load average: 0.52, 0.14, 0.05"),
    ("", "[admin@node07 ~]$ df -h /"),
    ("", "Filesystem      Size  Used Avail Use% Mounted on"),
    ("", "/dev/sda3       440G   37G  403G   9% /"),
    ("", "[admin@node07 ~]$ _"),
]

CONSOLE_GREY = (170, 170, 170)
CONSOLE_STATUS = {"ok": ("  OK  ", (85, 255, 85)), "warn": (" WARN ", (255, 255, 85)),
                  "fail": ("FAILED", (255, 85, 85))}


def draw_console() -> np.ndarray:
    """A 1024 x 768 boot screen: an 8-colour text mode at double pixel size."""
    small = Image.new("RGB", (512, 384), (0, 0, 0))
    draw = ImageDraw.Draw(small)
    draw.rectangle((0, 0, 511, 12), fill=(0, 0, 170))
    _text(draw, (4, 1), "node07.rack3 - serial over LAN - 80x33", (255, 255, 255))
    y = 18
    for status, line in BOOT_LOG:
        x = 4
        if status:
            label, colour = CONSOLE_STATUS[status]
            _text(draw, (x, y), "[", CONSOLE_GREY)
            _text(draw, (x + 6, y), label, colour)
            _text(draw, (x + 42, y), "]", CONSOLE_GREY)
            x += 54
        _text(draw, (x, y), line, CONSOLE_GREY)
        y += 12
    return np.asarray(small.resize((1024, 768), Image.Resampling.NEAREST))


# ---------------------------------------------------------------------------
# Desktop

def _vertical_gradient(w: int, h: int, top: tuple[int, ...], bottom: tuple[int, ...]) -> Image.Image:
    t = np.linspace(0.0, 1.0, h)[:, None, None]
    rows = (np.array(top) * (1 - t) + np.array(bottom) * t).round().astype(np.uint8)
    return Image.fromarray(np.broadcast_to(rows, (h, w, 3)).copy())


def _horizontal_gradient(w: int, h: int, left: tuple[int, ...], right: tuple[int, ...]) -> Image.Image:
    t = np.linspace(0.0, 1.0, w)[None, :, None]
    cols = (np.array(left) * (1 - t) + np.array(right) * t).round().astype(np.uint8)
    return Image.fromarray(np.broadcast_to(cols, (h, w, 3)).copy())


def _bevel(draw: ImageDraw.ImageDraw, box: tuple[int, int, int, int], face: tuple[int, int, int],
           pressed: bool = False) -> None:
    x0, y0, x1, y1 = box
    light, dark = ((255, 255, 255), (64, 64, 64)) if not pressed else ((64, 64, 64), (255, 255, 255))
    draw.rectangle(box, fill=face)
    draw.line((x0, y0, x1, y0), fill=light)
    draw.line((x0, y0, x0, y1), fill=light)
    draw.line((x0, y1, x1, y1), fill=dark)
    draw.line((x1, y0, x1, y1), fill=dark)


def _button(draw: ImageDraw.ImageDraw, x: int, y: int, label: str, pressed: bool = False) -> None:
    w = 12 + 6 * len(label)
    _bevel(draw, (x, y, x + w, y + 20), (200, 200, 200), pressed)
    _text(draw, (x + 7, y + 5), label, (0, 0, 0))


def _window(canvas: Image.Image, box: tuple[int, int, int, int], title: str, active: bool = True) -> ImageDraw.ImageDraw:
    x0, y0, x1, y1 = box
    draw = ImageDraw.Draw(canvas)
    draw.rectangle((x0 + 4, y0 + 4, x1 + 4, y1 + 4), fill=(20, 30, 50))  # shadow
    _bevel(draw, box, (212, 208, 200))
    colours = ((10, 36, 106), (166, 202, 240)) if active else ((128, 128, 128), (192, 192, 192))
    canvas.paste(_horizontal_gradient(x1 - x0 - 5, 18, *colours), (x0 + 3, y0 + 3))
    _text(draw, (x0 + 8, y0 + 6), title, (255, 255, 255))
    for i, mark in enumerate("x_"):
        bx = x1 - 22 - 20 * i
        _bevel(draw, (bx, y0 + 5, bx + 16, y0 + 19), (212, 208, 200))
        _text(draw, (bx + 5, y0 + 6), mark, (0, 0, 0))
    return draw


def _plasma(w: int, h: int) -> Image.Image:
    """A smooth colourful pattern standing in for a picture on screen."""
    yy, xx = np.mgrid[0:h, 0:w] / 40.0
    v = np.sin(xx) + np.sin(yy * 1.3) + np.sin((xx + yy) * 0.7) + np.sin(np.hypot(xx - 4, yy - 3))
    rgb = np.stack([np.sin(v * 1.1), np.sin(v * 1.1 + 2.1), np.sin(v * 1.1 + 4.2)], axis=-1)
    return Image.fromarray(((rgb + 1) * 127.5).round().astype(np.uint8))


FILES = ["bootlog.txt", "config.yaml", "firmware-2.14.1.bin", "inventory.csv", "notes.md",
         "power-report.pdf", "sensors.json", "sel.log"]


def draw_desktop(width: int = 1280, height: int = 1024, updated: bool = False) -> np.ndarray:
    """A desktop with a file manager, a terminal, a picture viewer and a dialog.

    With `updated`, the terminal has printed more lines, the file manager
    has another file selected, a progress dialog has moved on and the clock
    has changed; everything else is the same.
    """
    canvas = _vertical_gradient(width, height, (58, 110, 165), (12, 40, 80))
    draw = ImageDraw.Draw(canvas)

    # Desktop icons.
    for i, name in enumerate(["Computer", "Network", "Trash"]):
        y = 20 + 80 * i
        draw.rectangle((30, y, 70, y + 40), fill=(240, 220, 120), outline=(60, 50, 20))
        _text(draw, (50 - 3 * len(name), y + 46), name, (255, 255, 255))

    # File manager.
    d = _window(canvas, (120, 60, 620, 500), "Files - /srv/node07", active=not updated)
    _bevel(d, (126, 84, 614, 106), (212, 208, 200))
    for i, label in enumerate(["Back", "Up", "Refresh", "Open"]):
        _button(d, 130 + 70 * i, 85, label)
    d.rectangle((128, 112, 612, 492), fill=(255, 255, 255))
    selected = 4 if updated else 2
    for i, name in enumerate(FILES):
        y = 116 + 22 * i
        if i == selected:
            d.rectangle((130, y - 2, 610, y + 16), fill=(10, 36, 106))
        colour = (255, 255, 255) if i == selected else (0, 0, 0)
        d.rectangle((136, y + 1, 148, y + 13), fill=(100, 140, 200) if i % 3 else (230, 190, 80))
        _text(d, (156, y + 2), name, colour)
        _text(d, (460, y + 2), f"{(i * 7919) % 900 + 12} KB", colour)

    # Terminal.
    d = _window(canvas, (560, 300, 1180, 760), "Terminal - admin@node07", active=updated)
    d.rectangle((563, 324, 1177, 757), fill=(0, 0, 0))
    lines = ["$ ipmitool sdr type temperature", "CPU1 Temp     | 42 degrees C | ok",
             "CPU2 Temp     | 45 degrees C | ok", "Inlet Temp    | 23 degrees C | ok",
             "Exhaust Temp  | 38 degrees C | ok", "$ "]
    if updated:
        lines[-1] = "$ ipmitool chassis power status"
        lines += ["Chassis Power is on", "$ ipmitool sel list | tail -2",
                  "  1a | 03/04 09:13:40 | Power Unit | Redundancy Lost", "$ _"]
    for i, line in enumerate(lines):
        _text(d, (570, 330 + 14 * i), line, (0, 230, 0) if line.startswith("$") else (200, 200, 200))

    # Picture viewer.
    _window(canvas, (700, 40, 1220, 280), "Viewer - rack3.png", active=False)
    canvas.paste(_plasma(514, 214), (703, 63))

    # Progress dialog.
    d = _window(canvas, (180, 560, 500, 700), "Firmware update")
    _text(d, (196, 590), "Writing image to flash...", (0, 0, 0))
    _bevel(d, (196, 612, 484, 632), (255, 255, 255), pressed=True)
    done = 0.75 if updated else 0.35
    canvas.paste(_horizontal_gradient(int(286 * done), 17, (0, 120, 0), (120, 220, 120)), (198, 614))
    _button(d, 300, 650, "Cancel")
    _button(d, 380, 650, "Details", pressed=updated)

    # Task bar.
    taskbar_top = height - 32
    canvas.paste(_vertical_gradient(width, 32, (225, 222, 215), (170, 166, 158)), (0, taskbar_top))
    _button(d, 4, taskbar_top + 5, "Start")
    for i, label in enumerate(["Files", "Terminal", "Viewer", "Firmware update"]):
        _button(d, 80 + 130 * i, taskbar_top + 5, label, pressed=(label == "Terminal") == updated)
    _bevel(d, (width - 90, taskbar_top + 5, width - 6, taskbar_top + 26), (212, 208, 200), pressed=True)
    _text(d, (width - 76, taskbar_top + 10), "09:15" if updated else "09:14", (0, 0, 0))
    return np.asarray(canvas)


# ---------------------------------------------------------------------------
# Photograph

def load_photo() -> np.ndarray:
    """scikit-image's launch photo of DSCOVR (SpaceX, public domain), 640 x 427."""
    from skimage import data

    return data.rocket()


# ---------------------------------------------------------------------------

def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", type=Path, default=HERE, help="where to write the frames (default: here)")
    parser.add_argument("--sources", type=Path, help="also write the source pictures here as PNG")
    args = parser.parse_args()

    desktop = draw_desktop()
    examples = [
        ("console", draw_console(), MODE_422, None),
        ("desktop", desktop, MODE_444, None),
        ("desktop-update", draw_desktop(updated=True), MODE_444, desktop),
        ("rocket", load_photo(), MODE_444, None),
    ]
    args.out.mkdir(parents=True, exist_ok=True)
    if args.sources:
        args.sources.mkdir(parents=True, exist_ok=True)
    for name, picture, mode, previous in examples:
        h, w = picture.shape[:2]
        frame = encode_frame(picture, mode=mode, previous=previous)
        path = args.out / f"{name}-{w}x{h}.{mode}.frame"
        path.write_bytes(frame)
        print(f"{path.name}: {len(frame)} bytes")
        if args.sources:
            Image.fromarray(picture).save(args.sources / f"{name}-{w}x{h}.png")


if __name__ == "__main__":
    main()
