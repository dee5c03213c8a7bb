"""A program that embeds the interpreter and finalises it between uses.

tests/embed/embed_main.c runs three interpreters one after another in one
process; each imports the package afresh and decodes, paints and fails as
in a fresh process. The program is built here with the flags of the
running interpreter, as `python3.12-config --cflags --ldflags --embed`
gives them.
"""

from __future__ import annotations

import shlex
import subprocess
import sysconfig
from pathlib import Path

import pytest

import quell_bridge
from quell_bridge import decode_frame

HERE = Path(__file__).resolve().parent
FRAME = HERE.parent / "examples" / "rocket-640x427.444.frame"


def embedding_flags() -> list[str]:
    """Compiler and linker flags for a program that embeds this interpreter."""
    var = sysconfig.get_config_var
    include = ["-I" + sysconfig.get_path("include"), "-I" + sysconfig.get_path("platinclude")]
    libs = shlex.split(var("LIBS") or "") + shlex.split(var("SYSLIBS") or "")
    version = var("LDVERSION") or var("VERSION")
    libdir = Path(var("LIBDIR") or "")
    if var("Py_ENABLE_SHARED") and (libdir / (var("LDLIBRARY") or "")).is_file():
        return include + [f"-L{libdir}", f"-Wl,-rpath,{libdir}", f"-lpython{version}"] + libs
    static = Path(var("LIBPL") or "") / (var("LIBRARY") or "")
    if static.is_file():
        return include + [str(static)] + shlex.split(var("LINKFORSHARED") or "") + libs
    pytest.skip("this interpreter has neither a shared nor a static library to embed")


def test_three_interpreters_one_after_another(tmp_path):
    flags = embedding_flags()
    program = tmp_path / "embed_main"
    compiler = shlex.split(sysconfig.get_config_var("CC") or "cc")
    subprocess.run(compiler + ["-o", str(program), str(HERE / "embed" / "embed_main.c")] + flags,
                   check=True, capture_output=True, text=True)
    width, height = 640, 427
    picture = tmp_path / "picture.rgb"
    picture.write_bytes(decode_frame(FRAME.read_bytes(), width, height))
    package_parent = Path(quell_bridge.__file__).resolve().parent.parent
    result = subprocess.run([str(program), str(package_parent), str(FRAME), str(width), str(height),
                             str(picture)],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr[-3000:]
    assert result.stdout.split("\n")[:3] == ["round 1: passed", "round 2: passed", "round 3: passed"]
