"""The start of every thread of Vexa's own in a recorded process.

Such a thread is marked so that no tracer records it, and drops the profile
hook it may have inherited from `threading.setprofile` (the profile-hook
tracer installs one on every new thread while it records). A thread that kept
that hook would keep the interpreter's profiling on for every thread after the
recording stopped, costing the program time and recursion depth.
"""

import sys

from vexa import _vexa


def become_vexa_thread() -> None:
    """Called first by each thread Vexa starts in the program's process."""
    _vexa.set_current_thread_vexa_worker(True)
    sys.setprofile(None)
