"""The player's recording reader (src/quell_bridge/player/recording.js), run
by Node.js, against quell_bridge.Recording: on sound, cut, flipped, patched
and hostile files, both read the same frames, markers and damaged ranges,
and refuse the same files."""

from __future__ import annotations

import hashlib
import io
import json
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest

import quell_bridge.recording as rec
from quell_bridge import Recording
from recordings import make_frames, record
from test_recording import _file, _frame, _record_bytes, _snapshot

NODE = shutil.which("node") or shutil.which("nodejs")
READER = Path(__file__).resolve().parent / "js" / "read_recordings.js"

pytestmark = pytest.mark.skipif(NODE is None, reason="Node.js is not installed")


def player_dir() -> Path:
    import quell_bridge

    return Path(quell_bridge.__file__).resolve().parent / "player"


def python_reads(data: bytes) -> dict:
    try:
        r = Recording(io.BytesIO(data))
    except ValueError as e:
        return {"error": str(e)}
    frames = [[f.t, f.width, f.height, hashlib.sha256(f.data).hexdigest()] for f in r]
    return {"frames": frames, "markers": [[t, text] for t, text in r.markers],
            "damage": [list(d) for d in r.damaged], "complete": r.complete}


@pytest.fixture(scope="module")
def sound(tmp_path_factory) -> bytes:
    path = tmp_path_factory.mktemp("reader") / "r.qrec"
    saved = rec.SNAPSHOT_WORK, rec.SNAPSHOT_RATIO
    rec.SNAPSHOT_WORK, rec.SNAPSHOT_RATIO = 600, 0
    try:
        record(path, make_frames(50, seed=4), markers={0: "boot", 20: "ünïcode ✓", 35: "<b>x</b>"})
    finally:
        rec.SNAPSHOT_WORK, rec.SNAPSHOT_RATIO = saved
    return path.read_bytes()


def variants(sound: bytes) -> list[tuple[str, bytes]]:
    rng = np.random.default_rng(21)
    out: list[tuple[str, bytes]] = [("sound", sound)]
    for i in range(40):
        data = bytearray(sound)
        for at in rng.integers(16, len(data), int(rng.integers(1, 6))):
            data[at] ^= 1 << int(rng.integers(0, 8))
        out.append((f"flipped {i}", bytes(data)))
    for cut in rng.integers(0, len(sound), 25):
        out.append((f"cut at {cut}", sound[:cut]))
    for i in range(15):
        at = int(rng.integers(16, len(sound)))
        junk = bytes(rng.integers(0, 256, int(rng.integers(1, 300)), dtype=np.uint8))
        out.append((f"junk inserted {i}", sound[:at] + junk + sound[at:]))
        a, b = sorted(int(x) for x in rng.integers(16, len(sound), 2))
        out.append((f"range repeated {i}", sound[:b] + sound[a:b] + sound[b:]))
        out.append((f"range zeroed {i}", sound[:a] + bytes(min(b - a, 500)) + sound[a + min(b - a, 500):]))
    out += [
        ("hostile records", _file(_frame(0.0), _record_bytes(rec.FRAME, b"", 0.5, length=2**32 - 1), _frame(1.0),
                                  _record_bytes(rec.MARKER, b"\xff\xfe", 1.5), _frame(float("nan")),
                                  _frame(2.0, 10000, 10000), _snapshot(1 << 40, 16, 8, b"x"), _frame(3.0),
                                  _record_bytes(99, b"later", 3.5), _frame(2.5), _frame(4.0),
                                  _record_bytes(rec.CLOSE, bytes(8), 4.0), _frame(5.0))),
        ("a CLOSE record over the START record",
         sound[:16] + sound[-rec.CLOSE_SIZE :] + sound[16 + rec.CLOSE_SIZE :]),
        ("not a recording", b"GIF89a" + bytes(40)),
        ("another version", rec.FILE_HEADER.pack(rec.MAGIC, 2, 0) + sound[16:]),
        ("a header alone", sound[:16]),
        ("empty", b""),
    ]
    return out


def test_the_reader_reads_as_recording_does(sound, tmp_path):
    cases = variants(sound)
    paths = []
    for i, (_, data) in enumerate(cases):
        path = tmp_path / f"{i}.qrec"
        path.write_bytes(data)
        paths.append(str(path))
    run = subprocess.run([NODE, str(READER), str(player_dir()), *paths], capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stderr
    got = json.loads(run.stdout)
    damaged = 0
    for (name, data), g in zip(cases, got, strict=True):
        want = python_reads(data)
        if "error" in want:
            assert "error" in g, name
            continue
        assert g == want, name
        damaged += bool(want["damage"])
    assert damaged > 60  # most variants are damaged somewhere
