"""The command line: encode and decode through files, and its one-line errors."""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

import pytest

np = pytest.importorskip("numpy")
Image = pytest.importorskip("PIL.Image")

from quell_bridge import decode_frame  # noqa: E402
from quell_bridge.cli import main  # noqa: E402

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


@pytest.fixture()
def picture(tmp_path: Path) -> Path:
    pixels = np.zeros((40, 50, 3), dtype=np.uint8)
    pixels[:, :25] = (200, 40, 40)
    pixels[10:30, 20:40] = np.arange(20, dtype=np.uint8)[None, :, None] * 10  # a gradient
    path = tmp_path / "picture.png"
    Image.fromarray(pixels).save(path)
    return path


@pytest.fixture()
def frame(tmp_path: Path, picture: Path) -> Path:
    path = tmp_path / "picture.frame"
    assert main(["encode", str(picture), "-o", str(path)]) == 0
    return path


def test_encode_prints_the_size_and_decode_writes_the_picture(tmp_path: Path, picture: Path,
                                                               capsys: pytest.CaptureFixture[str]) -> None:
    out = tmp_path / "f.frame"
    assert main(["encode", str(picture), "-o", str(out), "--mode", "444"]) == 0
    assert capsys.readouterr().out.split() == ["50", "40"]
    png = tmp_path / "back.png"
    assert main(["decode", str(out), "50", "40", "-o", str(png)]) == 0
    with Image.open(png) as image:
        assert image.format == "PNG"
        back = np.asarray(image.convert("RGB"))
    assert back.tobytes() == decode_frame(out.read_bytes(), 50, 40)
    assert np.abs(back.astype(int) - np.asarray(Image.open(picture))).mean() < 2


@pytest.mark.parametrize(("name", "fmt"), [("out.bmp", "BMP"), ("out.jpg", "JPEG"), ("out", "PNG")])
def test_decode_format_follows_the_suffix(tmp_path: Path, frame: Path, name: str, fmt: str) -> None:
    out = tmp_path / "new" / name  # the directory is made as needed
    assert main(["decode", str(frame), "50", "40", "-o", str(out)]) == 0
    with Image.open(out) as image:
        assert image.format == fmt and image.size == (50, 40)


def test_encode_options_reach_the_encoder(tmp_path: Path, picture: Path) -> None:
    from quell_bridge.encoder import encode_frame

    pixels = np.asarray(Image.open(picture).convert("RGB"))
    changed = pixels.copy()
    changed[:8, 40:48] = 255
    changed_path = tmp_path / "changed.png"
    Image.fromarray(changed).save(changed_path)
    out = tmp_path / "update.frame"
    args = ["encode", str(changed_path), "-o", str(out), "--mode", "444", "--low", "--previous", str(picture)]
    assert main(args) == 0
    assert out.read_bytes() == encode_frame(changed, mode=444, low=True, previous=pixels)


@pytest.mark.parametrize(("args", "message"), [
    ([], "required"),
    (["scale"], "invalid choice"),
    (["decode", "{frame}", "50"], "required"),
    (["decode", "{frame}", "fifty", "40", "-o", "{out}.png"], "invalid int"),
    (["decode", "{frame}", "-1", "40", "-o", "{out}.png"], "negative"),
    (["decode", "{missing}", "50", "40", "-o", "{out}.png"], "cannot read"),
    (["decode", "{picture}", "50", "40", "-o", "{out}.png"], "unknown mode"),
    (["decode", "{short}", "50", "40", "-o", "{out}.png"], "codec_data too short"),
    (["decode", "{frame}", str(2**62), "1", "-o", "{out}.png"], "capacity overflow"),
    (["decode", "{frame}", str(2**64), "1", "-o", "{out}.png"], "cannot decode"),
    (["decode", "{frame}", "0", "40", "-o", "{out}.png"], "empty picture"),
    (["decode", "{frame}", "50", "40", "-o", "{out}.nosuchformat"], "unknown file extension"),
    (["decode", "{frame}", "50", "40", "-o", "{frame}/out.png"], "cannot write"),
    (["encode", "{frame}", "-o", "{out}.frame"], "cannot read"),
    (["encode", "{missing}", "-o", "{out}.frame"], "no such file"),
    (["encode", "{picture}", "-o", "{out}.frame", "--mode", "420"], "invalid choice"),
    (["encode", "{picture}", "-o", "{out}.frame", "--previous", "{small}"], "but"),
    (["encode", "{picture}", "-o", "{missing}/out.frame"], "cannot write"),
])
def test_errors_are_one_line_with_status_2(tmp_path: Path, picture: Path, frame: Path, args: list[str],
                                           message: str, capsys: pytest.CaptureFixture[str]) -> None:
    short = tmp_path / "short.frame"
    short.write_bytes(b"\0\0\x01\xa6")
    small = tmp_path / "small.png"
    Image.new("RGB", (3, 3)).save(small)
    paths = {"frame": frame, "picture": picture, "missing": tmp_path / "missing", "out": tmp_path / "out",
             "short": short, "small": small}
    assert main([a.format(**paths) for a in args]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and err.startswith("quell-bridge: error: ")
    assert message in err


def test_help_exits_cleanly(capsys: pytest.CaptureFixture[str]) -> None:
    assert main(["--help"]) == 0
    assert "decode" in capsys.readouterr().out


def test_python_dash_m_runs_the_command_line(tmp_path: Path, frame: Path) -> None:
    out = tmp_path / "out.png"
    run = subprocess.run([sys.executable, "-m", "quell_bridge", "decode", str(frame), "50", "40", "-o", str(out)],
                         capture_output=True, text=True)
    assert run.returncode == 0 and out.exists()
    run = subprocess.run([sys.executable, "-m", "quell_bridge", "decode", str(frame), "50"],
                         capture_output=True, text=True)
    assert run.returncode == 2 and "Traceback" not in run.stderr


@pytest.mark.parametrize("path", sorted(EXAMPLES.glob("*.frame")), ids=lambda p: p.name)
def test_example_frames_decode_at_the_size_in_their_name(tmp_path: Path, path: Path) -> None:
    match = re.fullmatch(r".+-(\d+)x(\d+)\.(422|444)\.frame", path.name)
    assert match, path.name
    width, height, mode = (int(g) for g in match.groups())
    assert path.read_bytes()[2:4] == mode.to_bytes(2, "big")
    assert main(["decode", str(path), str(width), str(height), "-o", str(tmp_path / "out.png")]) == 0
