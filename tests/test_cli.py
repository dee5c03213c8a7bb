"""The command line: encode and decode through files, and its one-line errors."""

from __future__ import annotations

import importlib
import importlib.metadata
import io
import os
import re
import shlex
import subprocess
import sys
from pathlib import Path

import pytest

np = pytest.importorskip("numpy")
Image = pytest.importorskip("PIL.Image")

import quell_bridge  # noqa: E402
import quell_bridge.cli  # noqa: E402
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
    out = tmp_path / name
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
    (["decode", "{frame}", "50", "-o", "{out}.png"], "both WIDTH and HEIGHT"),
    (["decode", "{frame}", "-o", "{out}.png"], "the picture size is needed"),
    (["decode", "-", "-o", "{out}.png"], "the picture size is needed"),
    (["decode", "{frame}", "fifty", "40", "-o", "{out}.png"], "invalid int"),
    (["decode", "{frame}", "-1", "40", "-o", "{out}.png"], "negative"),
    (["decode", "{missing}", "50", "40", "-o", "{out}.png"], "cannot read"),
    (["decode", "{picture}", "50", "40", "-o", "{out}.png"], "unknown mode"),
    (["decode", "{short}", "50", "40", "-o", "{out}.png"], "codec_data too short"),
    (["decode", "{frame}", str(2**62), "1", "-o", "{out}.png"], "pixels, not 4611686018427387904 x 1"),
    (["decode", "{frame}", str(2**64), "1", "-o", "{out}.png"], "pixels, not 18446744073709551616 x 1"),
    (["decode", "{frame}", "0", "40", "-o", "{out}.png"], "empty picture"),
    (["decode", "{frame}", "50", "40", "-o", "{out}.nosuchformat"], "unknown file extension"),
    (["decode", "{frame}", "50", "40", "-o", "{frame}/out.png"], "cannot write"),
    (["decode", "{frame}", "50", "40", "-o", "{missing}/out.png"], "no such directory: {missing}"),
    (["decode", "{frame}", "50", "40", "-o", "{tmp}"], "is a directory"),
    (["decode", "{frame}", str(2**32), "1", "-o", "{out}.png"], "at most 536870895 x 2147483647 pixels, not"),
    (["decode", "{frame}", "70000", "1", "-o", "{out}.jpg"], "a JPEG picture is at most 65500 x 65500"),
    (["decode", "{frame}", "40000", "40000", "-o", "{out}.bmp"], "a BMP file holds at most"),
    (["decode", "{frame}", "{short}", "50", "40", "-o", "{out}.png"], "cannot decode {short}: codec_data too short"),
    (["decode", "{frame}", "50", "40", "--onto", "{small}", "-o", "{out}.png"], "is 3 x 3, not 50 x 40"),
    (["decode", "{desktop}", "{console}", "-o", "{out}.png"], "named for a 1024 x 768 picture"),
    (["decode", "-", "-", "50", "40", "-o", "{out}.png"], "only one frame"),
    (["encode", "{frame}", "-o", "{out}.frame"], "cannot read"),
    (["encode", "{missing}", "-o", "{out}.frame"], "no such file"),
    (["encode", "{picture}", "-o", "{out}.frame", "--mode", "420"], "invalid choice"),
    (["encode", "{picture}", "-o", "{out}.frame", "--previous", "{small}"], "but"),
    (["encode", "{picture}", "-o", "{missing}/out.frame"], "cannot write"),
    (["encode", "{float}", "-o", "{out}.frame"], "floating-point samples"),
    (["encode", "-", "-o", "{out}.frame", "--previous", "-"], "only one of"),
])
def test_errors_are_one_line_with_status_2(tmp_path: Path, picture: Path, frame: Path, args: list[str],
                                           message: str, capsys: pytest.CaptureFixture[str]) -> None:
    short = tmp_path / "short.frame"
    short.write_bytes(b"\0\0\x01\xa6")
    small = tmp_path / "small.png"
    Image.new("RGB", (3, 3)).save(small)
    floating = tmp_path / "float.tiff"
    Image.fromarray(np.zeros((3, 3), dtype=np.float32)).save(floating)
    paths = {"frame": frame, "picture": picture, "missing": tmp_path / "missing", "out": tmp_path / "out",
             "tmp": tmp_path,
             "short": short, "small": small, "float": floating,
             "desktop": EXAMPLES / "desktop-1280x1024.444.frame", "console": EXAMPLES / "console-1024x768.422.frame"}
    assert main([a.format(**paths) for a in args]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and err.startswith("quell-bridge: error: ")
    assert message.format(**paths) in err
    assert not (tmp_path / "missing").exists()  # no folder is made for an output
    assert not list(tmp_path.glob(".*.part"))


def test_help_and_version_exit_cleanly(capsys: pytest.CaptureFixture[str]) -> None:
    assert main(["--help"]) == 0
    assert "decode" in capsys.readouterr().out
    assert main(["--version"]) == 0
    assert capsys.readouterr().out == f"quell-bridge {quell_bridge.__version__} ({quell_bridge.decoder_version()})\n"
    assert quell_bridge.__version__ == importlib.metadata.version("quell_bridge")


def test_importing_main_module_runs_nothing(capsys: pytest.CaptureFixture[str]) -> None:
    # Tools that import every module (stubtest, documentation) must not start the program.
    importlib.import_module("quell_bridge.__main__")
    assert capsys.readouterr() == ("", "")


# The module's MemoryError for the picture names it; any other says nothing,
# and the line says what was asked for, in the same words.
@pytest.mark.parametrize("error", [MemoryError(), MemoryError("not enough memory for a 100000 x 100000 picture "
                                                              "(27.9 GiB)")])
def test_memory_error_names_the_picture_size(monkeypatch: pytest.MonkeyPatch, frame: Path, tmp_path: Path,
                                              capsys: pytest.CaptureFixture[str], error: MemoryError) -> None:
    def no_memory(data: bytes, width: int, height: int) -> bytes:
        raise error

    monkeypatch.setattr(quell_bridge.cli, "decode_frame", no_memory)
    assert main(["decode", str(frame), "100000", "100000", "-o", str(tmp_path / "out.png")]) == 2
    assert capsys.readouterr().err == ("quell-bridge: error: cannot decode: not enough memory for a "
                                       "100000 x 100000 picture (27.9 GiB)\n")
    assert not (tmp_path / "out.png").exists()


def test_internal_failure_names_source_paths_relative_to_the_tree(frame: Path) -> None:
    # The command line refuses such a size before decoding (no format holds
    # it); the module's diagnostic is the same whatever the caller.
    code = f"import quell_bridge; quell_bridge.decode_frame(open({str(frame)!r}, 'rb').read(), 2**62, 1)"
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert run.returncode == 1
    diagnostic = run.stderr.splitlines()[0]
    assert re.fullmatch(r"quell_bridge\._orvik5: internal failure at codec/\w+\.cpp:\d+: capacity overflow",
                        diagnostic)


def _run(*args: str, **kwargs: object) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "quell_bridge", *args], capture_output=True, text=True,
                          **kwargs)  # type: ignore[call-overload]


