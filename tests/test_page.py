"""The player's page and its two ways out: `export REC page.html` writes it
with the recording inside, `view REC` serves it (and the recording's bytes)
behind a token. (The page itself runs in tests/test_player.py.)"""

from __future__ import annotations

import base64
import json
import re
import subprocess
import sys
import urllib.error
import urllib.request
from pathlib import Path

import pytest

from quell_bridge import Recorder, Recording
from quell_bridge.cli import main
from quell_bridge.page import export_html, player_page
from recordings import make_frames, record


@pytest.fixture()
def recorded(tmp_path) -> Path:
    path = tmp_path / "r.qrec"
    record(path, make_frames(30), markers={3: "boot </script><b>x</b>"})
    return path


def embedded(html: str, element: str) -> str:
    match = re.search(rf'<script id="{element}" type="[^"]+">([^<]*)</script>', html)
    assert match is not None, element
    return match.group(1)


def test_export_writes_one_page_with_the_recording(recorded, tmp_path, capsys):
    out = tmp_path / "boot.html"
    assert main(["export", str(recorded), str(out), "--speed", "4", "--idle-limit", "2", "--start", "1.5"]) == 0
    assert "the player with 30 frames" in capsys.readouterr().out
    html = out.read_text(encoding="utf-8")
    assert base64.b64decode(embedded(html, "quell-recording")) == recorded.read_bytes()
    config = json.loads(embedded(html, "quell-config"))
    assert config == {"name": "r.qrec", "live": False, "speed": 4.0, "autoplay": False, "idleLimit": 2.0,
                      "start": 1.5}
    # Only the page's own scripts run, and nothing is fetched.
    csp = re.search(r'http-equiv="Content-Security-Policy" content="([^"]+)"', html).group(1)
    assert "default-src 'none'" in csp and "connect-src 'none'" in csp and "unsafe-inline" not in csp
    assert "boot" not in html  # the marker is in the recording's bytes only
    assert sorted(p.name for p in tmp_path.iterdir()) == ["boot.html", "r.qrec"]  # nothing left behind


@pytest.mark.parametrize("args, message", [
    (["--end", "3"], "end and size do not apply"),
    (["--size", "640x480"], "end and size do not apply"),
    (["--speed", "3"], "speed must be one of 0.25, 0.5, 1, 2, 4, 8, 16"),
    (["--idle-limit", "0"], "idle_limit must be a positive number"),
])
def test_export_options_that_do_not_apply(recorded, tmp_path, capsys, args, message):
    out = tmp_path / "p.html"
    assert main(["export", str(recorded), str(out), *args]) == 2
    assert message in capsys.readouterr().err
    assert not out.exists()


def test_a_recording_being_written_is_exported_only_when_forced(tmp_path, capsys):
    path = tmp_path / "live.qrec"
    with Recorder(path) as recorder:
        for data, width, height in make_frames(5):
            recorder.append(data, width, height)
        recorder.flush()
        assert main(["export", str(path), str(tmp_path / "a.html")]) == 2
        assert "still being written" in capsys.readouterr().err
        with Recording(path) as r:
            assert export_html(r, tmp_path / "b.html", force=True) == 5


def test_the_page_without_a_recording_is_small():
    size = len(player_page(b"").encode("utf-8"))
    assert size <= 300 * 1024, size


def test_the_config_never_closes_its_script():
    html = player_page(b"", name="</script><script>alert(1)</script><!--")
    config = embedded(html, "quell-config")
    assert "<" not in config and ">" not in config
    assert json.loads(config)["name"] == "</script><script>alert(1)</script><!--"
    assert html.count("<script") == 6


# ---------------------------------------------------------------------------
# view


@pytest.fixture()
def view(recorded):
    pytest.importorskip("aiohttp")
    process = subprocess.Popen([sys.executable, "-m", "quell_bridge", "view", str(recorded)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = process.stdout.readline()
    match = re.search(r"http://127\.0\.0\.1:(\d+)/([A-Za-z0-9_-]{32})/", line)
    assert match, (line, process.stderr.read() if process.poll() is not None else "")
    yield match.group(0), int(match.group(1)), match.group(2)
    process.terminate()
    process.wait(10)


def get(url: str, headers: dict[str, str] | None = None) -> tuple[int, bytes, dict[str, str]]:
    request = urllib.request.Request(url, headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=10) as response:
            return response.status, response.read(), dict(response.headers)
    except urllib.error.HTTPError as e:
        return e.code, e.read(), dict(e.headers)


def test_view_serves_the_player_and_the_recording(view, recorded):
    url, port, token = view
    status, body, headers = get(url)
    assert status == 200 and headers["Content-Type"].startswith("text/html")
    html = body.decode("utf-8")
    assert json.loads(embedded(html, "quell-config"))["source"] == "recording"
    assert "connect-src 'self'" in html
    assert headers["Cache-Control"] == "no-store" and headers["Referrer-Policy"] == "no-referrer"
    data = recorded.read_bytes()
    status, body, headers = get(url + "recording?from=0")
    assert (status, body, headers["X-Quell-Size"], headers["X-Quell-Writing"]) == (200, data, str(len(data)), "0")
    assert get(url + "recording?from=100")[1] == data[100:]
    assert get(url + f"recording?from={len(data) + 5}")[1] == b""
    for bad in ("-1", "x", "1e3"):
        assert get(url + f"recording?from={bad}")[0] == 400


def test_view_refuses_every_request_without_its_token(view):
    url, port, token = view
    base = f"http://127.0.0.1:{port}"
    other = token[:-1] + ("A" if token[-1] != "A" else "B")
    for path in ["/", "/recording", f"/{token}", f"/{other}/", f"/{other}/recording", f"/{token[:-1]}/",
                 f"/{token}x/", f"//{token}/", f"/x/{token}/"]:
        status, body, _ = get(base + path)
        assert status == 403, path
        assert token.encode() not in body
    # Another host name pointing here is refused too.
    assert get(url, {"Host": f"attacker.example:{port}"})[0] == 403
    assert get(url, {"Host": f"localhost:{port}"})[0] == 200


def test_view_tells_the_page_while_a_recorder_writes(tmp_path):
    pytest.importorskip("aiohttp")
    from quell_bridge.view import _writing

    path = tmp_path / "w.qrec"
    with Recorder(path) as recorder:
        recorder.append(*make_frames(1)[0])
        assert _writing(path)
    assert not _writing(path)


def test_view_of_what_is_not_a_recording(tmp_path, capsys):
    bad = tmp_path / "bad.qrec"
    bad.write_bytes(b"not a recording")
    assert main(["view", str(bad)]) == 2
    assert "cannot read" in capsys.readouterr().err
    assert main(["view", str(tmp_path / "missing.qrec")]) == 2
