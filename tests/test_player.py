"""The player in a real browser: headless chromium through Selenium, the page
opened from file:// (and from `quell-bridge view`).

The reference for every picture is Recording.screen_at: after any seek the
canvas holds exactly its pixels. The decoder in the page is checked against
the native module frame by frame, failures included.
"""

from __future__ import annotations

import base64
import io
import json
import re
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

import browser
import quell_bridge.recording as rec
from quell_bridge import Recorder, Recording
from quell_bridge.encoder import encode_frame
from quell_bridge.page import export_html, player_page
from recordings import BROKEN, cells_frame
from test_recording import _file, _frame, _record_bytes, _snapshot
from test_wasm import native, random_frames

pytestmark = pytest.mark.skipif(browser.missing() is not None, reason=str(browser.missing()))

ROOT = Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"


@pytest.fixture(scope="module")
def driver(tmp_path_factory):
    downloads = tmp_path_factory.mktemp("downloads")
    d = browser.start_browser(download_dir=downloads)
    d.downloads = downloads
    yield d
    d.quit()


def console_pictures(count: int, width: int, height: int, seed: int) -> list[np.ndarray]:
    """A text console that fills line by line."""
    rng = np.random.default_rng(seed)
    picture = np.zeros((height, width, 3), np.uint8)
    out = []
    for i in range(count):
        y = (12 * i) % (height - 12)
        length = int(rng.integers(8, width // 6))
        picture[y : y + 9, 8 : 8 + 6 * length : 2] = rng.integers(120, 255, 3, dtype=np.uint8)
        out.append(picture.copy())
    return out


@pytest.fixture(scope="module")
def recording_path(tmp_path_factory) -> Path:
    """Three sizes, markers, frames that fail, frames that paint nothing,
    idle gaps, and snapshots every few frames."""
    path = tmp_path_factory.mktemp("rec") / "session.qrec"
    saved = rec.SNAPSHOT_WORK, rec.SNAPSHOT_RATIO
    rec.SNAPSHOT_WORK, rec.SNAPSHOT_RATIO = 3000, 0
    try:
        with Recorder(path) as r:
            t = 0.0
            previous = None
            for i, picture in enumerate(console_pictures(30, 200, 120, 1)):
                if i == 3:
                    r.mark("<b>login</b> & <img src=x onerror=alert(1)>", t=t)
                mode = 444 if i % 2 else 422
                r.append(encode_frame(picture, mode=mode, previous=previous), 200, 120, t=t)
                previous = picture
                if i == 10:
                    r.append(BROKEN, 200, 120, t=t)
                t += 0.05 if i != 15 else 4.0  # an idle gap of four seconds
            r.mark("resolution change", t=t)
            for j in range(12):
                cells = [(j % 8, j // 8), ((3 * j) % 8, 2)]
                r.append(cells_frame(cells, (40 + 15 * j, 90, 200)), 64, 40, t=t)
                t += 0.1
            r.append((EXAMPLES / "rocket-640x427.444.frame").read_bytes(), 640, 427, t=t)
            r.mark("rocket", t=t)
            r.append(cells_frame([], (0, 0, 0)), 640, 427, t=t + 0.5)
    finally:
        rec.SNAPSHOT_WORK, rec.SNAPSHOT_RATIO = saved
    return path


@pytest.fixture(scope="module")
def page(recording_path) -> Path:
    out = recording_path.with_suffix(".html")
    with Recording(recording_path) as r:
        export_html(r, out)
    return out


def seek(driver, t: float) -> float:
    return browser.wait(driver, "return await quellPlayer.seek(args[0]);", t)


def expected_at(recording: Recording, t: float) -> np.ndarray:
    screen = recording.screen_at(t)
    return np.asarray(screen).copy()


def assert_canvas_is(driver, recording: Recording, t: float) -> None:
    want = expected_at(recording, t)
    got = browser.canvas_rgb(driver)
    assert got.shape == want.shape, t
    assert np.array_equal(got, want), f"the canvas differs at t={t}: {np.argwhere(got != want)[:3]}"


# ---------------------------------------------------------------------------
# Seeking


def test_the_canvas_after_seeks_is_screen_at(driver, page, recording_path):
    browser.open_player(driver, page.as_uri())
    assert driver.execute_script("return location.protocol") == "file:"
    with Recording(recording_path) as r:
        assert driver.execute_script("return quellPlayer.getDuration()") == pytest.approx(r.duration)
        frame_times = [f.t for f in r]
        # Forwards, backwards, onto frame times and between them, before the
        # first frame, across the changes of size, past the end.
        times = [0.0, frame_times[5], frame_times[5] + 0.01, 2.0, frame_times[12], 0.3, frame_times[20] - 1e-6,
                 r.sizes[1][0], r.sizes[1][0] + 0.25, r.sizes[2][0], 1.0, r.duration, r.duration + 5, 0.0]
        for t in times:
            assert seek(driver, t) == pytest.approx(min(t, r.duration))
            assert_canvas_is(driver, r, min(t, r.duration))
        assert driver.execute_script("return quellPlayer.getDamage()") == []
        # The screen's size is shown.
        seek(driver, 0.0)
        assert driver.find_element("id", "size").text == "200 × 120"


def test_seeks_overtaken_by_later_seeks_settle_with_the_last_picture(driver, page, recording_path):
    browser.open_player(driver, page.as_uri())
    t = browser.wait(driver, """
        const ps = [0.1, 5, 0.7, 1.3, 2.2].map(t => quellPlayer.seek(t));
        await Promise.all(ps);
        return quellPlayer.getCurrentTime();""")
    assert t == 2.2
    with Recording(recording_path) as r:
        assert_canvas_is(driver, r, 2.2)


# ---------------------------------------------------------------------------
# Playing


def test_playing_advances_time_at_the_chosen_speed(driver, page, recording_path):
    browser.open_player(driver, page.as_uri())
    for speed in (0.5, 4):
        rate = browser.wait(driver, """
            quellPlayer.setSpeed(args[0]);
            await quellPlayer.seek(0.2);
            quellPlayer.play();
            const frame = () => new Promise(r => requestAnimationFrame(r));
            for (let i = 0; i < 3; i++) await frame();
            const t0 = quellPlayer.getCurrentTime(), w0 = performance.now();
            await new Promise(r => setTimeout(r, 700));
            await frame();
            const t1 = quellPlayer.getCurrentTime(), w1 = performance.now();
            quellPlayer.pause();
            return (t1 - t0) / ((w1 - w0) / 1000);""", speed)
        # The clock runs from the wall clock; the reading is one animation
        # frame (about 16 ms) late at either end.
        assert rate == pytest.approx(speed, rel=0.12)


def test_playing_to_the_end_shows_the_last_picture(driver, page, recording_path):
    browser.open_player(driver, page.as_uri())
    with Recording(recording_path) as r:
        browser.wait(driver, """
            quellPlayer.setSpeed(16);
            quellPlayer.setIdleLimit(0.5);
            await quellPlayer.seek(args[0]);
            quellPlayer.play();
            while (quellPlayer.isPlaying()) await new Promise(r => setTimeout(r, 20));""", r.duration - 3)
        assert driver.execute_script("return quellPlayer.getCurrentTime()") == pytest.approx(r.duration)
        # Whether 16x keeps up is a matter of speed, for bench/player.py: on
        # a loaded machine a tick may fall behind and the end still be exact.
        assert_canvas_is(driver, r, r.duration)


def test_the_idle_limit_skips_long_waits(driver, page, recording_path):
    browser.open_player(driver, page.as_uri())
    with Recording(recording_path) as r:
        times = [f.t for f in r]
        gap = max(range(1, len(times)), key=lambda i: times[i] - times[i - 1])
        before, after = times[gap - 1], times[gap]
    assert after - before == pytest.approx(4.0)
    took = browser.wait(driver, """
        quellPlayer.setSpeed(1);
        quellPlayer.setIdleLimit(0.5);
        await quellPlayer.seek(args[0]);
        const w0 = performance.now();
        quellPlayer.play();
        while (quellPlayer.getCurrentTime() < args[1]) await new Promise(r => setTimeout(r, 10));
        quellPlayer.pause();
        quellPlayer.setIdleLimit(0);
        return (performance.now() - w0) / 1000;""", before, after)
    assert took < 2.0  # half a second of waiting instead of four


# ---------------------------------------------------------------------------
# The controls and the keyboard


def click(driver, element_id: str) -> None:
    driver.find_element("id", element_id).click()


def current(driver) -> float:
    return driver.execute_script("return quellPlayer.getCurrentTime()")


def settle(driver) -> None:
    browser.wait(driver, "await quellPlayer.seek(quellPlayer.getCurrentTime());")


def test_every_control(driver, page, recording_path):
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.support.ui import Select

    browser.open_player(driver, page.as_uri())
    with Recording(recording_path) as r:
        times = sorted({f.t for f in r})
        markers = [t for t, _ in r.markers]
        duration = r.duration

    click(driver, "play")
    assert driver.execute_script("return quellPlayer.isPlaying()")
    click(driver, "play")
    assert not driver.execute_script("return quellPlayer.isPlaying()")

    # Each button, from a moment, and where it leads.
    for start, button, after in [(times[4], "forward", times[5]), (times[5], "back", times[4]),
                                 (0.0, "next-marker", markers[0]), (markers[0], "next-marker", markers[1]),
                                 (markers[1], "prev-marker", markers[0])]:
        seek(driver, start)
        click(driver, button)
        settle(driver)
        assert current(driver) == after, (start, button)

    Select(driver.find_element("id", "speed")).select_by_value("8")
    assert driver.execute_script("return quellPlayer.getSpeed()") == 8
    Select(driver.find_element("id", "idle")).select_by_value("2")

    canvas = driver.find_element("id", "screen")
    assert "fit" in canvas.get_attribute("class")
    click(driver, "zoom")
    assert "fit" not in canvas.get_attribute("class")
    click(driver, "zoom")
    assert "fit" in canvas.get_attribute("class")

    # The timeline: a click at three quarters, then a drag to a quarter.
    bar = driver.find_element("id", "timeline")
    width = bar.size["width"]
    ActionChains(driver).move_to_element_with_offset(bar, width // 4, 0).click().perform()
    settle(driver)
    assert current(driver) == pytest.approx(0.75 * duration, abs=duration / width * 2)
    (ActionChains(driver).move_to_element_with_offset(bar, 0, 0).click_and_hold()
     .move_by_offset(-width // 4, 0).release().perform())
    settle(driver)
    assert current(driver) == pytest.approx(0.25 * duration, abs=duration / width * 2)
    with Recording(recording_path) as r:
        assert_canvas_is(driver, r, current(driver))

    # The markers are on the timeline, and in the list, as text.
    ticks = driver.find_elements("css selector", "#ticks .marker")
    assert len(ticks) == len(markers)
    assert len(driver.find_elements("css selector", "#ticks .size")) == 3
    click(driver, "marker-list")
    items = driver.find_elements("css selector", "#markers .what")
    assert items[0].text == "<b>login</b> & <img src=x onerror=alert(1)>"
    assert driver.find_elements("css selector", "#markers img, #markers b") == []
    items[2].click()
    settle(driver)
    assert current(driver) == markers[2]
    assert driver.find_element("id", "marker").text == "rocket"

    # Saving the screen: a PNG of the canvas.
    for old in driver.downloads.iterdir():
        old.unlink()
    click(driver, "save")
    deadline = time.monotonic() + 10
    while not list(driver.downloads.glob("*.png")) and time.monotonic() < deadline:
        time.sleep(0.1)
    (saved,) = driver.downloads.glob("*.png")
    from PIL import Image

    with Image.open(saved) as image, Recording(recording_path) as r:
        assert np.array_equal(np.array(image.convert("RGB")), expected_at(r, current(driver)))


def test_the_keyboard(driver, page, recording_path):
    from selenium.webdriver.common.keys import Keys

    browser.open_player(driver, page.as_uri())
    with Recording(recording_path) as r:
        times = sorted({f.t for f in r})
        markers = [t for t, _ in r.markers]
    body = driver.find_element("tag name", "body")

    def press(key: str) -> None:
        body.send_keys(key)
        settle(driver)

    press(" ")
    assert driver.execute_script("return quellPlayer.isPlaying()")
    press(" ")
    assert not driver.execute_script("return quellPlayer.isPlaying()")
    # Each key, from a moment, and where it leads.
    duration = driver.execute_script("return quellPlayer.getDuration()")
    for start, key, after in [(times[2], ".", times[3]), (times[3], ",", times[2]), (0.0, "]", markers[0]),
                              (markers[0], "]", markers[1]), (markers[1], "[", markers[0]),
                              (1.0, Keys.ARROW_RIGHT, 6.0), (6.0, Keys.ARROW_LEFT, 1.0), (1.0, Keys.END, duration),
                              (1.0, Keys.HOME, 0.0)]:
        seek(driver, start)
        press(key)
        assert current(driver) == pytest.approx(after), (start, key)
    driver.execute_script("quellPlayer.setSpeed(1)")
    press(Keys.ARROW_UP)
    assert driver.execute_script("return quellPlayer.getSpeed()") == 2
    press(Keys.ARROW_DOWN)
    press(Keys.ARROW_DOWN)
    assert driver.execute_script("return quellPlayer.getSpeed()") == 0.5
    press("f")
    assert "fit" not in driver.find_element("id", "screen").get_attribute("class")
    press("f")


# ---------------------------------------------------------------------------
# The page: one file, no network


def test_nothing_is_fetched(driver, page):
    browser.requests_made(driver)  # forget what came before
    browser.open_player(driver, page.as_uri())
    browser.wait(driver, "await quellPlayer.seek(3); quellPlayer.play(); await new Promise(r => setTimeout(r, 300)); quellPlayer.pause();")
    urls = browser.requests_made(driver)
    assert [u for u in urls if not u.startswith(("data:", "blob:"))] == [page.as_uri()]


def test_the_page_holds_the_recording_byte_for_byte(page, recording_path):
    html = page.read_text(encoding="utf-8")
    embedded = re.search(r'<script id="quell-recording" type="application/octet-stream">([^<]*)</script>', html)
    assert base64.b64decode(embedded.group(1)) == recording_path.read_bytes()
    # No text from the recording is in the HTML itself.
    assert "login" not in html and "onerror" not in html


def test_a_title_is_never_markup(tmp_path, driver):
    data = _file(_frame(0.0))
    out = tmp_path / "t.html"
    out.write_text(player_page(data, name="</script><script>alert(1)</script>"), encoding="utf-8")
    browser.open_player(driver, out.as_uri())
    assert driver.find_element("id", "title").text == "</script><script>alert(1)</script>"
    assert driver.execute_script("return document.scripts.length") == 6


# ---------------------------------------------------------------------------
# Damaged and hostile recordings


def open_data(driver, tmp_path: Path, data: bytes, name: str = "r.html") -> None:
    out = tmp_path / name
    out.write_text(player_page(data, name=name), encoding="utf-8")
    driver.get(out.as_uri())
    browser.wait(driver, "await quellPlayer.ready.catch(() => {});")


@pytest.mark.parametrize("data, message", [
    (b"", "holds no recording"),
    (b"GIF89a" + bytes(100), "not a recording"),
    (rec.MAGIC + bytes(4), "not a recording: the file is too short"),
    (rec.FILE_HEADER.pack(rec.MAGIC, 7, 0), "version 7"),
])
def test_what_is_not_a_recording_shows_an_error(tmp_path, driver, data, message):
    open_data(driver, tmp_path, data)
    error = driver.find_element("id", "error")
    assert error.is_displayed() and message in error.text


HOSTILE = [
    ("a length of 2**32 - 1", _record_bytes(rec.FRAME, b"", 0.5, length=2**32 - 1)),
    ("a marker that is not UTF-8", _record_bytes(rec.MARKER, b"\xff\xfe", 0.5)),
    ("a NaN time", _frame(float("nan"))),
    ("a picture beyond the limits", _frame(0.5, 10000, 10000)),
    ("a snapshot that inflates to more", _snapshot(0, 16, 8, __import__("zlib").compress(bytes(16 * 8 * 3 + 1000)))),
    ("a snapshot of a million times its size", _snapshot(0, 16, 8, __import__("zlib").compress(bytes(400_000_000)))),
    ("a snapshot that is not zlib", _snapshot(0, 16, 8, b"\x78\x9c garbage")),
    ("a bad header CRC", _record_bytes(rec.FRAME, b"\0" * 8, 0.5, header_crc=0)),
    ("random bytes", bytes(np.random.default_rng(3).integers(0, 256, 5000, dtype=np.uint8))),
]


def test_hostile_records_are_skipped_and_the_rest_plays(tmp_path, driver):
    """Each hostile record between two sound frames, all in one file: the
    page tells of the damage and shows what screen_at shows."""
    parts = [_frame(0.0)]
    for i, (_, hostile) in enumerate(HOSTILE):
        parts += [hostile, _frame(1.0 + i, data=cells_frame([(i % 2, 0)], (200, 40 + 20 * i, 90)))]
    data = _file(*parts)
    open_data(driver, tmp_path, data)
    notice = driver.find_element("id", "notice")
    assert notice.is_displayed() and "damaged" in notice.text
    r = Recording(io.BytesIO(data))
    for t in (0.5, 3.0, r.duration):
        seek(driver, t)
        assert_canvas_is(driver, r, t)
    assert driver.execute_script("return quellPlayer.getError()") is None


def test_seeking_starts_from_the_snapshots(tmp_path, driver):
    """A snapshot whose picture is not what replaying gives (grey): the
    player, like screen_at, starts from it, so it shows the grey."""
    import zlib

    first_end = len(_file(_frame(0.1)))
    grey = zlib.compress(bytes([77]) * (16 * 8 * 3))
    data = _file(_frame(0.1), _snapshot(first_end, 16, 8, grey, t=0.1),
                 _frame(1.0, data=cells_frame([(1, 0)], (200, 60, 90))))
    open_data(driver, tmp_path, data)
    r = Recording(io.BytesIO(data))
    for t in (0.0, 0.5, 1.5, 0.5):
        seek(driver, t)
        assert_canvas_is(driver, r, t)
    assert browser.canvas_rgb(driver)[0, 0].tolist() == [77, 77, 77]
    assert driver.execute_script("return quellPlayer.getDamage()") == []


def test_a_cut_recording_plays_up_to_the_cut(tmp_path, driver, recording_path):
    data = recording_path.read_bytes()
    cut = data[: len(data) * 2 // 3]
    open_data(driver, tmp_path, cut)
    r = Recording(io.BytesIO(cut))
    assert driver.execute_script("return quellPlayer.getDuration()") == pytest.approx(r.duration)
    seek(driver, r.duration)
    assert_canvas_is(driver, r, r.duration)


def test_millions_of_markers_and_sizes_stay_a_page(tmp_path, driver):
    """A file that is all markers and changes of size: the timeline gets at
    most a tick per thousandth of its length for each, the list the first
    thousand markers; jumping between markers still goes through all."""
    marks = [_record_bytes(rec.MARKER, f"m{i}".encode(), i * 0.001) for i in range(100_000)]
    sizes = [_frame(100 + i * 0.01, 16 + 8 * (i % 2), 8) for i in range(20_000)]
    data = _file(*marks, *sizes)
    open_data(driver, tmp_path, data)
    assert driver.execute_script("return quellPlayer.getError()") is None
    assert len(driver.find_elements("css selector", "#ticks .marker")) <= 1001
    assert len(driver.find_elements("css selector", "#ticks .size")) <= 1001
    assert len(driver.find_elements("css selector", "#markers li")) == 1001
    seek(driver, 50.0)
    body = driver.find_element("tag name", "body")
    body.send_keys("]")
    settle(driver)
    assert current(driver) == pytest.approx(50.001)
    assert driver.find_element("id", "marker").text == "m50001"
    body.send_keys(".")
    settle(driver)
    assert current(driver) == 100.0
    assert driver.find_element("id", "marker").text == "m99999"


def test_a_long_replay_never_holds_the_page(tmp_path, driver):
    """Thousands of full frames and no snapshot: seeking to the end replays
    them all, in slices, and the page goes on drawing meanwhile."""
    from framebits import FRAME_END, MODE_422, VQ1, BitWriter

    w = BitWriter().flag(VQ1).vq_entry(0, (81, 90, 240))
    for _ in range(40 * 30 - 1):
        w.flag(VQ1).vq_entry(0)
    full = w.flag(FRAME_END).frame(MODE_422)
    data = _file(*[_frame(i * 0.01, 640, 480, full) for i in range(3000)])
    open_data(driver, tmp_path, data)
    ticks, longest = browser.wait(driver, """
        let ticks = 0, last = performance.now(), longest = 0, done = false;
        const count = (now) => { ticks++; longest = Math.max(longest, now - last); last = now; if (!done) requestAnimationFrame(count); };
        requestAnimationFrame(count);
        await quellPlayer.seek(1e9);
        done = true;
        return [ticks, longest];""")
    assert ticks >= 2 and longest < 1000, (ticks, longest)
    r = Recording(io.BytesIO(data))
    assert_canvas_is(driver, r, r.duration)


# ---------------------------------------------------------------------------
# The decoder in the page against the native module


def page_digests(driver, cases: list[tuple[int, int, list[bytes]]]) -> list[list[dict]]:
    wasm = (Path(__import__("quell_bridge").__file__).parent / "player" / "orvik5.wasm").read_bytes()
    screens = [{"width": w, "height": h, "frames": [base64.b64encode(f).decode() for f in frames]}
               for w, h, frames in cases]
    return browser.wait(driver, """
        const bytes = (b64) => Uint8Array.from(atob(b64), c => c.charCodeAt(0));
        const decoder = await QuellDecoder.load(bytes(args[0]));
        const hex = (buf) => Array.from(new Uint8Array(buf), b => b.toString(16).padStart(2, "0")).join("");
        const out = [];
        for (const c of JSON.parse(args[1])) {
          const screen = decoder.screen(c.width, c.height);
          const results = [];
          for (const f of c.frames) {
            const result = {};
            try { result.rects = screen.apply(bytes(f)); }
            catch (e) { if (!(e instanceof QuellDecoder.DecodeError)) throw e; result.error = [e.name, e.message]; }
            const rgba = screen.pixels();
            const rgb = new Uint8Array(rgba.length / 4 * 3);
            for (let i = 0, j = 0; i < rgba.length; i += 4, j += 3) {
              if (rgba[i + 3] !== 255) throw new Error("alpha");
              rgb[j] = rgba[i]; rgb[j + 1] = rgba[i + 1]; rgb[j + 2] = rgba[i + 2];
            }
            result.sha256 = hex(await crypto.subtle.digest("SHA-256", rgb));
            results.push(result);
          }
          screen.free();
          out.push(results);
        }
        return out;""", base64.b64encode(wasm).decode(), json.dumps(screens))


def test_the_decoder_in_the_browser_equals_the_native_one(driver, page):
    browser.open_player(driver, page.as_uri())
    cases = []
    for path in sorted(EXAMPLES.glob("*.frame")):
        w, h = map(int, path.name.split("-")[-1].split(".")[0].split("x"))
        cases.append((w, h, [path.read_bytes()]))
    rng = np.random.default_rng(7)
    for w, h in [(64, 48), (37, 29), (200, 120)]:
        cases.append((w, h, random_frames(rng, w, h, 8)))
    got = page_digests(driver, cases)
    assert any("error" in r for res in got for r in res)
    for (w, h, frames), results in zip(cases, got, strict=True):
        assert results == native(w, h, frames), f"{w}x{h}"


# ---------------------------------------------------------------------------
# quell-bridge view: live


def start_view(path: Path) -> tuple[subprocess.Popen, str]:
    process = subprocess.Popen([sys.executable, "-m", "quell_bridge", "view", str(path)], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    line = process.stdout.readline()
    match = re.search(r"(http://127\.0\.0\.1:\d+/[A-Za-z0-9_-]+/)", line)
    if match is None:
        process.kill()
        raise AssertionError(f"no URL from view: {line!r} {process.stderr.read()}")
    return process, match.group(1)


def test_the_live_view_shows_frames_appended_after_the_page_opened(tmp_path, driver):
    path = tmp_path / "live.qrec"
    pictures = console_pictures(40, 160, 96, 5)
    with Recorder(path) as recorder:
        previous = None
        for picture in pictures[:10]:
            recorder.append(encode_frame(picture, mode=444, previous=previous), 160, 96)
            previous = picture
        recorder.flush()
        process, url = start_view(path)
        try:
            browser.open_player(driver, url)
            assert driver.execute_script("return quellPlayer.isLive()")
            assert driver.find_element("id", "live").is_displayed()
            opened_with = driver.execute_script("return quellPlayer.getDuration()")
            for picture in pictures[10:]:
                time.sleep(0.02)
                recorder.append(encode_frame(picture, mode=444, previous=previous), 160, 96)
                previous = picture
            recorder.mark("all appended")
            recorder.flush()
            last = Recording(path).duration
            browser.wait(driver, """
                while (quellPlayer.getDuration() < args[0] || quellPlayer.getCurrentTime() < args[0])
                  await new Promise(r => setTimeout(r, 50));""", last)
            assert last > opened_with
            # A paused player at the live edge shows the newest picture.
            settle(driver)
            with Recording(path) as r:
                assert_canvas_is(driver, r, last)
        finally:
            recorder.close()
        # The writer closed: the page stops following.
        browser.wait(driver, "while (quellPlayer.isLive()) await new Promise(r => setTimeout(r, 50));")
        assert not driver.find_element("id", "live").is_displayed()
        with Recording(path) as r:
            assert driver.execute_script("return quellPlayer.getDuration()") == pytest.approx(r.duration)
        process.terminate()
        process.wait(10)