def _assert_one_line_error(run: subprocess.CompletedProcess[str], message: str) -> None:
    assert run.returncode == 2, run.stderr
    assert run.stderr.count("\n") == 1 and run.stderr.startswith("quell-bridge: error: "), run.stderr
    assert message in run.stderr


@pytest.fixture()
def full_disk(tmp_path: Path, request: pytest.FixtureRequest) -> Path:
    """A folder on a file system of 64 KiB: a small tmpfs, mounted for the test."""
    disk = tmp_path / "disk"
    disk.mkdir()
    mount = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(disk)], capture_output=True)
    if mount.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs: {mount.stderr.decode().strip()}")
    request.addfinalizer(lambda: subprocess.run(["umount", str(disk)], check=False))
    return disk


# Each output of the command line, made too large to be written: it must
# leave the file that was there as it was, and a new file not at all.
OUTPUTS = [
    pytest.param(["decode", str(EXAMPLES / "desktop-1280x1024.444.frame"), "-o", "{out}"], "old.png", id="decode"),
    pytest.param(["encode", "{big}", "-o", "{out}"], "new.frame", id="encode"),
]


def _big_picture(tmp_path: Path) -> Path:
    path = tmp_path / "big.png"
    Image.fromarray(np.random.default_rng(5).integers(0, 256, (512, 512, 3), dtype=np.uint8)).save(path)
    return path


