"""Vexa: an execution tracer for Python programs.

Run a program under Vexa with ``python -m vexa run script.py [args]``; the trace
is stored in ``.vexa/`` in the working directory.
"""

from vexa.version import __version__

__all__ = ["__version__"]
