"""Audit of ``__repr__`` functions whose results may be reused across events.

Repr reuse is not supported yet, so no function is ever certified.
"""

SUPPORTED = False