@pytest.mark.parametrize(("args", "name"), OUTPUTS)
def test_a_full_disk_leaves_the_old_file_whole_and_no_new_one(tmp_path: Path, full_disk: Path, args: list[str],
                                                               name: str) -> None:
    out = full_disk / name
    old = b"the picture that was there"
    if name.startswith("old"):
        out.write_bytes(old)
    run = _run(*(a.format(out=out, big=_big_picture(tmp_path)) for a in args))
    _assert_one_line_error(run, f"cannot write {out}: No space left on device")
    if name.startswith("old"):
        assert out.read_bytes() == old
    else:
        assert not out.exists()
    assert [p.name for p in full_disk.iterdir()] == ([name] if name.startswith("old") else [])


@pytest.mark.parametrize(("args", "name"), OUTPUTS)
def test_a_file_size_limit_leaves_no_file(tmp_path: Path, args: list[str], name: str) -> None:
    # The same without a mount: writes beyond 16 KiB fail (EFBIG; the
    # interpreter ignores SIGXFSZ).
    import resource

    def limit() -> None:
        resource.setrlimit(resource.RLIMIT_FSIZE, (16384, 16384))

    out = tmp_path / name
    if name.startswith("old"):
        out.write_bytes(b"old")
    run = _run(*(a.format(out=out, big=_big_picture(tmp_path)) for a in args), preexec_fn=limit)
    _assert_one_line_error(run, f"cannot write {out}: File too large")
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["big.png"] + ([name] if name.startswith("old") else []))
    if name.startswith("old"):
        assert out.read_bytes() == b"old"


def test_an_encoder_failure_mid_write_leaves_the_old_file(tmp_path: Path, frame: Path,
                                                          monkeypatch: pytest.MonkeyPatch) -> None:
    # Pillow fails after it has written part of the picture.
    out = tmp_path / "out.png"
    out.write_bytes(b"old")
    out.chmod(0o640)

    def failing_save(self: object, fp: io.BufferedWriter, format: str) -> None:
        fp.write(b"\x89PNG half")
        raise OSError("encoder error -2")

    monkeypatch.setattr(Image.Image, "save", failing_save)
    assert main(["decode", str(frame), "50", "40", "-o", str(out)]) == 2
    assert out.read_bytes() == b"old" and sorted(tmp_path.iterdir()) == sorted([out, frame, tmp_path / "picture.png"])
    monkeypatch.undo()
    owner = (1234, 4321) if os.geteuid() == 0 else (os.geteuid(), os.getegid())
    os.chown(out, *owner)
    assert main(["decode", str(frame), "50", "40", "-o", str(out)]) == 0
    # The file replaced keeps its permissions and (where it can) its owner.
    assert out.stat().st_mode & 0o777 == 0o640 and (out.stat().st_uid, out.stat().st_gid) == owner
    with Image.open(out) as image:
        assert image.size == (50, 40)


def test_special_files_and_links_are_written_through(tmp_path: Path, frame: Path) -> None:
    target = tmp_path / "target.png"
    target.write_bytes(b"old")
    link = tmp_path / "link.png"
    link.symlink_to(target)
    assert main(["decode", str(frame), "50", "40", "-o", str(link)]) == 0
    assert link.is_symlink() and Image.open(target).size == (50, 40)
    assert main(["decode", str(frame), "50", "40", "-o", os.devnull]) == 0
    assert Path(os.devnull).is_char_device()


