"""``vexa.db``, a name kept for the native core and for users: it is ``vexa.store.db``."""

import sys

from vexa.store import db

# The very module, not a copy of its names: its state stays one.
sys.modules[__name__] = db
