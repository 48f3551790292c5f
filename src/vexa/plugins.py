"""``vexa.plugins``, a name kept for the native core and for users: it is ``vexa.integrations.plugins``."""

import sys

from vexa.integrations import plugins

# The very module, not a copy of its names: its state stays one.
sys.modules[__name__] = plugins
