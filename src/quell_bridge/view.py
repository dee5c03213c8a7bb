"""``quell-bridge view REC``: the player for a recording, served to a browser
on this machine, following the recording while a Recorder writes it.

The server listens on 127.0.0.1 only, on a port the system picks, and every
URL it answers starts with a random token: it prints the player's address,
token included, and refuses (403) every request without it, or addressed to
another host name than its own (a page elsewhere cannot reach it through a
name of its own that points here). It serves two things under the token:

- ``/TOKEN/``: the player page (quell_bridge.page), set to follow;
- ``/TOKEN/recording?from=N``: the recording's bytes from offset N as the
  file holds them now, at most CHUNK at a time, with ``X-Quell-Size`` (the
  file's size now) and ``X-Quell-Writing`` (``1`` while a Recorder holds
  the file's lock).

It needs aiohttp (the ``view`` extra).
"""

from __future__ import annotations

import asyncio
import fcntl
import hmac
import os
import secrets
import sys
import webbrowser
from collections.abc import Awaitable, Callable
from pathlib import Path
from typing import Any

from .page import player_page

__all__ = ["CHUNK", "serve"]

CHUNK = 8 << 20  # the most one answer holds


def _writing(path: Path) -> bool:
    """Whether a Recorder holds the file's lock now."""
    try:
        with open(path, "rb") as f:
            try:
                fcntl.flock(f.fileno(), fcntl.LOCK_SH | fcntl.LOCK_NB)
            except BlockingIOError:
                return True
            fcntl.flock(f.fileno(), fcntl.LOCK_UN)
    except OSError:
        pass
    return False


def _read(path: Path, start: int) -> tuple[bytes, int]:
    """At most CHUNK bytes of the file from `start`, and the file's size."""
    with open(path, "rb") as f:
        size = os.fstat(f.fileno()).st_size
        if start >= size:
            return b"", size
        f.seek(start)
        return f.read(min(CHUNK, size - start)), size


def make_app(path: Path, token: str, hosts: Callable[[], set[str]]) -> Any:
    """The server's application; `hosts` gives the Host header values it
    answers (its address and port, once it has a port)."""
    from aiohttp import web

    page = player_page(live_source="recording", name=path.name).encode("utf-8")
    prefix = f"/{token}/"

    @web.middleware
    async def guard(request: web.Request,
                    handler: Callable[[web.Request], Awaitable[web.StreamResponse]]) -> web.StreamResponse:
        given = request.path[1 : 1 + len(token)]
        if (request.host not in hosts() or not request.path.startswith("/")
                or not hmac.compare_digest(given.encode(), token.encode())
                or request.path[1 + len(token) : 2 + len(token)] != "/"):
            return web.Response(status=403, text="forbidden\n")
        response = await handler(request)
        response.headers["Cache-Control"] = "no-store"
        response.headers["Referrer-Policy"] = "no-referrer"
        response.headers["X-Content-Type-Options"] = "nosniff"
        return response

    async def player(request: web.Request) -> web.Response:
        return web.Response(body=page, content_type="text/html", charset="utf-8")

    async def recording(request: web.Request) -> web.Response:
        try:
            start = int(request.query.get("from", "0"))
        except ValueError:
            start = -1
        if start < 0:
            return web.Response(status=400, text="from must be an offset of 0 or more\n")
        try:
            data, size = await asyncio.to_thread(_read, path, start)
        except OSError as e:
            return web.Response(status=404, text=f"cannot read the recording: {e.strerror or e}\n")
        writing = await asyncio.to_thread(_writing, path)
        return web.Response(body=data, content_type="application/octet-stream",
                            headers={"X-Quell-Size": str(size), "X-Quell-Writing": "1" if writing else "0"})

    app = web.Application(middlewares=[guard])
    app.router.add_get(prefix, player)
    app.router.add_get(prefix + "recording", recording)
    return app


async def _serve(path: Path, port: int, open_browser: bool, announce: Callable[[str], None]) -> None:
    from aiohttp import web

    token = secrets.token_urlsafe(24)
    hosts: set[str] = set()
    runner = web.AppRunner(make_app(path, token, lambda: hosts), access_log=None)
    await runner.setup()
    try:
        site = web.TCPSite(runner, "127.0.0.1", port)
        await site.start()
        server = site._server
        sockets = getattr(server, "sockets", None) or []
        bound = sockets[0].getsockname()[1] if sockets else port
        hosts.update({f"127.0.0.1:{bound}", f"localhost:{bound}"})
        url = f"http://127.0.0.1:{bound}/{token}/"
        announce(url)
        if open_browser:
            webbrowser.open(url)
        await asyncio.Event().wait()  # until interrupted
    finally:
        await runner.cleanup()


def serve(path: str | os.PathLike[str], *, port: int = 0, open_browser: bool = False,
          announce: Callable[[str], None] | None = None) -> None:
    """Serve the player for the recording at `path` until interrupted.
    `announce` is given the player's URL once the server listens (default:
    print it)."""
    try:
        import aiohttp  # noqa: F401
    except ImportError as e:
        raise ImportError(f"view needs aiohttp (install quell_bridge[view]): {e}", name=e.name) from None
    if announce is None:
        def announce(url: str) -> None:
            print(f"the player for {path}: {url}", flush=True)
            print("(Ctrl-C stops it)", file=sys.stderr, flush=True)
    try:
        asyncio.run(_serve(Path(path), port, open_browser, announce))
    except KeyboardInterrupt:
        pass