@pytest.mark.parametrize("args", [
    ["decode", "{frame}", "50", "40", "-o", "-"],
    ["encode", "{picture}", "-o", "-"],
    ["info", "{frame}", "50", "40"],
])
def test_closed_standard_output_is_a_one_line_error(frame: Path, picture: Path, args: list[str]) -> None:
    command = " ".join(shlex.quote(a.format(frame=frame, picture=picture)) for a in args)
    run = subprocess.run(f"{shlex.quote(sys.executable)} -m quell_bridge {command} >&-", shell=True,
                         capture_output=False, stderr=subprocess.PIPE, text=True)
    _assert_one_line_error(run, "cannot write to standard output: it is closed")


def test_a_broken_pipe_is_a_one_line_error(frame: Path) -> None:
    run = subprocess.run(f"{shlex.quote(sys.executable)} -m quell_bridge decode {frame} 2000 2000 -o - | true",
                         shell=True, stderr=subprocess.PIPE, text=True, executable="/bin/bash",
                         env={**os.environ, "PYTHONWARNINGS": "ignore"})
    assert "Traceback" not in run.stderr and "Exception ignored" not in run.stderr
    assert run.stderr.count("\n") <= 2  # the warning about the size, and the error if the pipe broke


def test_dash_is_standard_input_and_output(picture: Path) -> None:
    def run(*args: str, data: bytes) -> subprocess.CompletedProcess[bytes]:
        done = subprocess.run([sys.executable, "-m", "quell_bridge", *args], input=data, capture_output=True)
        assert done.returncode == 0, done.stderr
        return done

    encoded = run("encode", "-", "-o", "-", data=picture.read_bytes())
    assert encoded.stderr.split() == [b"50", b"40"]  # the size, out of the frame's way
    decoded = run("decode", "-", "50", "40", "-o", "-", data=encoded.stdout)
    with Image.open(io.BytesIO(decoded.stdout)) as image:
        assert image.format == "PNG"
        assert image.tobytes() == decode_frame(encoded.stdout, 50, 40)


def _png(tmp_path: Path, name: str, pixels: np.ndarray, mode: str | None = None) -> Path:
    path = tmp_path / name
    Image.fromarray(pixels, mode).save(path)
    return path


