"""Recordings as video, through PyAV (the ``video`` extra).

``export(recording, path)`` replays a recording and encodes the screen each
time its picture may have changed, at the time it changed: the video has a
variable frame rate, and a quiet console costs no frames. The container and
codec follow the suffix:

=========  ==================  =========================================
suffix     codec               for
=========  ==================  =========================================
``.mp4``   H.264 (libx264)     sharing
``.webm``  VP9 (libvpx)        sharing, in browsers
``.mkv``   FFV1, RGB           a lossless archive: every pixel exact
``.gif``   GIF                 short clips (256 colours a frame)
``.apng``  animated PNG        short clips, lossless
=========  ==================  =========================================

Every size the console took is fitted into one output size (by default the
largest picture of the recording), scaled to fit and letterboxed on black,
never distorted. The file is written under a temporary name and renamed
when done, so a failed export leaves nothing behind.
"""

from __future__ import annotations

import math
import os
import sys
import time
from dataclasses import dataclass, field
from fractions import Fraction
from pathlib import Path
from typing import TYPE_CHECKING, Any, TextIO

if TYPE_CHECKING:
    from ._screen import Screen
    from .recording import Recording

__all__ = ["FORMATS", "export"]


@dataclass(frozen=True)
class _Format:
    container: str
    codec: str
    pix_fmt: str
    ticks: int  # time base 1/ticks
    options: dict[str, str] = field(default_factory=dict)
    even: bool = False  # chroma at half resolution: even sizes only


_APNG = _Format("apng", "apng", "rgb24", 1000)

FORMATS: dict[str, _Format] = {
    ".mp4": _Format("mp4", "libx264", "yuv420p", 1000, {"preset": "superfast", "tune": "zerolatency", "crf": "20"},
                    even=True),
    ".webm": _Format("webm", "libvpx-vp9", "yuv420p", 1000,
                     {"deadline": "realtime", "cpu-used": "8", "row-mt": "1", "crf": "30", "b": "0"}, even=True),
    ".mkv": _Format("matroska", "ffv1", "bgr0", 1000),
    ".gif": _Format("gif", "gif", "pal8", 100),
    ".apng": _APNG,
    ".png": _APNG,
}


def _import_video() -> tuple[Any, Any]:
    try:
        import av
        import numpy
    except ImportError as e:
        raise ImportError(f"exporting video needs PyAV and numpy (install quell_bridge[video]): {e}",
                          name=e.name) from None
    return av, numpy


class _Clock:
    """The video's time of a moment of the recording: from `start`, every
    pause longer than `idle_limit` shortened to it, divided by `speed`."""

    def __init__(self, start: float, speed: float, idle_limit: float | None) -> None:
        self.last_in = start
        self.last_out = 0.0
        self.speed = speed
        self.idle_limit = idle_limit

    def __call__(self, t: float) -> float:
        gap = max(t - self.last_in, 0.0)
        if self.idle_limit is not None:
            gap = min(gap, self.idle_limit)
        self.last_in = t
        self.last_out += gap / self.speed
        return self.last_out


class _Progress:
    """A one-line progress bar on a terminal, drawn at most ten times a
    second, and only once the export has taken a second."""

    WIDTH = 30

    def __init__(self, total: float, label: str, stream: TextIO | None) -> None:
        self.total = total
        self.label = label
        self.stream = stream
        self.began = time.monotonic()
        self.drawn = 0.0

    def update(self, done: float, *, final: bool = False) -> None:
        if self.stream is None:
            return
        now = time.monotonic()
        if not final and (now - self.began < 1.0 or now - self.drawn < 0.1):
            return
        if final and self.drawn == 0.0:
            return  # it was quick: no bar at all
        self.drawn = now
        share = 1.0 if self.total <= 0 else min(max(done / self.total, 0.0), 1.0)
        filled = round(share * self.WIDTH)
        bar = "#" * filled + "-" * (self.WIDTH - filled)
        self.stream.write(f"\r{self.label} [{bar}] {share:4.0%}  {_clock_text(done)} of {_clock_text(self.total)}")
        if final:
            self.stream.write("\n")
        self.stream.flush()


def _clock_text(seconds: float) -> str:
    seconds = max(int(seconds), 0)
    h, rest = divmod(seconds, 3600)
    return f"{h}:{rest // 60:02}:{rest % 60:02}" if h else f"{rest // 60:02}:{rest % 60:02}"


