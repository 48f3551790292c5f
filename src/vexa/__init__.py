"""Vexa: an execution tracer for Python programs.

Run a program under Vexa with ``python -m vexa run script.py [args]``, or
record part of one with ``with vexa.record():``; traces are stored in
``.vexa/`` in the working directory. In IPython or Jupyter, ``%load_ext vexa``
gives the ``%%vexa`` cell magic.

PYTEST_DONT_REWRITE (the pytest plugin's package holds no test code; the
marker also keeps pytest from warning when Vexa was imported before pytest).
"""

from vexa.version import __version__

__all__ = ["__version__", "record"]


def load_ipython_extension(shell) -> None:
    """``%load_ext vexa`` in IPython or Jupyter: the ``%%vexa`` and ``%vexa on|off`` magics."""
    from vexa.integrations.ipython import load_ipython_extension as load

    load(shell)


def __getattr__(name: str):
    # `vexa.record` loads the tracer only when used.
    if name == "record":
        from vexa.recording.api import record

        return record
    raise AttributeError(f"module 'vexa' has no attribute {name!r}")
