"""The native decoder (C++)."""

__all__ = ["decoder_version", "decode_frame"]

def decoder_version() -> str:
    """The native module's name and version, e.g. ``"quell_bridge._orvik5 1.0.1"``."""

def decode_frame(codec_data: bytes, width: int, height: int) -> bytes:
    """Decode one frame into ``width * height * 3`` bytes of RGB, rows from the top."""
