"""Bit-exactness guard: SHA-256 digests of decoded pictures.

The digests in tests/data/digests.json were taken with the plain,
unoptimised decoder of commit 18c56ca (the last one before the fast path of
commit 8a0a3e4). Every change to the decoder's speed must leave them
unchanged. Three groups of frames:

- `random`: a few hundred frames made here by a deterministic generator, in
  both modes and many sizes (also ones that are no multiple of the cell
  size): pure random bytes after the header, and structured streams of valid
  block flags whose bodies are random but well-formed (random Huffman
  symbols of the standard tables with random value bits, random VQ headers
  and indices), with now and then raw random bits that throw the stream out
  of step. A failing call counts as its exception type and message.
- `examples`: every examples/*.frame (named <name>-<W>x<H>.<mode>.frame).
- `corpus`: the benchmark frames of the current encoder, cached under
  build/bench-corpus/ (made here when they are not there yet).

File frames are looked up by the SHA-256 of their contents, so a frame that
an encoder change has altered is reported as having no baseline digest.

To take the digests again (after a correctness fix to the decoder, with the
revision that carries the fix in place of 18c56ca, and that revision named
here), install the baseline revision into a separate virtual environment
and run this file with that interpreter:

    git worktree add /tmp/baseline 18c56ca
    python3.12 -m venv /tmp/baseline-venv
    /tmp/baseline-venv/bin/pip install /tmp/baseline
    /tmp/baseline-venv/bin/python tests/test_digests.py --update
"""

from __future__ import annotations

import argparse
import hashlib
import json
import re
import struct
import sys
from pathlib import Path

import pytest

from quell_bridge import decode_frame
from quell_bridge.format import (
    DCT,
    DCT_AT,
    DCT_LOW,
    DCT_LOW_AT,
    FRAME_END,
    INVALID_FLAGS,
    MODE_422,
    MODE_444,
    VQ1,
    VQ1_AT,
    VQ2,
    VQ2_AT,
    VQ4,
    VQ4_AT,
)

ROOT = Path(__file__).resolve().parent.parent
DIGESTS = Path(__file__).resolve().parent / "data" / "digests.json"
EXAMPLES = ROOT / "examples"
CORPUS = ROOT / "build" / "bench-corpus"
FRAME_NAME = re.compile(r"-(\d+)x(\d+)\.(422|444)\.frame$")

RANDOM_FRAMES = 320



# ---------------------------------------------------------------------------
# Deterministic generator


class Rng:
    """splitmix64: the same numbers on every platform and Python version."""

    MASK = (1 << 64) - 1

    def __init__(self, seed: int) -> None:
        self.state = (seed * 0x9E3779B97F4A7C15 + 0x632BE59BD9B4E019) & self.MASK

    def next(self) -> int:
        self.state = (self.state + 0x9E3779B97F4A7C15) & self.MASK
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & self.MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & self.MASK
        return z ^ (z >> 31)

    def below(self, n: int) -> int:
        return self.next() % n

    def bits(self, count: int) -> int:
        return self.next() >> (64 - count) if count else 0

    def chance(self, percent: int) -> bool:
        return self.below(100) < percent

    def pick(self, seq):
        return seq[self.below(len(seq))]

    def data(self, n: int) -> bytes:
        return hashlib.shake_256(self.next().to_bytes(8, "little")).digest(n)


