"""A child interpreter that exits while its daemon threads paint.

    python exit_while_painting.py SECONDS < pickled list of frames

Eight daemon threads paint the frames onto three screens, asking for the
changed cells every other frame; two of them inspect the frames instead, and
one copies its screen and loads the copy back now and then. The main thread
returns after SECONDS, and the interpreter ends the threads as it finalises.
An exit that goes right prints nothing and returns 0. Run by
tests/test_screen.py and bench/exit_soak.py.
"""

import pickle, sys, threading, time
from quell_bridge import Screen, inspect

frames = pickle.loads(sys.stdin.buffer.read())
screens = [Screen(1280, 1024), Screen(640, 480), Screen(1920, 1080)]

def paint(screen, first):
    while True:
        for n, frame in enumerate(frames[first:] + frames[:first]):
            try:
                if first % 4 == 3:
                    inspect(frame, screen.width, screen.height)
                else:
                    screen.apply(frame, changed=n % 2 == 1)
                if first == 4 and n == 0:
                    screen.load(screen.copy())
            except ValueError:
                pass

for i in range(8):
    threading.Thread(target=paint, args=(screens[i % 3], i), daemon=True).start()
time.sleep(float(sys.argv[1]))
