"""The decoder built for another processor gives the same pictures.

Runs only when QUELL_DIGEST_DRIVER names a command that runs
codec/tests/digest_main.cpp built for that processor, usually under an
emulator (scripts/run-cross sets it up):

    QUELL_DIGEST_DRIVER="qemu-aarch64-static -L /usr/aarch64-linux-gnu build/cross-aarch64/orvik5_digest"

Every frame of tests/test_digests.py (the random group, the examples and the
benchmark corpus under build/bench-corpus/) goes through the driver in one
run. Each outcome must equal the baseline digest where there is one, and in
any case the outcome of the module installed here.
"""

from __future__ import annotations

import hashlib
import os
import shlex
import struct
import subprocess
from pathlib import Path

import pytest

import test_digests as td

DRIVER = os.environ.get("QUELL_DIGEST_DRIVER")
pytestmark = pytest.mark.skipif(not DRIVER, reason="QUELL_DIGEST_DRIVER is not set")

# Status bytes of the driver, as the exception names that the module raises.
FAILURES = {1: "ValueError", 2: "PanicException", 3: "MemoryError"}


def run_driver(frames: list[tuple[bytes, int, int]]) -> list[str]:
    """The outcomes, formatted like td.outcome, of decoding `frames` with the driver."""
    request = b"".join(struct.pack("<QQQ", w, h, len(data)) + data for data, w, h in frames)
    run = subprocess.run(shlex.split(DRIVER or ""), input=request, capture_output=True, check=False)
    assert run.returncode == 0, run.stderr.decode(errors="replace")
    out, at, outcomes = run.stdout, 0, []
    while at < len(out):
        status, length = struct.unpack_from("<BQ", out, at)
        body = out[at + 9:at + 9 + length]
        at += 9 + length
        if status == 0:
            outcomes.append(hashlib.sha256(body).hexdigest())
        else:
            outcomes.append(f"{FAILURES[status]}: {body.decode()}")
    assert len(outcomes) == len(frames), f"the driver answered {len(outcomes)} of {len(frames)} frames"
    return outcomes


def file_frames(paths: list[Path]) -> list[tuple[bytes, int, int]]:
    return [(p.read_bytes(), *td.frame_size(p)) for p in paths]


@pytest.fixture(scope="module")
def digests() -> dict:
    return td.load_digests()


def test_random_frames(digests: dict) -> None:
    frames = [td.random_frame(i) for i in range(td.RANDOM_FRAMES)]
    got = run_driver(frames)
    differing = [f"frame {i}: expected {digests['random'][str(i)]}, got {g}"
                 for i, g in enumerate(got) if g != digests["random"][str(i)]]
    assert not differing, f"{len(differing)} frames differ:\n" + "\n".join(differing[:20])


@pytest.mark.parametrize("group", ["examples", "corpus"])
def test_file_frames(digests: dict, group: str) -> None:
    paths = td.example_files() if group == "examples" else td.corpus_files()
    if not paths:
        pytest.skip(f"no {group} frames (python bench/run.py makes the corpus)")
    frames = file_frames(paths)
    got = run_driver(frames)
    checked_against_baseline = 0
    for path, (data, w, h), outcome in zip(paths, frames, got):
        known = digests["files"].get(hashlib.sha256(data).hexdigest())
        if known is not None:
            assert outcome == known["output"], f"{path.name} differs from the baseline"
            checked_against_baseline += 1
        assert outcome == td.outcome(data, w, h), f"{path.name} differs from the module here"
    if group == "examples":
        assert checked_against_baseline == len(paths)
