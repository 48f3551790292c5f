"""Vexa: an execution tracer for Python programs.

Run a program under Vexa with ``python -m vexa run script.py [args]``; the trace
is stored in ``.vexa/`` in the working directory.

PYTEST_DONT_REWRITE (the pytest plugin's package holds no test code; the
marker also keeps pytest from warning when Vexa was imported before pytest).
"""

from vexa.version import __version__

__all__ = ["__version__"]
