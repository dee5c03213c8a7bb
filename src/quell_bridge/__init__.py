"""Decoder for the compressed video frames of a server's remote console.

``decode_frame(codec_data, width, height)`` turns one frame (``bytes``) into
a picture of ``width * height * 3`` bytes: red, green, blue per pixel, rows
from the top. It raises ``ValueError`` for a broken frame, ``MemoryError``
when the picture cannot be allocated, and ``PanicException`` (derived from
``BaseException``) for a picture beyond the address range. With numpy,
``np.frombuffer(picture, np.uint8).reshape(height, width, 3)`` is the usual
array view.

``Recorder(path)`` keeps a console's frames in a recording, and
``Recording(path)`` reads one back: the frames, their times, the screen at
any moment (:mod:`quell_bridge.recording`; the format is in
``docs/RECORDING.md``).

The decoder needs nothing but the interpreter. The encoder
(:mod:`quell_bridge.encoder`) and the command line (``python -m
quell_bridge``, :mod:`quell_bridge.cli`) need the ``tools`` extra (numpy and
Pillow).
"""

from ._orvik5 import decode_frame, decoder_version
from ._screen import Screen
from .recording import Frame, Recorder, Recording

__all__ = ["__version__", "Frame", "Recorder", "Recording", "Screen", "decode_frame", "decoder_version"]

# The package's version; decoder_version() names the native module's.
__version__ = "1.0.1"
