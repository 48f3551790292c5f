"""``vexa.monitoring``, a name kept for the native core and for users: it is ``vexa.recording.monitoring``."""

import sys

from vexa.recording import monitoring

# The very module, not a copy of its names: its state stays one.
sys.modules[__name__] = monitoring
