"""Calls into the modules while the interpreter cannot allocate.

For each call of an entry point, the N-th allocation of the interpreter
(`_testcapi.set_nomemory`) fails, for every N of a range: the call must give
what it gives without the failure (its result, or the exception it raises
anyway, such as the TypeError of an unknown keyword) or raise MemoryError,
never another exception and never a crash; a frame applied to a screen
that does not succeed leaves the picture as it was. The calls run in a child
interpreter (this file run as a script), so that a crash fails the test
rather than ending pytest.
"""

from __future__ import annotations

import gc
import subprocess
import sys
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
FAILING_ALLOCATIONS = range(0, 120)  # more than any of these calls makes, but for a picture's rectangles


# A case: its name and a function that makes, before any allocation is made
# to fail, the state that the call works on (a screen, or None), the
# function called and its arguments.
Case = tuple[str, Callable[[], tuple[Any, Callable[..., Any], tuple[Any, ...], dict[str, Any]]]]


def decode_frame_cases() -> list[Case]:
    from quell_bridge import decode_frame

    frame = (EXAMPLES / "rocket-640x427.444.frame").read_bytes()
    calls: list[tuple[str, tuple[Any, ...], dict[str, Any]]] = [
        ("a frame", (frame, 640, 427), {}),
        ("a frame by keyword", (), {"height": 427, "codec_data": frame, "width": 640}),
        ("a frame cut short", (frame[:3], 640, 427), {}),
        ("an unknown keyword", (frame, 640, 427), {"depth": 3}),
        ("a value given twice", (frame, 640, 427), {"width": 640}),
        ("missing arguments", (frame,), {}),
        ("too many arguments", (frame, 640, 427, 3), {}),
        ("codec_data not bytes", (bytearray(frame), 640, 427), {}),
        ("a width not an integer", (frame, 1.5, 427), {}),
    ]
    return [(name, lambda a=args, k=kwargs: (None, decode_frame, a, k)) for name, args, kwargs in calls]


def screen_cases() -> list[Case]:
    from quell_bridge import Screen

    calls: list[tuple[str, tuple[Any, ...], dict[str, Any]]] = [
        ("a screen", (64, 48), {}),
        ("a screen by keyword", (), {"height": 48, "width": 64}),
        ("an unknown keyword", (64, 48), {"depth": 3}),
        ("a missing argument", (64,), {}),
        ("a negative width", (-1, 48), {}),
        ("a width not an integer", ("wide", 48), {}),
    ]
    return [(name, lambda a=args, k=kwargs: (None, Screen, a, k)) for name, args, kwargs in calls]


def apply_cases() -> list[Case]:
    from quell_bridge import Screen

    whole = (EXAMPLES / "desktop-1280x1024.444.frame").read_bytes()
    update = (EXAMPLES / "desktop-update-1280x1024.444.frame").read_bytes()
    calls: list[tuple[str, tuple[Any, ...], dict[str, Any]]] = [
        ("a frame", (update,), {}),
        ("a frame by keyword", (), {"codec_data": update}),
        ("the cells changed", (update,), {"changed": True}),
        ("a frame cut short", (update[: len(update) // 2],), {}),
        ("an unknown keyword", (update,), {"depth": 3}),
        ("not a buffer", ("frame",), {}),
        ("a buffer not contiguous", (memoryview(update)[::2],), {}),
    ]

    def on_a_painted_screen(args, kwargs):
        screen = Screen(1280, 1024)
        screen.apply(whole)
        return screen, screen.apply, args, kwargs

    return [(name, lambda a=args, k=kwargs: on_a_painted_screen(a, k)) for name, args, kwargs in calls]


def inspect_cases() -> list[Case]:
    from quell_bridge._screen import inspect

    frame = (EXAMPLES / "desktop-update-1280x1024.444.frame").read_bytes()
    calls: list[tuple[str, tuple[Any, ...], dict[str, Any]]] = [
        ("a frame", (frame, 1280, 1024), {}),
        ("a frame at another size", (frame, 640, 480), {}),
        ("a frame cut short", (frame[:3], 640, 427), {}),
        ("an unknown keyword", (frame, 640, 427), {"depth": 3}),
        ("not a buffer", ("frame", 640, 427), {}),
    ]
    return [(name, lambda a=args, k=kwargs: (None, inspect, a, k)) for name, args, kwargs in calls]


ENTRY_POINTS = {"decode_frame": decode_frame_cases, "Screen": screen_cases, "Screen.apply": apply_cases,
                "inspect": inspect_cases}


def outcome_of(value: Any) -> Any:
    """What a call gave, comparable between calls: a screen by its picture."""
    from quell_bridge import Screen

    if isinstance(value, Screen):
        return ("Screen", value.width, value.height, bytes(value))
    return value


def attempt(setup, failing: int | None):
    """(outcome, exception type, picture before, picture after) of one call,
    with the `failing`-th allocation made to fail (none for None).

    The call is made from this frame, whose frame object exists before the
    failing starts: the interpreter itself loses a raised exception when it
    cannot make the object of a frame that the exception passes through."""
    import _testcapi

    state, function, args, kwargs = setup()
    before = bytes(state) if state is not None else None
    result = error = None
    sys._getframe()
    try:
        if failing is not None:
            _testcapi.set_nomemory(failing, failing + 1)
        try:
            result = function(*args, **kwargs)
        finally:
            _testcapi.remove_mem_hooks()
    except BaseException as e:  # noqa: BLE001 - every kind is judged by the caller
        error = type(e)
    after = bytes(state) if state is not None else None
    if error is not None:
        return None, error, before, after
    return outcome_of(result), None, before, after


def run(entry: str) -> list[str]:
    """Every case of the entry point at every failing allocation: the faults."""
    faults = []
    gc.disable()  # no finaliser runs while allocations fail
    for name, setup in ENTRY_POINTS[entry]():
        expected, expected_error, _, expected_picture = attempt(setup, None)
        for n in FAILING_ALLOCATIONS:
            outcome, error, before, after = attempt(setup, n)
            where = f"{entry}: {name}, allocation {n} failing"
            if error is None:
                if outcome != expected or after != expected_picture:
                    faults.append(f"{where}: succeeded with another result")
            elif error is not MemoryError and error is not expected_error:
                faults.append(f"{where}: raised {error.__name__} (expected {expected_error} or MemoryError)")
            elif after != before:
                faults.append(f"{where}: raised {error.__name__} and left the picture changed")
        gc.collect()
    return faults


@pytest.mark.parametrize("entry", list(ENTRY_POINTS))
def test_calls_while_allocations_fail(entry):
    pytest.importorskip("_testcapi", reason="this interpreter has no _testcapi to make allocations fail")
    result = subprocess.run([sys.executable, __file__, entry], capture_output=True, text=True, timeout=240)
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    assert result.stdout.strip() == "no faults", result.stdout[-3000:]


if __name__ == "__main__":
    found = run(sys.argv[1])
    print("\n".join(found) if found else "no faults")
    sys.exit(1 if found else 0)
