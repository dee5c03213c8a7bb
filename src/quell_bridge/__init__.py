"""Decoder for the compressed video frames of a server's remote console.

``decode_frame(codec_data, width, height)`` turns one frame into a picture of
``width * height * 3`` bytes (red, green, blue per pixel, rows from the top).
"""

from ._orvik5 import decode_frame, decoder_version
from ._screen import Screen

__all__ = ["decode_frame", "decoder_version", "Screen"]