# (picture as saved, what the encoder must be given, the note on standard error)
GREY16 = (np.arange(40 * 48, dtype=np.uint16).reshape(40, 48) * 34) % 65535
GREY16_AS_8 = ((GREY16.astype(np.int64) * 255 + 32767) // 65535).astype(np.uint8)
RGBA = np.zeros((40, 48, 4), dtype=np.uint8)
RGBA[..., :3] = (200, 100, 50)
RGBA[..., 3] = np.linspace(0, 255, 48).astype(np.uint8)[None, :]
RGBA_OVER_BLACK = ((RGBA[..., :3].astype(np.int64) * RGBA[..., 3:] + 127) // 255).astype(np.uint8)
OPAQUE = RGBA.copy()
OPAQUE[..., 3] = 255


@pytest.mark.parametrize(("saved", "expected", "note"), [
    (GREY16, np.repeat(GREY16_AS_8[..., None], 3, axis=2), "16-bit samples rounded to 8 bits"),
    (np.full((40, 48), 5600, dtype=np.uint16), np.full((40, 48, 3), 22, dtype=np.uint8), "16-bit"),
    (RGBA, RGBA_OVER_BLACK, "alpha channel dropped; 1880 pixels"),
    (OPAQUE, OPAQUE[..., :3], None),
], ids=["grey16-ramp", "grey16-dark", "rgba", "rgba-opaque"])
def test_encode_converts_deep_and_transparent_pictures(tmp_path: Path, saved: np.ndarray, expected: np.ndarray,
                                                      note: str | None, capsys: pytest.CaptureFixture[str]) -> None:
    from quell_bridge.encoder import encode_frame

    path = _png(tmp_path, "in.png", saved)
    out = tmp_path / "out.frame"
    assert main(["encode", str(path), "-o", str(out), "--mode", "444"]) == 0
    err = capsys.readouterr().err
    if note is None:
        assert err == ""
    else:
        assert err.startswith(f"quell-bridge: note: {path}: {note}") and err.count("\n") == 1
    # Alpha compositing may round a level differently from the exact formula.
    frame = out.read_bytes()
    exact = encode_frame(expected, mode=444)
    if frame != exact:
        back = np.frombuffer(decode_frame(frame, 48, 40), np.uint8).reshape(40, 48, 3).astype(int)
        want = np.frombuffer(decode_frame(exact, 48, 40), np.uint8).reshape(40, 48, 3).astype(int)
        assert np.abs(back - want).max() <= 2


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
    assert main(["decode", str(path), "-o", str(tmp_path / "out.png")]) == 0
    with Image.open(tmp_path / "out.png") as image:
        assert image.tobytes() == decode_frame(path.read_bytes(), width, height)


def _cells_painted(frame: bytes, width: int, height: int) -> np.ndarray:
    """Which pixels a frame paints, from a screen's rectangles."""
    mask = np.zeros((height, width), dtype=bool)
    for x, y, w, h in quell_bridge.Screen(width, height).apply(frame):
        mask[y:y + h, x:x + w] = True
    return mask


@pytest.mark.parametrize("onto", [False, True])
def test_decode_applies_several_frames_onto_one_screen(tmp_path: Path, onto: bool) -> None:
    desktop = EXAMPLES / "desktop-1280x1024.444.frame"
    update = EXAMPLES / "desktop-update-1280x1024.444.frame"
    w, h = 1280, 1024
    decoded = {p: np.frombuffer(decode_frame(p.read_bytes(), w, h), np.uint8).reshape(h, w, 3)
               for p in (desktop, update)}
    # Without --onto the screen starts black; with it, as the picture given.
    start = np.zeros((h, w, 3), np.uint8)
    args = ["decode", str(desktop), str(update), "-o", str(tmp_path / "out.png")]
    if onto:
        start = np.random.default_rng(3).integers(0, 256, (h, w, 3), dtype=np.uint8)
        Image.fromarray(start).save(tmp_path / "start.png")
        args += ["--onto", str(tmp_path / "start.png")]
    expected = start.copy()
    for p in (desktop, update):
        painted = _cells_painted(p.read_bytes(), w, h)
        expected[painted] = decoded[p][painted]
    assert main(args) == 0
    assert np.array_equal(np.asarray(Image.open(tmp_path / "out.png").convert("RGB")), expected)


def _png16(path: Path, samples: np.ndarray) -> Path:
    """Writes (height, width, 3 or 4) uint16 samples as a 16-bit PNG, which
    Pillow cannot write; its rows alternate between the Sub and Up filters,
    so that reading it depends on the size of a pixel."""
    import struct
    import zlib

    height, width, channels = samples.shape
    raw = samples.astype(">u2").view(np.uint8).reshape(height, width * channels * 2)
    bpp = channels * 2
    rows = []
    for r in range(height):
        if r % 2 == 0:  # Sub: each byte less the one a pixel to its left
            row = raw[r].copy()
            row[bpp:] = raw[r, bpp:] - raw[r, :-bpp]
            rows.append(b"\x01" + row.tobytes())
        else:  # Up: each byte less the one above it
            rows.append(b"\x02" + (raw[r] - raw[r - 1]).tobytes())

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    colour_type = {3: 2, 4: 6}[channels]
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 16, colour_type, 0, 0, 0))
                     + chunk(b"IDAT", zlib.compress(b"".join(rows))) + chunk(b"IEND", b""))
    return path


