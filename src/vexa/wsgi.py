"""``vexa.wsgi``, the name users import the WSGI middleware by: it is ``vexa.integrations.wsgi``."""

import sys

from vexa.integrations import wsgi

# The very module, not a copy of its names: its state stays one.
sys.modules[__name__] = wsgi
