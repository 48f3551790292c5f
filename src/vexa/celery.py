"""``vexa.celery``, the name users import: it is ``vexa.integrations.celery``."""

import sys

from vexa.integrations import celery

# The very module, not a copy of its names: its state stays one.
sys.modules[__name__] = celery
