"""Serialization of traced values.

The native encoder of ``vexa._vexa`` reads this module's globals and sets the
flag ``IN_VEXA_PROFILER`` while it runs code of the program's own (reprs,
plugins), so that helpers here can tell such calls from the program's.
"""

IN_VEXA_PROFILER = False
