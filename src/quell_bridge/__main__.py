"""``python -m quell_bridge``: the command line of :mod:`quell_bridge.cli`."""

import sys

from .cli import main

if __name__ == "__main__":
    sys.exit(main())
