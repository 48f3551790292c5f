"""Running a program under Vexa as it would run without it.

The program gets the ``sys.argv``, ``sys.path[0]``, ``__main__`` module and
exit status it would get from ``python script.py`` or ``python -m module``;
an uncaught exception is reported by ``sys.excepthook`` with the program's
own frames only, and the trace is saved before the process ends.
"""

from __future__ import annotations

import builtins
import importlib.machinery
import os
import runpy
import types
import sys
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from types import TracebackType

from vexa import _vexa


@dataclass
class Outcome:
    """How the program ended: its exit status, and the exception that ended it, if any."""

    exit_status: int
    exception: BaseException | None = None


def _own_frames_only(tb: TracebackType | None) -> TracebackType | None:
    # Drop the leading frames of Vexa so the report starts where it would
    # without Vexa: at the program's code, or at runpy's for ``-m``.
    while tb is not None:
        module = tb.tb_frame.f_globals.get("__name__", "")
        if not (module == "vexa" or module.startswith("vexa.")):
            break
        tb = tb.tb_next
    return tb


def _exit_status(code: object) -> int:
    # The statuses the interpreter itself gives a SystemExit code.
    if code is None:
        return 0
    if isinstance(code, int):
        return code & 0xFF
    print(code, file=sys.stderr)
    return 1


def _fresh_main_module() -> types.ModuleType:
    # The program's __main__ stays in sys.modules after the run, as the
    # interpreter keeps it until it shuts down: objects that the program
    # leaves in its globals are finalized then, not as soon as it returns.
    module = types.ModuleType("__main__")
    module.__builtins__ = builtins
    sys.modules["__main__"] = module
    return module


def _run_script_file(script: Path) -> None:
    # As the interpreter runs a script: a fresh __main__ module whose __file__
    # and code file name are absolute while sys.argv[0] stays as typed.
    path = str(script.absolute())
    with open(path, "rb") as file:
        code = compile(file.read(), path, "exec", dont_inherit=True)
    module = _fresh_main_module()
    module.__file__ = path
    module.__cached__ = None
    module.__loader__ = importlib.machinery.SourceFileLoader("__main__", path)
    # At the depth the interpreter gives it, for the recursion limit.
    _vexa._call_at_top_level(exec, code, module.__dict__)


def _run_module(name: str) -> None:
    # As ``python -m name`` does: runpy runs the module in the __main__ module
    # and sets sys.argv[0] to its file.
    _fresh_main_module()
    _vexa._call_at_top_level(runpy._run_module_as_main, name, True)


def run_program(target: str, args: list[str], *, as_module: bool, around: Callable[[Callable[[], None]], None]) -> Outcome:
    """Runs ``target`` (a script path, or a module name when ``as_module``) with ``args``.

    ``around`` is called with a function that runs the program; it wraps the
    run with the tracer's start and stop. Exceptions of the program are caught
    and returned in the outcome (KeyboardInterrupt too), so the caller can save
    the trace before reporting them.
    """
    saved_argv, saved_path0 = list(sys.argv), sys.path[0] if sys.path else None
    if as_module:
        sys.argv = [target, *args]
        sys.path[0] = os.getcwd()

        def run() -> None:
            _run_module(target)
    else:
        script = Path(target)
        sys.argv = [target, *args]
        sys.path[0] = str(script.resolve().parent)

        def run() -> None:
            if script.is_file():
                _run_script_file(script)
            else:  # a directory or zip file with a __main__.py
                runpy.run_path(target, run_name="__main__")

    try:
        around(run)
        return Outcome(0)
    except SystemExit as exit_:
        return Outcome(_exit_status(exit_.code), exit_)
    except BaseException as error:  # noqa: BLE001 - the program's own exception, reported below
        error.__traceback__ = _own_frames_only(error.__traceback__)
        return Outcome(130 if isinstance(error, KeyboardInterrupt) else 1, error)
    finally:
        sys.argv = saved_argv
        if saved_path0 is not None:
            sys.path[0] = saved_path0


def report(outcome: Outcome) -> None:
    """Reports an uncaught exception as the interpreter would."""
    error = outcome.exception
    if error is not None and not isinstance(error, SystemExit):
        sys.excepthook(type(error), error, error.__traceback__)
