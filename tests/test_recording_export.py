"""Recordings as video, read back through PyAV: FFV1 and APNG equal to
screen_at at every video frame's time, the lossy formats close by PSNR;
times follow the recording's; sizes are letterboxed; and the command line
around recordings."""

from __future__ import annotations

import io
import subprocess
import sys
from pathlib import Path

import pytest

np = pytest.importorskip("numpy")
av = pytest.importorskip("av")
Image = pytest.importorskip("PIL.Image")

from quell_bridge import Recorder, Recording  # noqa: E402
from quell_bridge.cli import main  # noqa: E402
from quell_bridge.encoder import encode_frame  # noqa: E402
from recordings import BROKEN, make_frames, record  # noqa: E402

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


def console(width: int, height: int, lines: int, clock: int) -> np.ndarray:
    """A text-like console picture: `lines` bright bars on dark, and a
    clock of `clock` ticks in the corner."""
    picture = np.full((height, width, 3), 12, np.uint8)
    for i in range(lines):
        y = 4 + 10 * (i % (height // 10 - 1))
        picture[y : y + 6, 8 : 8 + (37 * i) % (width - 16) + 8] = (200, 200, 190)
    picture[height - 10 : height - 2, width - 40 : width - 40 + 4 * (clock % 9)] = (240, 200, 40)
    return picture


@pytest.fixture(scope="module")
def video_recording(tmp_path_factory) -> Path:
    """Two seconds of a 96 x 64 console, one change of size to 64 x 80, a
    pause of 5 s, and a frame that fails."""
    path = tmp_path_factory.mktemp("video") / "console.qrec"
    with Recorder(path) as recorder:
        previous = None
        for i in range(20):
            picture = console(96, 64, i // 3, i)
            frame = encode_frame(picture, previous=previous)
            recorder.append(frame, 96, 64, t=i * 0.1)
            previous = picture
        recorder.append(frame, 96, 64, t=1.95)  # paints its cells again: no pixel changes
        recorder.append(BROKEN, 96, 64, t=2.0)
        recorder.append(encode_frame(console(64, 80, 5, 1)), 64, 80, t=2.5)
        recorder.append(encode_frame(console(64, 80, 6, 2)), 64, 80, t=7.5)
    return path


def decoded(path: Path) -> list[tuple[float, np.ndarray]]:
    with av.open(str(path)) as container:
        return [(float(f.pts * f.time_base), f.to_ndarray(format="rgb24")) for f in container.decode(video=0)]


def psnr(a: np.ndarray, b: np.ndarray) -> float:
    mse = float(((a.astype(np.float64) - b) ** 2).mean())
    return float("inf") if mse == 0 else 10 * np.log10(255**2 / mse)


@pytest.mark.parametrize("suffix, floor", [(".mkv", None), (".apng", None), (".mp4", 30.0), (".webm", 30.0),
                                           (".gif", 30.0)])
def test_export_matches_screen_at(tmp_path, video_recording, suffix, floor):
    r = Recording(video_recording)
    out = tmp_path / f"v{suffix}"
    count = r.export(out, end=2.0)  # the 96 x 64 part: no scaling
    frames = decoded(out)
    assert len(frames) == count
    # One video frame per change of the picture (the broken frame, the frames
    # that paint nothing and the repaint that changes nothing make none), at
    # the recording's times, and the last picture again at the end.
    changes = [t for t, _ in r.replay(None, 2.0)]
    assert changes[-1] < 2.0 and 1.95 not in changes
    assert [round(t, 2) for t, _ in frames] == [round(t, 2) for t in changes] + [2.0]
    for t, picture in frames:
        expected = np.asarray(r.screen_at(t + 0.0005))
        assert picture.shape == expected.shape
        if floor is None:
            assert np.array_equal(picture, expected), t
        else:
            assert psnr(picture, expected) >= floor, t


def test_export_times_speed_and_idle_limit(tmp_path, video_recording):
    r = Recording(video_recording)
    out = tmp_path / "v.mkv"
    r.export(out, start=1.0, speed=2.0, idle_limit=1.0)
    times = [t for t, _ in decoded(out)]
    # From 1.0 s on, at twice the speed; the 5 s pause becomes 1 s.
    assert times[0] == 0.0
    assert times[-1] == pytest.approx((2.5 - 1.0) / 2 + 1.0 / 2, abs=0.002)
    assert times == sorted(set(times))


def test_export_letterboxes_every_size(tmp_path, video_recording):
    r = Recording(video_recording)
    out = tmp_path / "v.mkv"
    r.export(out, size=(192, 96))
    frames = decoded(out)
    assert {p.shape for _, p in frames} == {(96, 192, 3)}
    wide = frames[1][1]  # 96 x 64 scaled to 144 x 96, centred: bars left and right
    assert not wide[:, :24].any() and not wide[:, -24:].any() and wide[:, 24:168].any()
    tall = frames[-1][1]  # 64 x 80 scaled to 77 x 96
    assert not tall[:, :57].any() and not tall[:, -57:].any() and tall[:, 58:134].any()
    # 4:2:0 video is scaled and placed in its own planes: the same pictures.
    r.export(tmp_path / "v.mp4", size=(192, 96))
    for (t, lossless), (u, lossy) in zip(frames, decoded(tmp_path / "v.mp4"), strict=True):
        assert t == u and psnr(lossy, lossless) >= 30, t
    # By default, the largest picture: here the first.
    r.export(out)
    assert {p.shape for _, p in decoded(out)} == {(64, 96, 3)}


def test_export_refusals(tmp_path, video_recording):
    r = Recording(video_recording)
    with pytest.raises(ValueError, match=r"\*\.mp4"):
        r.export(tmp_path / "v.avi")
    with pytest.raises(ValueError, match="speed"):
        r.export(tmp_path / "v.mp4", speed=0)
    with pytest.raises(ValueError, match="before the start"):
        r.export(tmp_path / "v.mp4", start=3, end=1)
    live = tmp_path / "live.qrec"
    with Recorder(live) as recorder:
        recorder.append(encode_frame(console(32, 32, 1, 1)), 32, 32)
        with pytest.raises(BlockingIOError, match="still being written"):
            Recording(live).export(tmp_path / "live.mp4")
        assert Recording(live).export(tmp_path / "live.mp4", force=True) == 1
    assert sorted(p.name for p in tmp_path.iterdir()) == ["live.mp4", "live.qrec"]  # nothing else left


# ---------------------------------------------------------------------------
# The command line


def run(capsys, *argv: str) -> tuple[int, str, str]:
    status = main(list(argv))
    out, err = capsys.readouterr()
    return status, out, err


def test_cli_pack_info_at_export_check(tmp_path, capsys):
    frames = [str(EXAMPLES / "desktop-1280x1024.444.frame"), str(EXAMPLES / "desktop-update-1280x1024.444.frame"),
              str(EXAMPLES / "console-1024x768.422.frame")]
    times = tmp_path / "times.txt"
    times.write_text("0\n1.5\n# a comment\n1:02.25\n")
    rec_path = tmp_path / "r.qrec"
    status, out, _ = run(capsys, "pack", *frames, "--times", str(times), "-o", str(rec_path))
    assert status == 0 and "3 frames" in out
    status, out, _ = run(capsys, "info", str(rec_path))
    assert status == 0
    assert "frames:    3" in out and "1:02.250" in out and "1280 x 1024" in out and "1024 x 768" in out
    assert "damaged:   none" in out and "closed" in out
    picture = tmp_path / "at.png"
    assert run(capsys, "at", str(rec_path), "1:00", "-o", str(picture))[0] == 0
    with Image.open(picture) as image:
        assert image.size == (1280, 1024)
        assert np.array_equal(np.asarray(image), np.asarray(Recording(rec_path).screen_at(60)))
    status, out, _ = run(capsys, "export", str(rec_path), str(tmp_path / "r.mp4"), "--idle-limit", "2")
    assert status == 0 and "video frames" in out
    assert run(capsys, "check", str(rec_path)) == (0, f"{rec_path}: sound, 3 frames\n", "")

    data = rec_path.read_bytes()
    cut = tmp_path / "cut.qrec"
    cut.write_bytes(data[:-1000])  # inside the last frame
    status, out, _ = run(capsys, "check", str(cut))
    assert status == 1 and "damaged: 1 range" in out
    status, out, _ = run(capsys, "check", "--fix", str(cut))
    assert status == 0 and "cut off a torn tail" in out and "closed, with the index of its 2 frames" in out
    assert run(capsys, "check", str(cut))[0] == 0


@pytest.mark.parametrize("argv, message", [
    (["info", "missing.qrec"], "cannot read missing.qrec: no such file"),
    (["info", "{future}"], "cannot read {future}: recording format version 2 is not supported (only 1)"),
    (["check", "{future}"], "recording format version 2 is not supported"),
    (["pack", str(EXAMPLES / "rocket-640x427.444.frame"), "-o", "no/such/dir/x.qrec"], "no such directory"),
    (["export", "{rec}", "-"], "a video is written to a file"),
    (["at", "missing.qrec", "3", "-o", "x.png"], "no such file"),
    (["at", "{rec}", "soon", "-o", "x.png"], "a time is seconds or [H:]MM:SS[.fff], not 'soon'"),
    (["export", "{rec}", "out.avi"], "cannot tell the video format"),
    (["export", "{rec}", "out.mp4", "--size", "big"], "a size is WIDTHxHEIGHT"),
    (["export", "{rec}", "out.mp4", "--speed", "-1"], "speed must be a positive number"),
    (["pack", "a.frame", "-o", "x.qrec"], "the picture size of a.frame is needed"),
    (["pack", str(EXAMPLES / "rocket-640x427.444.frame"), "--fps", "0", "-o", "x.qrec"], "--fps must be"),
    (["pack", str(EXAMPLES / "rocket-640x427.444.frame"), "--times", "{times}", "-o", "x.qrec"],
     "has 2 times for 1 frames"),
])
def test_cli_errors(tmp_path, capsys, monkeypatch, argv, message):
    monkeypatch.chdir(tmp_path)
    rec_path = tmp_path / "r.qrec"
    record(rec_path, make_frames(4))
    (tmp_path / "times.txt").write_text("0\n1\n")
    future = tmp_path / "future.qrec"
    future.write_bytes(rec_path.read_bytes()[:8] + b"\x02" + rec_path.read_bytes()[9:])
    argv = [a.format(rec=rec_path, times=tmp_path / "times.txt", future=future) for a in argv]
    message = message.format(future=future)
    status, out, err = run(capsys, *argv)
    assert status == 2 and out == ""
    assert err.startswith("quell-bridge: error: ") and err.count("\n") == 1 and message in err, err
    assert not (tmp_path / "x.qrec").exists() and not (tmp_path / "out.mp4").exists()


def test_cli_info_tells_frames_from_recordings(tmp_path, capsys):
    status, out, _ = run(capsys, "info", str(EXAMPLES / "rocket-640x427.444.frame"))
    assert status == 0 and out.startswith(f"{EXAMPLES / 'rocket-640x427.444.frame'}: ")
    rec_path = tmp_path / "r.qrec"
    record(rec_path, make_frames(4))
    status, out, _ = run(capsys, "info", str(rec_path))
    assert status == 0 and out.startswith(f"recording: {rec_path}")


def test_cli_refuses_a_recording_being_written(tmp_path, capsys):
    path = tmp_path / "live.qrec"
    with Recorder(path) as recorder:
        recorder.append(encode_frame(console(32, 32, 1, 1)), 32, 32)
        status, _, err = run(capsys, "export", str(path), str(tmp_path / "v.mp4"))
        assert status == 2 and "still being written" in err and "--force" in err
        status, out, err = run(capsys, "check", "--fix", str(path))
        assert status == 2 and "being written by a Recorder: not changed" in err
        status, out, _ = run(capsys, "check", str(path))
        assert status == 0 and "being written" in out
    assert run(capsys, "check", str(path))[0] == 0


def test_cli_entry_point_progress_off_a_terminal(tmp_path, video_recording):
    out = subprocess.run([sys.executable, "-m", "quell_bridge", "export", str(video_recording),
                          str(tmp_path / "v.webm")], capture_output=True, text=True)
    assert out.returncode == 0 and out.stderr == "" and "video frames" in out.stdout