@pytest.mark.parametrize("channels", [3, 4], ids=["rgb16", "rgba16-opaque"])
def test_encode_rounds_16_bit_colour_as_it_rounds_16_bit_grey(tmp_path: Path, channels: int,
                                                             capsys: pytest.CaptureFixture[str]) -> None:
    from quell_bridge.encoder import encode_frame

    samples = np.random.default_rng(7).integers(0, 65536, (24, 40, channels), dtype=np.uint16)
    samples[0, 0, :3] = 2000  # 7.78 in 8 bits: rounded to 8, where its high byte is 7
    if channels == 4:
        samples[..., 3] = 65535
    path = _png16(tmp_path / "deep.png", samples)
    out = tmp_path / "out.frame"
    assert main(["encode", str(path), "-o", str(out), "--mode", "444"]) == 0
    assert capsys.readouterr().err == f"quell-bridge: note: {path}: 16-bit samples rounded to 8 bits\n"
    rounded = ((samples[..., :3].astype(np.int64) * 255 + 32767) // 65535).astype(np.uint8)
    assert rounded[0, 0, 0] == 8
    assert out.read_bytes() == encode_frame(rounded, mode=444)


def test_info_tells_what_the_frame_holds(capsys: pytest.CaptureFixture[str]) -> None:
    desktop = EXAMPLES / "desktop-1280x1024.444.frame"
    assert main(["info", str(desktop)]) == 0
    assert capsys.readouterr().out.splitlines() == [
        f"{desktop}: {desktop.stat().st_size} bytes, for a 1280 x 1024 picture",
        "mode 444: 8 x 8 cells, a grid of 160 x 128",
        "blocks: 20480 (DCT 2881, VQ1 9914, VQ2 5308, VQ4 2377)",
        "cells painted: 20480 of 20480 (100.0%)",
        "ends with FRAME_END",
    ]
    # Too small a size: the walk runs past the grid and into the block limit.
    assert main(["info", str(desktop), "640", "480"]) == 1
    out = capsys.readouterr().out.splitlines()
    assert out[-2:] == ["fails: exceeded block limit without FRAME_END marker",
                        "warning: 1 block painted past the grid's last cell: is the frame for a picture of another "
                        "size than 640 x 480?"]


@pytest.mark.parametrize(("data", "lines"), [
    (b"\0\0\x01", ["fails: codec_data too short (< 4 bytes)"]),
    (b"\0\0\x12\x34" + bytes(8), ["fails: unknown mode 4660"]),
    (b"\0\0\x01\xbc\0\0\0\xa0" + bytes(4), ["mode 444: 8 x 8 cells, a grid of 2 x 1", "blocks: 0",
                                            "cells painted: 0 of 2 (0.0%)", "fails: unknown block flag: 10"]),
], ids=["short", "mode", "flag"])
def test_info_of_a_broken_frame_exits_with_1(tmp_path: Path, data: bytes, lines: list[str],
                                             capsys: pytest.CaptureFixture[str]) -> None:
    path = tmp_path / "broken.frame"
    path.write_bytes(data)
    assert main(["info", str(path), "16", "8"]) == 1
    assert capsys.readouterr().out.splitlines()[1:] == lines


def test_decode_warns_of_a_frame_made_for_another_size(capsys: pytest.CaptureFixture[str], tmp_path: Path) -> None:
    update = EXAMPLES / "desktop-update-1280x1024.444.frame"
    assert main(["decode", str(update), "640", "480", "-o", str(tmp_path / "out.png")]) == 0
    assert capsys.readouterr().err == (
        f"quell-bridge: warning: {update}: 35 blocks placed outside the grid of 80 x 60 cells: is the frame for a "
        "picture of another size than 640 x 480?\n")
    # A failure carries it in its one line; the decoder's message is unchanged.
    desktop = EXAMPLES / "desktop-1280x1024.444.frame"
    assert main(["decode", str(desktop), "640", "480", "-o", str(tmp_path / "out.png")]) == 2
    assert capsys.readouterr().err == (
        "quell-bridge: error: cannot decode: exceeded block limit without FRAME_END marker (1 block painted past "
        "the grid's last cell: is the frame for a picture of another size than 640 x 480?)\n")
    # At its own size, no word.
    assert main(["decode", str(update), "-o", str(tmp_path / "out.png")]) == 0
    assert capsys.readouterr().err == ""
