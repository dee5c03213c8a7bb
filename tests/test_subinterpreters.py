"""The package in sub-interpreters, also those with their own interpreter lock.

_screen is a module of multi-phase initialisation with per-module state: it
imports in every interpreter, again after it was dropped, and its screens
paint there as in the main interpreter. _orvik5 keeps its single-phase
initialisation, which such an interpreter refuses: the package still imports
there, and decode_frame raises ImportError when asked for.

Each case runs in a fresh Python process (a fault in an interpreter would
end the process), with the running Python's interpreters module:
concurrent.interpreters (3.14), _interpreters (3.13) or _xxsubinterpreters
(3.12), whose interpreters all have their own lock.
"""

from __future__ import annotations

import importlib.util
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"

MODULES = ("concurrent.interpreters", "_interpreters", "_xxsubinterpreters")


def _interpreters_module() -> str | None:
    for name in MODULES:
        try:
            if importlib.util.find_spec(name) is not None:
                return name
        except ModuleNotFoundError:
            continue
    return None


INTERPRETERS = _interpreters_module()
pytestmark = pytest.mark.skipif(INTERPRETERS is None, reason="this Python has no interpreters module")

# Runs code in a new interpreter and destroys it; raises in the caller what
# the code raised there.
PRELUDE = f"""
import sys, threading
import {INTERPRETERS} as interpreters

def run(code):
    if hasattr(interpreters, "Interpreter") and hasattr(interpreters, "create"):
        try:
            interp = interpreters.create()
        except TypeError:
            interp = None
        if interp is not None and hasattr(interp, "exec"):
            try:
                interp.exec(code)
            finally:
                interp.close()
            return
    iid = interpreters.create()
    try:
        if hasattr(interpreters, "run_string"):
            interpreters.run_string(iid, code)  # 3.12: raises RunFailedError
        else:
            failure = interpreters.exec(iid, code)  # 3.13: the failure, or None
            if failure is not None:
                raise RuntimeError(f"in the sub-interpreter: {{failure}}")
    finally:
        interpreters.destroy(iid)
"""


def run_script(main: str, **codes: str) -> None:
    """Runs `main` in a fresh process, with run() and, as variables, the
    code for sub-interpreters in `codes`."""
    script = PRELUDE + "".join(f"{name} = {textwrap.dedent(code)!r}\n" for name, code in codes.items())
    script += textwrap.dedent(main)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr


def test_screens_paint_in_sub_interpreters_as_in_the_main_one(tmp_path):
    frame = EXAMPLES / "desktop-1280x1024.444.frame"
    out = tmp_path / "picture"
    paint = f"""
        import quell_bridge
        from quell_bridge import Screen
        screen = Screen(1280, 1024, "BGRA")
        rects = screen.apply(open({str(frame)!r}, "rb").read())
        assert rects, rects
        try:
            quell_bridge.decode_frame
        except ImportError as e:
            assert "_orvik5" in str(e), e
        else:
            raise AssertionError("decode_frame in a sub-interpreter")
        open({str(out)!r}, "wb").write(bytes(screen))
    """
    run_script(f"""
        # Three interpreters one after another: each imports the package
        # afresh and paints the same picture.
        for _ in range(3):
            run(PAINT)
        import quell_bridge
        screen = quell_bridge.Screen(1280, 1024, "BGRA")
        screen.apply(open({str(frame)!r}, "rb").read())
        assert open({str(out)!r}, "rb").read() == bytes(screen)
        assert quell_bridge.decode_frame(open({str(frame)!r}, "rb").read(), 1280, 1024)
    """, PAINT=paint)


def test_the_screen_module_imports_again_after_it_was_dropped():
    again = """
        import sys
        import quell_bridge._screen as first
        Screen = first.Screen
        for name in [n for n in sys.modules if n.startswith("quell_bridge")]:
            del sys.modules[name]
        import quell_bridge._screen as second
        assert second is not first and second.Screen is not Screen
        assert repr(second.Screen(3, 2, "L")) == "<quell_bridge.Screen 3x2 L>"
        assert Screen(2, 2).width == 2  # the old module's type still works
    """
    run_script("""
        run(AGAIN)
        exec(AGAIN)  # and in the main interpreter
    """, AGAIN=again)


def test_interpreters_on_threads_paint_at_once(tmp_path):
    frame = EXAMPLES / "rocket-640x427.444.frame"
    paint = f"""
        from quell_bridge import Screen
        frame = open({str(frame)!r}, "rb").read()
        screen = Screen(640, 427)
        for _ in range(20):
            screen.apply(frame)
        open(OUT, "wb").write(bytes(screen))
    """
    run_script(f"""
        outs = [{str(tmp_path)!r} + f"/picture-{{i}}" for i in range(4)]
        errors = []
        def guarded(out):
            try:
                run(f"OUT = {{out!r}}\\n" + PAINT)
            except BaseException as e:
                errors.append(e)
        threads = [threading.Thread(target=guarded, args=(o,)) for o in outs]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert not errors, errors
        import quell_bridge
        want = quell_bridge.decode_frame(open({str(frame)!r}, "rb").read(), 640, 427)
        for out in outs:
            assert open(out, "rb").read() == want, out
    """, PAINT=paint)
