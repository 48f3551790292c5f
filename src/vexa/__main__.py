"""``python -m vexa``: see ``vexa.cli.main``."""

import sys

from vexa.cli.main import main

if __name__ == "__main__":
    sys.exit(main())
