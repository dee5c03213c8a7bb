"""The recorded boot: the bundled example, and scripts/record-boot itself."""

from __future__ import annotations

import shutil
import subprocess
import sys
from pathlib import Path

import pytest

np = pytest.importorskip("numpy")

from quell_bridge import Recording, decode_frame  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
EXAMPLE = ROOT / "examples" / "boot.qrec"
# The firmware's text mode, the kernel's VESA framebuffer, the bochs driver.
SIZES = [(720, 400), (800, 600), (1280, 800)]


def check_boot(recording: Recording) -> None:
    assert recording.damaged == []
    assert [(w, h) for _, w, h in recording.sizes] == SIZES
    assert recording.markers == [(t, f"resolution {w}x{h}") for t, w, h in recording.sizes]
    frames = list(recording)
    assert len(frames) == len(recording) > 20
    for frame in frames:
        decode_frame(frame.data, frame.width, frame.height)  # every frame decodes
    # The firmware's screen has text at the top, the last screen has the
    # init's words at the bottom.
    firmware = np.asarray(recording.screen_at(recording.sizes[1][0] - 0.001))
    assert firmware.shape == (400, 720, 3) and firmware[:48].any()
    last = np.asarray(recording.screen_at(recording.duration))
    assert last.shape == (800, 1280, 3) and last[400:].any()


def test_bundled_boot_recording():
    check_boot(Recording(EXAMPLE))


def boot_tools() -> bool:
    """QEMU, a kernel, and a busybox that runs without a dynamic loader."""
    busybox = Path("/bin/busybox")
    return bool(shutil.which("qemu-system-x86_64") and list(Path("/boot").glob("vmlinuz-*"))
                and busybox.exists() and b"/ld-linux" not in busybox.read_bytes()[:8192])


@pytest.mark.skipif(not boot_tools(), reason="needs qemu-system-x86_64, a kernel in /boot and busybox-static")
def test_record_boot(tmp_path: Path):
    # About 20 s: the machine boots in emulation and powers itself off.
    out = tmp_path / "boot.qrec"
    result = record_boot("-o", out)
    assert result.returncode == 0, result.stderr
    assert f"{out}: " in result.stdout
    check_boot(Recording(out))
    # Without --overwrite, an existing recording is kept and nothing boots.
    before = out.read_bytes()
    again = record_boot("-o", out)
    assert again.returncode == 2 and again.stderr == f"record-boot: {out} exists (--overwrite replaces it)\n"
    assert out.read_bytes() == before
    # A boot that does not end in time leaves no recording behind.
    cut = tmp_path / "cut.qrec"
    late = record_boot("-o", cut, "--timeout", "1")
    assert late.returncode == 2 and "record-boot: the boot did not end within 1 s" in late.stderr
    assert not cut.exists()


def record_boot(*args: object) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, str(ROOT / "scripts" / "record-boot"), *map(str, args)],
                          capture_output=True, text=True, timeout=300)
