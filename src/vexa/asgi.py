"""``vexa.asgi``, the name users import the ASGI middleware by: it is ``vexa.integrations.asgi``."""

import sys

from vexa.integrations import asgi

# The very module, not a copy of its names: its state stays one.
sys.modules[__name__] = asgi
