"""The interpreter and machine a trace is recorded on, for its metadata.

The texts are those of the ``platform`` module, found without starting a
process: on Linux, ``platform.platform()`` and ``platform.processor()`` run
``uname -p``, and a child process at the end of a run could take the
program's Ctrl-C, reach its SIGCHLD handler, or show in its process list.
The processor is the one ``platform`` already knows when the program asked
it, otherwise blank (as ``uname -p`` reports it on most Linux systems); the
platform text is built as ``platform.platform()`` builds it.
"""

from __future__ import annotations

import os
import platform as _platform


def python_version() -> str:
    return _platform.python_version()


def system() -> str:
    return os.uname().sysname


def machine() -> str:
    return os.uname().machine


def processor() -> str:
    known = getattr(_platform, "_uname_cache", None)  # the program's own uname(), once asked
    if known is not None and "processor" in vars(known):
        return known.processor
    return ""


def platform() -> str:
    name = os.uname()
    parts = [name.sysname, name.release, name.machine, processor()]
    if name.sysname == "Linux":
        libc, version = _platform.libc_ver()
        parts += ["with", libc + version]
    text = "-".join(part.strip() for part in parts if part)
    return text.replace("unknown", "").replace("--", "-").rstrip("-")
