"""``vexa.django``, a name kept for the native core and for users: it is ``vexa.integrations.django``."""

import sys

from vexa.integrations import django

# The very module, not a copy of its names: its state stays one.
sys.modules[__name__] = django
