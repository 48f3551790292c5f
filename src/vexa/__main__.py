"""``python -m vexa``: see ``vexa.cli``."""

import sys

from vexa.cli import main

if __name__ == "__main__":
    sys.exit(main())
