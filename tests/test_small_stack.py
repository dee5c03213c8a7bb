"""Every call fits in the smallest thread stack the interpreter allows.

`threading.stack_size(32768)` is the least a program may ask for (on
systems whose threads need more, such as 64 KiB-page ARM, the least they
take); a call that needed more would end the process with a fault, so each
case runs in a child interpreter and the test reads its exit status.
"""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"

CHILD = r"""
import re, sys, threading
from pathlib import Path
from quell_bridge import Screen, decode_frame

frames = []
for path in sorted(Path(sys.argv[1]).glob("*.frame")):
    w, h = map(int, re.search(r"-(\d+)x(\d+)\.\d+\.frame$", path.name).groups())
    frames.append((path.read_bytes(), w, h))
done = []

def work():
    for data, w, h in frames:
        assert len(decode_frame(data, w, h)) == w * h * 3
        screen = Screen(w, h)
        assert screen.apply(data)
        try:
            screen.apply(data[:40])  # a frame cut short fails and is undone
        except ValueError:
            pass
    done.append(True)

for size in (32768, 65536, 131072):
    try:
        threading.stack_size(size)
        break
    except ValueError:  # below the system's least
        continue
t = threading.Thread(target=work)
t.start()
t.join()
print("done" if done else "failed")
"""


# Under AddressSanitizer every frame is several times larger, and its
# allocator takes its own stack traces on the thread's stack: the bound is
# the uninstrumented module's.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the stack bound holds for the module as built, not under AddressSanitizer")
def test_decode_and_apply_in_a_32_kib_thread():
    result = subprocess.run([sys.executable, "-c", CHILD, str(EXAMPLES)], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.strip() == "done", result.stderr[-2000:]
