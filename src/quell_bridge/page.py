"""The recording player as one HTML page (docs/PLAYER.md).

``player_page(recording)`` makes the page: the player's script and style,
the decoder in WebAssembly and the recording's bytes, all inside one file
that plays from ``file://`` with no network. ``export_html`` writes it for
a recording (``quell-bridge export REC boot.html``); ``quell-bridge view``
serves it with ``live_source`` set, for a recording still being written.

The recording is embedded byte for byte, as base64 inside a script element
that is not run; nothing from it is put into the HTML. The page carries a
Content-Security-Policy that allows only its own three scripts (by hash), its
style and WebAssembly, and no connection at all unless it is live.
"""

from __future__ import annotations

import base64
import hashlib
import json
import math
import os
import re
from importlib import resources
from pathlib import Path
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from .recording import Recording

__all__ = ["SPEEDS", "export_html", "player_page"]

# The speeds the player offers.
SPEEDS = (0.25, 0.5, 1.0, 2.0, 4.0, 8.0, 16.0)
HTML_SUFFIXES = (".html", ".htm")


_ASSETS: dict[str, str] = {}  # the player's files, read once


def _asset(name: str) -> str:
    text = _ASSETS.get(name)
    if text is None:
        data = (resources.files(__package__) / "player" / name).read_bytes()
        text = base64.b64encode(data).decode("ascii") if name.endswith(".wasm") else data.decode("utf-8")
        _ASSETS[name] = text
    return text


def _hash(text: str) -> str:
    return "'sha256-" + base64.b64encode(hashlib.sha256(text.encode("utf-8")).digest()).decode("ascii") + "'"


def _script_text(source: str) -> str:
    # The HTML parser ends a script element at "</script"; the player's own
    # sources never hold it, and this keeps it so.
    if re.search(r"</script|<!--", source, re.IGNORECASE):
        raise ValueError("a player script holds '</script' or '<!--'")
    return source


def player_page(recording: bytes | None = None, *, name: str = "", live_source: str | None = None,
                speed: float = 1.0, idle_limit: float | None = None, start: float | None = None,
                autoplay: bool = False) -> str:
    """The player's HTML page, with `recording` (the bytes of a recording
    file) embedded, or set to fetch it from `live_source` (a URL relative to
    the page) and follow it as it grows.

    name: the title the page shows (the file's name).
    speed, idle_limit, start: the player's speed, idle-time limit and first
    moment (it opens at `start`, else at the beginning; a live page opens at
    the newest moment).
    """
    if (recording is None) == (live_source is None):
        raise ValueError("give the recording's bytes or a live source, not both")
    speed = float(speed)
    if speed not in SPEEDS:
        raise ValueError(f"speed must be one of {', '.join(f'{s:g}' for s in SPEEDS)}, not {speed:g}")
    config: dict[str, Any] = {"name": str(name), "live": live_source is not None, "speed": speed,
                              "autoplay": bool(autoplay)}
    if live_source is not None:
        config["source"] = live_source
    if idle_limit is not None:
        idle_limit = float(idle_limit)
        if not (math.isfinite(idle_limit) and idle_limit > 0):
            raise ValueError(f"idle_limit must be a positive number of seconds, not {idle_limit}")
        config["idleLimit"] = idle_limit
    if start is not None:
        start = float(start)
        if not (math.isfinite(start) and start >= 0):
            raise ValueError(f"start must be a time of 0 seconds or more, not {start}")
        config["start"] = start
    # JSON inside a script element: "<" escaped, so that no text closes it.
    config_text = json.dumps(config, ensure_ascii=True).replace("<", "\\u003c").replace(">", "\\u003e")
    decoder_js = _script_text(_asset("decoder.js"))
    recording_js = _script_text(_asset("recording.js"))
    player_js = _script_text(_asset("player.js"))
    style = _asset("player.css")
    csp = "; ".join([
        "default-src 'none'",
        f"script-src {_hash(decoder_js)} {_hash(recording_js)} {_hash(player_js)} 'wasm-unsafe-eval'",
        f"style-src {_hash(style)}",
        "img-src data: blob:",
        "connect-src 'self'" if live_source is not None else "connect-src 'none'",
        "base-uri 'none'",
        "form-action 'none'",
    ])
    parts = {
        "CSP": csp,
        "STYLE": style,
        "CONFIG": config_text,
        "WASM": _asset("orvik5.wasm"),
        "RECORDING": base64.b64encode(recording).decode("ascii") if recording is not None else "",
        "DECODER_JS": decoder_js,
        "RECORDING_JS": recording_js,
        "PLAYER_JS": player_js,
    }
    # One pass over the template: what is put in is never read again.
    return re.sub(r"\{\{([A-Z_]+)\}\}", lambda m: parts[m.group(1)], _asset("player.html"))


def recording_bytes(recording: Recording) -> bytes:
    """The bytes of the recording's file, as they are now."""
    if recording.path is not None:
        return recording.path.read_bytes()
    file = recording._file  # a file object the caller gave
    position = file.tell()
    try:
        file.seek(0)
        return file.read()
    finally:
        file.seek(position)


def export_html(recording: Recording, path: str | os.PathLike[str], *, speed: float = 1.0,
                idle_limit: float | None = None, start: float | None = None, force: bool = False) -> int:
    """Write the player with the whole recording embedded to `path`; returns
    the number of frames it holds. The file is written under a temporary
    name and renamed when done."""
    if recording.locked and not force:
        where = recording.path if recording.path is not None else "the recording"
        raise BlockingIOError(f"{where} is still being written (a Recorder holds its lock); "
                              "export it once it is closed, or force the export of what it holds so far")
    out = Path(path)
    name = recording.path.name if recording.path is not None else ""
    page = player_page(recording_bytes(recording), name=name, speed=speed, idle_limit=idle_limit, start=start)
    out.parent.mkdir(parents=True, exist_ok=True)
    temporary = out.with_name(f".{out.name}.{os.getpid()}.part")
    try:
        temporary.write_text(page, encoding="utf-8")
        os.replace(temporary, out)
    except BaseException:
        temporary.unlink(missing_ok=True)
        raise
    return len(recording)