class _Encoder:
    """Turns screens into video frames at the output size and encodes them,
    holding back the last one until a later time comes (two changes in one
    tick of the time base make one frame, the later picture)."""

    def __init__(self, av: Any, np: Any, container: Any, fmt: _Format, width: int, height: int) -> None:
        self.av, self.np = av, np
        self.container = container
        self.fmt = fmt
        self.width, self.height = width, height
        self.time_base = Fraction(1, fmt.ticks)
        stream = container.add_stream(fmt.codec, options=dict(fmt.options))
        context = stream.codec_context
        context.width, context.height, context.pix_fmt = width, height, fmt.pix_fmt
        context.time_base = self.time_base
        stream.time_base = self.time_base
        self.stream = stream
        self.pending: Any = None
        self.pending_pts = -1
        self.last: Any = None
        self.last_pts = -1
        self.frames = 0

    def _picture(self, screen: Screen) -> Any:
        np = self.np
        rgb = np.frombuffer(screen, np.uint8).reshape(screen.height, screen.width, 3)
        if (screen.width, screen.height) != (self.width, self.height):
            if self.fmt.pix_fmt == "yuv420p" and screen.width > 0 and screen.height > 0:
                return self._letterbox_yuv(rgb)
            rgb = self._letterbox(rgb)
        if self.fmt.pix_fmt == "pal8":
            return self._palette_frame(rgb)
        return self.av.VideoFrame.from_ndarray(np.ascontiguousarray(rgb), format="rgb24")

    def _fit(self, w: int, h: int, step: int) -> tuple[int, int, int, int]:
        """The picture's size scaled to fit the output, and where it goes,
        in multiples of `step`."""
        scale = min(self.width / w, self.height / h)
        sw = max(step, min(self.width, round(w * scale)) // step * step)
        sh = max(step, min(self.height, round(h * scale)) // step * step)
        return sw, sh, (self.width - sw) // 2 // step * step, (self.height - sh) // 2 // step * step

    def _letterbox(self, rgb: Any) -> Any:
        np = self.np
        h, w = rgb.shape[:2]
        canvas = np.zeros((self.height, self.width, 3), np.uint8)
        if w == 0 or h == 0:
            return canvas
        sw, sh, x, y = self._fit(w, h, 1)
        frame = self.av.VideoFrame.from_ndarray(np.ascontiguousarray(rgb), format="rgb24")
        scaled = frame.reformat(width=sw, height=sh, format="rgb24", interpolation="BILINEAR").to_ndarray()
        canvas[y : y + sh, x : x + sw] = scaled
        return canvas

    def _letterbox_yuv(self, rgb: Any) -> Any:
        """As _letterbox, for an encoder of 4:2:0 video: scaled and converted
        in one pass, then placed on black (Y 16, Cb and Cr 128, the video
        range that the conversion of the other frames gives black)."""
        np = self.np
        h, w = rgb.shape[:2]
        sw, sh, x, y = self._fit(w, h, 2)
        frame = self.av.VideoFrame.from_ndarray(np.ascontiguousarray(rgb), format="rgb24")
        planes = frame.reformat(width=sw, height=sh, format="yuv420p", interpolation="BILINEAR").to_ndarray()
        canvas = np.empty((self.height * 3 // 2, self.width), np.uint8)
        luma, chroma = canvas[: self.height], canvas[self.height :].reshape(2, self.height // 2, self.width // 2)
        luma.fill(16)
        chroma.fill(128)
        luma[y : y + sh, x : x + sw] = planes[:sh]
        scaled_chroma = planes[sh:].reshape(2, sh // 2, sw // 2)
        chroma[:, y // 2 : (y + sh) // 2, x // 2 : (x + sw) // 2] = scaled_chroma
        return self.av.VideoFrame.from_ndarray(canvas, format="yuv420p")

    def _palette_frame(self, rgb: Any) -> Any:
        # At most 256 colours a frame; a console rarely has more, and then
        # the picture keeps them exactly.
        from PIL import Image

        np = self.np
        image = Image.fromarray(rgb).quantize(256, method=Image.Quantize.MEDIANCUT, dither=Image.Dither.NONE)
        colours = np.array((image.getpalette() or [])[: 256 * 3], np.uint8).reshape(-1, 3)
        palette = np.zeros((256, 4), np.uint8)
        palette[:, 0] = 255
        palette[: len(colours), 1:] = colours
        return self.av.VideoFrame.from_ndarray((np.asarray(image), palette), format="pal8")

    def put(self, pts: int, screen: Screen) -> None:
        if self.pending is not None and pts > self.pending_pts:
            self._encode(self.pending, self.pending_pts)
        self.pending = self._picture(screen)
        self.pending_pts = pts

    def _encode(self, frame: Any, pts: int) -> None:
        frame.pts = pts
        frame.time_base = self.time_base
        for packet in self.stream.encode(frame):
            self.container.mux(packet)
        self.last, self.last_pts = frame, pts
        self.frames += 1

    def finish(self, end_pts: int) -> None:
        """Encodes the last picture, and again at `end_pts` when that is
        later, so that it lasts to the end."""
        if self.pending is not None:
            self._encode(self.pending, self.pending_pts)
            self.pending = None
        if self.last is not None and end_pts > self.last_pts:
            again = self.last.reformat()  # a new frame with the same picture
            self._encode(again, end_pts)
        for packet in self.stream.encode():
            self.container.mux(packet)


def _output_size(recording: Recording, start: float, end: float, fmt: _Format,
                 size: tuple[int, int] | None) -> tuple[int, int]:
    if size is not None:
        width, height = (int(v) for v in size)
        if width <= 0 or height <= 0:
            raise ValueError(f"size must be positive, not {width} x {height}")
    else:
        # The largest picture shown in the window: the one in force at its
        # start and every one that begins inside it.
        sizes = recording.sizes
        shown = [(w, h) for i, (t, w, h) in enumerate(sizes)
                 if t <= end and (i + 1 == len(sizes) or sizes[i + 1][0] > start)]
        width, height = max(shown or [(0, 0)], key=lambda s: s[0] * s[1])
        if width == 0 or height == 0:
            raise ValueError("the recording shows no picture in that time")
    if fmt.even:
        width, height = width + width % 2, height + height % 2
    return width, height


def export(recording: Recording, path: str | os.PathLike[str], *, speed: float = 1.0,
           idle_limit: float | None = None, start: float | None = None, end: float | None = None,
           size: tuple[int, int] | None = None, progress: bool = False, force: bool = False) -> int:
    """Write `recording` as a video at `path`, the format from its suffix;
    returns the number of video frames.

    speed: how many seconds of the recording a second of video shows.
    idle_limit: every pause longer than this many seconds is shortened to it.
    start, end: the part to export, in seconds of the recording (default:
    from the first frame to the last frame or marker).
    size: (width, height) of the video (default: the largest picture).
    progress: draw a progress bar on standard error for a long export.
    force: export a recording that a Recorder is still writing (what it
    holds so far); without it, BlockingIOError.
    """
    out = Path(path)
    fmt = FORMATS.get(out.suffix.lower())
    if fmt is None:
        raise ValueError(f"cannot tell the video format from {out.name!r}: name it "
                         + ", ".join(f"*{s}" for s in FORMATS))
    speed = float(speed)
    if not (math.isfinite(speed) and speed > 0):
        raise ValueError(f"speed must be a positive number, not {speed}")
    if idle_limit is not None:
        idle_limit = float(idle_limit)
        if not idle_limit > 0:
            raise ValueError(f"idle_limit must be positive, not {idle_limit}")
    if recording.locked and not force:
        where = recording.path if recording.path is not None else "the recording"
        raise BlockingIOError(f"{where} is still being written (a Recorder holds its lock); "
                              "export it once it is closed, or force the export of what it holds so far")
    if len(recording) == 0:
        raise ValueError("the recording has no frames")
    first = recording.sizes[0][0]  # the first frame's time
    t0 = first if start is None else max(float(start), 0.0)
    t1 = max(recording.duration, t0) if end is None else float(end)
    if math.isnan(t0) or math.isnan(t1) or t1 < t0:
        raise ValueError(f"the end ({t1}) is before the start ({t0})")
    width, height = _output_size(recording, t0, t1, fmt, size)
    av, np = _import_video()

    out.parent.mkdir(parents=True, exist_ok=True)
    temporary = out.with_name(f".{out.name}.{os.getpid()}.part{out.suffix}")
    bar = _Progress(t1 - t0, f"exporting {out.name}", sys.stderr if progress else None)
    clock = _Clock(t0, speed, idle_limit)
    try:
        with av.open(str(temporary), "w", format=fmt.container) as container:
            encoder = _Encoder(av, np, container, fmt, width, height)
            for t, screen in recording.replay(t0, t1):
                encoder.put(round(clock(t) * fmt.ticks), screen)
                bar.update(t - t0)
            encoder.finish(round(clock(t1) * fmt.ticks))
        os.replace(temporary, out)
    except BaseException:
        temporary.unlink(missing_ok=True)
        raise
    bar.update(t1 - t0, final=True)
    return encoder.frames