class Bits:
    """Bits most significant first, packed as the decoder reads them:
    32-bit little-endian words, each from bit 31 down."""

    def __init__(self) -> None:
        self.value = 0
        self.count = 0

    def put(self, value: int, count: int) -> None:
        self.value = (self.value << count) | (value & ((1 << count) - 1))
        self.count += count

    def payload(self) -> bytes:
        pad = -self.count % 32
        words = max(2, (self.count + pad) // 32)
        big = (self.value << pad).to_bytes(words * 4, "big")
        return struct.pack(f"<{words}I", *struct.unpack(f">{words}I", big))


def canonical_code(counts: list[int], symbols: list[int]) -> dict[int, tuple[int, int]]:
    """symbol -> (code, length) of a canonical Huffman code."""
    table, code, k = {}, 0, 0
    for length in range(1, 17):
        for _ in range(counts[length - 1]):
            table[symbols[k]] = (code, length)
            code += 1
            k += 1
        code <<= 1
    return table


DC_LUMA = canonical_code([0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0], list(range(12)))
DC_CHROMA = canonical_code([0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0], list(range(12)))
AC_LUMA = canonical_code(
    [0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D],
    list(bytes.fromhex(
        "01020300041105122131410613516107227114328191a1082342b1c11552d1f0243362728209"
        "0a161718191a25262728292a3435363738393a434445464748494a535455565758595a636465"
        "666768696a737475767778797a838485868788898a92939495969798999aa2a3a4a5a6a7a8a9"
        "aab2b3b4b5b6b7b8b9bac2c3c4c5c6c7c8c9cad2d3d4d5d6d7d8d9dae1e2e3e4e5e6e7e8e9ea"
        "f1f2f3f4f5f6f7f8f9fa"
    )),
)
AC_CHROMA = canonical_code(
    [0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77],
    list(bytes.fromhex(
        "000102031104052131061241510761711322328108144291a1b1c109233352f0156272d10a16"
        "2434e125f11718191a262728292a35363738393a434445464748494a535455565758595a6364"
        "65666768696a737475767778797a82838485868788898a92939495969798999aa2a3a4a5a6a7"
        "a8a9aab2b3b4b5b6b7b8b9bac2c3c4c5c6c7c8c9cad2d3d4d5d6d7d8d9dae2e3e4e5e6e7e8e9"
        "eaf2f3f4f5f6f7f8f9fa"
    )),
)
# Symbols that carry a value, split by run length so that short runs (the
# common case in real pictures) can be favoured.
AC_VALUE_SYMBOLS = {
    name: ([s for s in table if s & 15 and s >> 4 < 3], [s for s in table if s & 15])
    for name, table in (("luma", AC_LUMA), ("chroma", AC_CHROMA))
}
assert len(AC_LUMA) == len(AC_CHROMA) == 162

FLAG_MIX = (
    [DCT] * 30 + [DCT_LOW] * 8 + [VQ1] * 10 + [VQ2] * 8 + [VQ4] * 8
    + [DCT_AT] * 10 + [DCT_LOW_AT] * 5 + [VQ1_AT] * 6 + [VQ2_AT] * 5 + [VQ4_AT] * 5
)
FIXED_SIZES = [(0, 8), (16, 0), (1, 1), (8, 8), (16, 16), (17, 9), (24, 40), (33, 17), (7, 100)]


def put_coefficient_block(bits: Bits, rng: Rng, chroma: bool, glitch: int) -> None:
    """One 8 x 8 block: a DC size and value, then AC symbols until an end of
    block, a run past the end or the last coefficient, written exactly as
    far as the decoder will read. With `glitch` percent, sixteen 1 bits
    instead, which begin no code."""
    dc = DC_CHROMA if chroma else DC_LUMA
    ac = AC_CHROMA if chroma else AC_LUMA
    short_runs, all_symbols = AC_VALUE_SYMBOLS["chroma" if chroma else "luma"]
    if rng.chance(glitch):
        bits.put(0xFFFF, 16)  # nothing is consumed, and the stream is out of step
        return
    size = rng.pick([0, 0, 1, 1, 2, 2, 3, 3, 4, 5, 6, 7, 8, 9, 10, 11])
    bits.put(*dc[size])
    bits.put(rng.bits(size), size)
    end_percent = rng.pick([1, 3, 8, 20, 50])
    k = 1
    while k < 64:
        if rng.chance(end_percent):
            bits.put(*ac[0x00])
            return
        if rng.chance(4):
            bits.put(*ac[0xF0])  # sixteen zeros
            k += 16
            continue
        symbol = rng.pick(short_runs if rng.chance(80) else all_symbols)
        bits.put(*ac[symbol])
        k += symbol >> 4
        if k >= 64:
            return  # the value bits of a run past the end are not read
        bits.put(rng.bits(symbol & 15), symbol & 15)
        k += 1


def put_raw_bits(bits: Bits, rng: Rng, count: int) -> None:
    while count > 0:
        n = min(count, 64)
        bits.put(rng.bits(n), n)
        count -= n


def structured_stream(rng: Rng, mode: int, blocks_x: int, blocks_y: int) -> Bits:
    bits = Bits()
    cells = max(1, blocks_x * blocks_y)
    glitch = rng.pick([0, 0, 0, 0, 1, 3])  # percent of blocks that break the stream
    for _ in range(1 + rng.below(min(40, 2 * cells + 3))):
        flag = rng.pick(FLAG_MIX)
        bits.put(flag, 4)
        if flag >= DCT_AT:
            if rng.chance(85):
                x, y = rng.below(blocks_x + 2), rng.below(blocks_y + 2)
            else:
                x, y = rng.below(256), rng.below(256)
            bits.put(x, 8)
            bits.put(y, 8)
        if flag in (DCT, DCT_LOW, DCT_AT, DCT_LOW_AT):
            luma_blocks = 4 if mode == MODE_422 else 1
            for b in range(luma_blocks + 2):
                if rng.chance(glitch):
                    put_raw_bits(bits, rng, rng.below(300))  # out of step from here on
                    break
                put_coefficient_block(bits, rng, b >= luma_blocks, glitch)
        else:
            count = {VQ1: 1, VQ2: 2, VQ4: 4}[flag & 7]
            for _ in range(count):
                new = rng.chance(50)
                bits.put(4 * new + rng.bits(2), 3)
                if new:
                    bits.put(rng.bits(24), 24)
            put_raw_bits(bits, rng, 64 * (count.bit_length() - 1))
    ending = rng.below(100)
    if ending < 90:
        bits.put(FRAME_END, 4)
    elif ending < 95:
        bits.put(rng.pick(INVALID_FLAGS), 4)
    # else: no end marker; the zero bits past the data run into the block limit
    put_raw_bits(bits, rng, rng.below(64))
    return bits


def random_frame(index: int) -> tuple[bytes, int, int]:
    """Frame number `index` of the random group: (codec_data, width, height)."""
    rng = Rng(index)
    mode = MODE_422 if rng.chance(50) else MODE_444
    if rng.chance(10):
        width, height = rng.pick(FIXED_SIZES)
    else:
        width = 1 + rng.below(rng.pick([24, 64, 160, 320]))
        height = 1 + rng.below(rng.pick([24, 64, 160, 240]))
    header = rng.data(2) + struct.pack(">H", mode)
    if rng.chance(25):
        if rng.chance(3):
            header = header[:2] + rng.data(2)  # almost surely an unknown mode
        return header + rng.data(rng.pick([4, 12, 40, 400, 3000, 3000])), width, height
    cell = 16 if mode == MODE_422 else 8
    stream = structured_stream(rng, mode, -(-width // cell), -(-height // cell))
    return header + stream.payload(), width, height


# ---------------------------------------------------------------------------
# Digests


def outcome(data: bytes, width: int, height: int) -> str:
    """The SHA-256 of the decoded picture, or the failure's type and message."""
    try:
        picture = decode_frame(data, width, height)
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as e:  # PanicException derives from BaseException
        return f"{type(e).__name__}: {e}"
    return hashlib.sha256(picture).hexdigest()


def frame_size(path: Path) -> tuple[int, int]:
    match = FRAME_NAME.search(path.name)
    if match is None:
        raise ValueError(f"{path.name}: not named <name>-<W>x<H>.<mode>.frame")
    return int(match.group(1)), int(match.group(2))


def file_outcome(path: Path) -> tuple[str, str]:
    """(SHA-256 of the frame file, outcome of decoding it)."""
    data = path.read_bytes()
    return hashlib.sha256(data).hexdigest(), outcome(data, *frame_size(path))


def example_files() -> list[Path]:
    return sorted(EXAMPLES.glob("*.frame"))


def corpus_files() -> list[Path]:
    """The benchmark corpus of the current encoder, made first if it is not
    cached yet (a few seconds), so that its digests are always checked.
    Raises ImportError or corpus.CorpusUnavailable when it can be neither
    found nor made."""
    bench = str(ROOT / "bench")
    if bench not in sys.path:
        sys.path.insert(0, bench)
    import corpus

    corpus.load_cases(log=lambda *_: None)
    return sorted(corpus.corpus_directory(log=lambda *_: None).glob("*.frame"))


def corpus_params() -> list:
    """corpus_files() as parameters; one skipped parameter when the corpus
    cannot be had, so that only the tests that need it skip."""
    try:
        paths = corpus_files()
    except Exception as e:  # ImportError, or the corpus's CorpusUnavailable
        if not isinstance(e, ImportError) and type(e).__name__ != "CorpusUnavailable":
            raise
        return [pytest.param(None, id="corpus", marks=pytest.mark.skip(reason=f"no benchmark corpus: {e}"))]
    return [pytest.param(p, id=f"{p.parent.name[:8]}/{p.name}") for p in paths]


def load_digests() -> dict:
    return json.loads(DIGESTS.read_text())


# ---------------------------------------------------------------------------
# Tests


@pytest.fixture(scope="module")
def digests() -> dict:
    return load_digests()


def test_random_frames(digests):
    expected = digests["random"]
    assert len(expected) == RANDOM_FRAMES
    differing = []
    for i in range(RANDOM_FRAMES):
        data, width, height = random_frame(i)
        got = outcome(data, width, height)
        if got != expected[str(i)]:
            differing.append(f"frame {i} ({width}x{height}, {len(data)} bytes): "
                             f"expected {expected[str(i)]}, got {got}")
    assert not differing, f"{len(differing)} frames differ:\n" + "\n".join(differing[:20])


def check_file(digests: dict, path: Path) -> None:
    data_hash, got = file_outcome(path)
    known = digests["files"].get(data_hash)
    if known is None:
        pytest.skip(f"{path.name}: no baseline digest for this frame "
                    "(see the docstring of tests/test_digests.py)")
    assert got == known["output"], f"{path.name} decodes differently from the baseline"


@pytest.mark.parametrize("path", example_files(), ids=lambda p: p.name)
def test_example_frames(digests, path):
    check_file(digests, path)


@pytest.mark.parametrize("path", corpus_params())
def test_corpus_frames(digests, path):
    check_file(digests, path)


# ---------------------------------------------------------------------------
# Taking the digests (with the baseline decoder installed)


def update() -> None:
    import quell_bridge

    old = load_digests() if DIGESTS.exists() else {"files": {}}
    files = {}
    for group, paths in (("examples", example_files()), ("corpus", corpus_files())):
        for path in paths:
            data_hash, got = file_outcome(path)
            files[data_hash] = {"group": group, "name": path.name, "output": got}
    # Frames no longer on disk keep their digests: a cached corpus of another
    # generator version is still checked when it comes back.
    for data_hash, entry in old["files"].items():
        files.setdefault(data_hash, entry)
    result = {
        "decoder": f"{quell_bridge.__file__} ({quell_bridge.decoder_version()})",
        "random": {str(i): outcome(*random_frame(i)) for i in range(RANDOM_FRAMES)},
        "files": dict(sorted(files.items(), key=lambda kv: (kv[1]["group"], kv[1]["name"]))),
    }
    DIGESTS.parent.mkdir(parents=True, exist_ok=True)
    DIGESTS.write_text(json.dumps(result, indent=1) + "\n")
    print(f"{DIGESTS}: {len(result['random'])} random frames, {len(files)} files")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--update", action="store_true",
                        help="take the digests with the installed decoder and write them")
    if parser.parse_args().update:
        update()
    else:
        sys.exit(pytest.main([__file__, "-q"]))
