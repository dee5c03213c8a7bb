"""``python -m quell_bridge``: the command line of :mod:`quell_bridge.cli`."""

import sys

from .cli import main

sys.exit(main())
