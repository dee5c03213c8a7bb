"""Decoder for the compressed video frames of a server's remote console.

``decode_frame(codec_data, width, height)`` turns one frame (``bytes``) into
a picture of ``width * height * 3`` bytes: red, green, blue per pixel, rows
from the top. It raises ``ValueError`` for a broken frame, ``MemoryError``
when the picture cannot be allocated, and ``PanicException`` (derived from
``BaseException``) for a picture beyond the address range. With numpy,
``np.frombuffer(picture, np.uint8).reshape(height, width, 3)`` is the usual
array view.

``Screen(width, height)`` keeps a picture between frames:
``screen.apply(frame)`` paints one frame onto it and returns the cells it
painted, ``screen.apply(frame, changed=True)`` only those whose pixels it
changed; the screen is a read-only buffer of shape (height, width, 3).
``inspect(codec_data, width, height)`` walks a frame without painting it and
tells its mode, its blocks by kind, the cells it paints, whether it ends
with its end marker, or the message it fails with (a ``FrameInfo``).

``Recorder(path)`` keeps a console's frames in a recording, and
``Recording(path)`` reads one back: the frames, their times, the screen at
any moment (:mod:`quell_bridge.recording`; the format is in
``docs/RECORDING.md``).

The decoder needs nothing but the interpreter. The encoder
(:mod:`quell_bridge.encoder`) and the command line (``python -m
quell_bridge``, :mod:`quell_bridge.cli`) need the ``tools`` extra (numpy and
Pillow).
"""

from typing import TYPE_CHECKING

from ._frameinfo import FrameInfo, inspect
from ._orvik5 import decode_frame, decoder_version
from ._screen import Screen

if TYPE_CHECKING:
    from .recording import Frame, Recorder, Recording

__all__ = ["__version__", "Frame", "FrameInfo", "Recorder", "Recording", "Screen", "decode_frame",
           "decoder_version", "inspect"]

# The package's version; decoder_version() names the native module's.
__version__ = "1.0.1"


def __getattr__(name: str) -> object:
    # Recordings are imported when first asked for: the decoder alone keeps
    # to built-in modules (zlib, fcntl and the others that recordings need
    # are extension modules, and not all of them survive an interpreter
    # that is finalised and started again in one process).
    if name in ("Frame", "Recorder", "Recording"):
        from . import recording

        return getattr(recording, name)
    raise AttributeError(f"module 'quell_bridge' has no attribute {name!r}")
