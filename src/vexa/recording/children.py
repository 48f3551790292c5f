"""Recording the Python child processes of a recorded program.

A recording process names itself in one environment variable, ``VEXA_CHILDREN``,
which every process it starts inherits. The package installs
``vexa-children.pth`` into site-packages; the interpreter's start-up (``site``)
runs its single line, which costs one dictionary lookup when the variable is
absent. When it is present, ``_start_in_child`` records the new interpreter as a
trace of its own in the parent's store, linked to the trace of the process that
started it.

The variable only works inside the recorded program: it names the recording
root (the ``vexa run`` process) by process id and start time, and a child
records only when that process is among its ancestors. A copy of the
environment used by an unrelated process, or a process started after the run
ended, records nothing. The store is named by an absolute path, so a child that
changes its working directory still finds it.

A forked child (``os.fork``, multiprocessing's fork start method, each worker
of a forkserver) has no start-up of its own: an at-fork handler ends the
inherited recording in the child without saving it (its records are the
parent's) and starts a fresh trace for the child.

A child saves its trace at its own end, whatever its parent does: at
interpreter exit, in ``os._exit`` (with which multiprocessing's fork and
forkserver workers end), and on SIGTERM (which ``Pool.terminate`` sends) when
the program has no handler of its own for it. A child killed outright leaves
the snapshot file of its trace in the store's ``raw/`` directory, for recovery.
"""

from __future__ import annotations

import os
import sys

from vexa import process

ENV_VAR = "VEXA_CHILDREN"
_FORMAT = "1"

# multiprocessing's resource tracker is a helper of the standard library that
# runs no code of the program and outlives it: it is not recorded.
_UNRECORDED_COMMANDS = ("from multiprocessing.resource_tracker import",)


class _Recording:
    """What this process records, while its children are followed."""

    def __init__(self, monitor, db_path: str, config: dict, root: tuple[int, int], lineage: list,
                 tracer: str) -> None:
        import threading

        self.monitor = monitor  # a monitor or a profiler (vexa.recording.tracers)
        self.tracer = tracer  # the tracer asked for ("auto" included), which children ask for too
        self.db_path = db_path
        self.config = config
        self.root = root
        # [[trace id, pid], ...] from the recording root to this process.
        self.lineage = lineage
        self.pid = os.getpid()
        self.trace_id: str = monitor.trace_id
        self.link: dict | None = None
        self.ending = threading.Lock()
        self.ended = False
        self.saver: int | None = None  # the thread that saves the trace
        self.saved = threading.Event()


_recording: _Recording | None = None
_fork_hooks_installed = False
_fork_site: tuple | None = None


# --- process ancestry ------------------------------------------------------


def _stat_fields(pid: int) -> list[str] | None:
    # /proc/<pid>/stat: the command name (field 2) is in parentheses and may
    # hold anything, so the fields are counted after its closing one.
    try:
        with open(f"/proc/{pid}/stat", "rb") as file:
            data = file.read()
    except OSError:
        return None
    return data[data.rfind(b")") + 2 :].decode("ascii", "replace").split()


def process_start(pid: int) -> int:
    """The start time of process ``pid`` (clock ticks since boot), 0 when unknown."""
    fields = _stat_fields(pid)
    try:
        return int(fields[19]) if fields else 0
    except (IndexError, ValueError):
        return 0


def _descends_from(root_pid: int, root_start: int, parent_pid: int) -> bool:
    """Whether this process is ``root_pid`` (started at ``root_start``) or one of its descendants."""
    if not os.path.isdir("/proc/self"):
        # No process table to walk: only a direct child of the recording
        # process is trusted.
        return os.getppid() == parent_pid
    pid = os.getpid()
    for _ in range(256):
        fields = _stat_fields(pid)
        if fields is None:
            return False
        if pid == root_pid:
            try:
                return int(fields[19]) == root_start
            except (IndexError, ValueError):
                return False
        try:
            pid = int(fields[1])
        except (IndexError, ValueError):
            return False
        if pid <= 1:
            return False
    return False


# --- the environment variable ----------------------------------------------


def _encode(recording: _Recording) -> str:
    # "1:<root pid>:<root start>:<parent pid>:<body>": the numbers that decide
    # whether a process may record come first, so that a process that may not
    # never decodes the rest. The body is MessagePack in base64 (msgpack is
    # imported by a recording child anyway; json would cost its import).
    import binascii

    import msgpack

    body = {"db": recording.db_path, "config": recording.config, "lineage": recording.lineage,
            "tracer": recording.tracer}
    text = binascii.b2a_base64(msgpack.packb(body), newline=False).decode("ascii")
    root_pid, root_start = recording.root
    return f"{_FORMAT}:{root_pid}:{root_start}:{recording.pid}:{text}"


def _decode(value: str) -> tuple[int, int, int, str] | None:
    parts = value.split(":", 4)
    if len(parts) != 5 or parts[0] != _FORMAT:
        return None
    try:
        return int(parts[1]), int(parts[2]), int(parts[3]), parts[4]
    except ValueError:
        return None


def _publish(recording: _Recording) -> None:
    # What children of this process inherit: the same root, and this process
    # as their parent.
    os.environ[ENV_VAR] = _encode(recording)


# --- where a child was started ---------------------------------------------


_library: tuple[str, ...] | None = None


def _library_prefixes() -> tuple[str, ...]:
    global _library
    if _library is None:
        import sysconfig

        paths = sysconfig.get_paths()
        prefixes = {os.path.dirname(os.path.dirname(__file__)) + os.sep}  # the whole package
        for key in ("stdlib", "platstdlib", "purelib", "platlib"):
            if paths.get(key):
                prefixes.add(os.path.join(paths[key], ""))
        _library = tuple(prefixes)
    return _library


def _site(frame) -> dict | None:
    """The innermost frame of the program's own code (not the library's, not Vexa's) at ``frame``."""
    prefixes = _library_prefixes()
    while frame is not None:
        file = frame.f_code.co_filename
        # Code without a file ("<string>", "<frozen ...>") says nothing of where.
        if not file.startswith(prefixes) and not file.startswith("<"):
            return {
                "path": f"{file}:{frame.f_lineno}",
                "qualname": frame.f_code.co_qualname,
            }
        frame = frame.f_back
    return None


# --- starting and ending a recording ---------------------------------------


def _command_line() -> list[str]:
    argv = getattr(sys, "orig_argv", None) or [sys.executable, *sys.argv]
    return [str(arg) for arg in argv]


def _set_link(recording: _Recording, started_by: str, site: dict | None) -> None:
    import time

    ancestors = recording.lineage[:-1]
    parent_trace_id, parent_pid = ancestors[-1]
    recording.link = {
        "pid": recording.pid,
        "parent_pid": parent_pid,
        "parent_trace_id": parent_trace_id,
        # Every recording ancestor, the root first: a reader links the child to
        # the nearest one whose trace exists (a forked process that went on to
        # exec another program never saves one).
        "lineage": [trace_id for trace_id, _ in ancestors],
        "command_line": _command_line(),
        "started_by": started_by,
        "started_at": time.time(),
        "site": site,
    }
    process.set_link(recording.trace_id, recording.link)


def _begin(monitor, db_path: str, config: dict, root: tuple[int, int], lineage: list, tracer: str) -> _Recording:
    global _recording
    recording = _Recording(monitor, db_path, config, root, lineage, tracer)
    recording.lineage = [*lineage, [recording.trace_id, recording.pid]]
    _recording = recording
    process.drop_link()
    _install_fork_hooks()
    return recording


def follow(monitor, db_path: str | os.PathLike[str], config: dict, tracer: str = "auto") -> None:
    """Records the Python children of this process (and theirs) beside ``monitor``'s trace.

    Called by the recording root once ``monitor`` records; ``end`` undoes it.
    Each child chooses its tracer as ``tracer`` says (see ``vexa.recording.tracers``).
    """
    pid = os.getpid()
    recording = _begin(monitor, os.path.abspath(db_path), config, (pid, process_start(pid)), [], tracer)
    _publish(recording)


def current_trace_id() -> str | None:
    """The trace this process records while its children are followed, or None."""
    recording = _recording
    if recording is None or recording.pid != os.getpid() or recording.ended:
        return None
    return recording.trace_id


def current_monitor(monitor):
    """The monitor recording this process: ``monitor``, or in a forked child the child's own."""
    recording = _recording
    if recording is not None and recording.pid == os.getpid():
        return recording.monitor
    return monitor


def end(monitor):
    """Stops following children and returns the monitor whose trace this process now saves.

    Processes started from here on are not recorded. The caller saves the
    returned monitor's trace; exit handlers will not save it again.
    """
    global _recording
    os.environ.pop(ENV_VAR, None)
    recording = _recording
    if recording is None or recording.pid != os.getpid():
        return monitor
    if not recording.ending.acquire(blocking=False):
        return recording.monitor
    recording.ended = True
    return recording.monitor


def _is_vexa_command() -> bool:
    # `python -m vexa ...` or the `vexa` script: it records (or reads) on its own.
    argv = getattr(sys, "orig_argv", [])
    for index, arg in enumerate(argv[:-1]):
        if arg == "-m" and argv[index + 1] == "vexa":
            return True
    return bool(sys.argv) and os.path.basename(sys.argv[0]) == "vexa"


_start_checked = False


def _start_in_child() -> None:
    """Start-up hook of every interpreter that inherits ``VEXA_CHILDREN``."""
    global _start_checked
    if _start_checked:  # site may run the hook twice (the same site-packages under two names)
        return
    _start_checked = True
    value = os.environ.get(ENV_VAR)
    decoded = _decode(value) if value else None
    if decoded is None:
        return
    root_pid, root_start, parent_pid, body_text = decoded
    if not _descends_from(root_pid, root_start, parent_pid):
        return
    try:
        import binascii

        import msgpack

        body = msgpack.unpackb(binascii.a2b_base64(body_text))
        db_path, config, lineage = body["db"], body["config"], body["lineage"]
        tracer = body.get("tracer", "auto")
        if not (isinstance(db_path, str) and isinstance(config, dict) and isinstance(lineage, list) and lineage
                and isinstance(tracer, str)):
            return
    except (ValueError, KeyError, TypeError, msgpack.UnpackException):
        return
    if _is_vexa_command():
        return
    command = " ".join(getattr(sys, "orig_argv", ()))
    if any(marker in command for marker in _UNRECORDED_COMMANDS):
        return
    try:
        _record_child(db_path, config, (root_pid, root_start), lineage, "exec", None, tracer)
    except Exception as error:  # noqa: BLE001 - the child runs untraced, as it would without Vexa
        _warn(f"Vexa could not record child process {os.getpid()}: {error}")


def _record_child(db_path: str, config: dict, root, lineage: list, started_by: str, site: dict | None,
                  tracer: str) -> None:
    from vexa.recording import tracers

    source = "child process: " + " ".join(_command_line())
    # The root said which tracer it uses; a child chooses for itself, quietly.
    monitor = tracers.create(tracers.choose(tracer, quiet=True), db_path, config, source)
    if not tracers.start(monitor):
        return
    recording = _begin(monitor, db_path, config, root, lineage, tracer)
    _set_link(recording, started_by, site)
    _publish(recording)
    # What saving needs, imported now: the trace may be saved from a signal
    # handler, in the middle of an import of the program's.
    import pathlib  # noqa: F401
    import platform  # noqa: F401

    from vexa import git  # noqa: F401
    from vexa.store import db  # noqa: F401

    _install_exit_hooks()


def _warn(message: str) -> None:
    import logging

    logging.getLogger("vexa").warning(message)


def _finish() -> None:
    """Saves this child's trace, once, at the end of the process.

    A second caller (another thread, or a signal handler) returns at once;
    ``saved`` is set when the one save is over.
    """
    recording = _recording
    if recording is None or recording.link is None or recording.pid != os.getpid():
        return
    if not recording.ending.acquire(blocking=False):
        return
    import threading

    recording.ended = True
    recording.saver = threading.get_ident()
    from vexa.recording import tracers

    try:
        tracers.stop(recording.monitor)
        recording.monitor.save()
    except Exception as error:  # noqa: BLE001 - the child's exit goes on as without Vexa
        _warn(f"Vexa could not save the trace of child process {recording.pid}: {error}")
    finally:
        recording.saved.set()


# --- exit hooks ------------------------------------------------------------
#
# SIGTERM (``Pool.terminate``, ``Popen.terminate``) would end a child before
# it saves. A Python-level handler alone is not enough: it runs only when the
# main thread next checks for signals, and a main thread blocked in a call
# that the signal did not interrupt (it arrived just before the call blocked)
# would never end. So the C-level handler's wakeup byte also goes to a pipe
# read by a thread of Vexa's own, which saves the trace and then makes the
# main thread end by the signal, as it would have ended without Vexa.

_exit_hooks_pid = 0
_real_exit = os._exit
_SUSPENDED = 0b10  # the tracer runs code of its own on this thread
_watching_pid = 0
_wakeup_fds: tuple[int, int] | None = None


def _exit(status):
    _finish()
    _real_exit(status)


def _die(signum: int) -> None:
    import signal

    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)


def _on_sigterm(signum, frame) -> None:
    from vexa import _vexa

    recording = _recording
    if recording is None or recording.link is None or recording.pid != os.getpid() or recording.saved.is_set():
        _die(signum)
        return
    if _watching_pid == os.getpid():
        return  # the watcher saves, then signals this thread again
    import threading

    if recording.saver == threading.get_ident() or _vexa._current_thread_hook_state() & _SUSPENDED:
        # This thread is saving, or inside the tracer (saving here could wait
        # for a lock it holds): another thread waits for the save, then
        # signals again.
        threading.Thread(target=_signal_when_saved, args=(recording, signum), daemon=True).start()
        return
    _finish()
    recording.saved.wait()
    _die(signum)


def _signal_when_saved(recording: _Recording, signum: int) -> None:
    import signal
    import threading
    import time

    recording.saved.wait()
    # Again and again: the main thread may be blocked in a call that one
    # signal does not interrupt.
    main = threading.main_thread().ident
    for _ in range(40):
        signal.pthread_kill(main, signum)
        time.sleep(0.05)
    # Still alive after two seconds: the main thread is in a long native
    # call, where the signal would have ended the process without Vexa.
    # Only the main thread may reset a handler through the signal module.
    try:
        import ctypes

        ctypes.CDLL(None).signal(signum, 0)  # SIG_DFL
        os.kill(os.getpid(), signum)
        time.sleep(1)
    except Exception:  # noqa: BLE001 - ended below all the same
        pass
    os.kill(os.getpid(), signal.SIGKILL)


def _watch_signals(read_fd: int) -> None:
    import signal

    from vexa import _vexa

    _vexa.set_current_thread_vexa_worker(True)
    while True:
        try:
            data = os.read(read_fd, 64)
        except InterruptedError:
            continue
        except OSError:
            return
        # The byte comes for every signal with a Python handler; SIGTERM is
        # ours only while the program has not installed a handler of its own.
        if signal.SIGTERM in data and signal.getsignal(signal.SIGTERM) is _on_sigterm:
            break
    recording = _recording
    if recording is None or recording.pid != os.getpid():
        return
    _finish()
    _signal_when_saved(recording, signal.SIGTERM)


def _watch_sigterm() -> None:
    """Saves the trace on SIGTERM when the program has no handler of its own for it."""
    global _watching_pid, _wakeup_fds
    import _thread
    import signal
    import threading

    if threading.current_thread() is not threading.main_thread():
        return
    if signal.getsignal(signal.SIGTERM) not in (signal.SIG_DFL, _on_sigterm):
        return
    read_fd, write_fd = os.pipe()
    os.set_blocking(write_fd, False)
    previous = signal.set_wakeup_fd(write_fd, warn_on_full_buffer=False)
    if previous != -1:
        # The program (asyncio, say) uses the wakeup fd: it keeps it, and the
        # Python-level handler alone saves.
        signal.set_wakeup_fd(previous)
        os.close(read_fd)
        os.close(write_fd)
    else:
        _wakeup_fds = (read_fd, write_fd)
        _thread.start_new_thread(_watch_signals, (read_fd,))
        _watching_pid = os.getpid()
    signal.signal(signal.SIGTERM, _on_sigterm)


def _forget_inherited_wakeup() -> None:
    # A forked child must not signal its parent's watcher through the pipe
    # they share: its own watcher, if any, gets a pipe of its own.
    global _wakeup_fds, _watching_pid
    if _wakeup_fds is None:
        return
    import signal

    current = signal.set_wakeup_fd(-1)
    if current != _wakeup_fds[1]:
        signal.set_wakeup_fd(current)
    for fd in _wakeup_fds:
        try:
            os.close(fd)
        except OSError:
            pass
    _wakeup_fds = None
    _watching_pid = 0


def _install_exit_hooks() -> None:
    global _exit_hooks_pid
    if _exit_hooks_pid == os.getpid():
        return
    import atexit

    if _exit_hooks_pid == 0:  # a forked child inherits the first two
        atexit.register(_finish)
        os._exit = _exit
    _exit_hooks_pid = os.getpid()
    _watch_sigterm()


# --- fork ------------------------------------------------------------------


def _before_fork() -> None:
    global _fork_site
    recording = _recording
    if recording is None or recording.ended or recording.pid != os.getpid():
        _fork_site = None
        return
    import threading

    try:
        site = _site(sys._getframe(1))
        if site is not None:
            site["thread_id"] = f"native_{threading.get_native_id()}"
    except Exception:  # noqa: BLE001 - the site is a nicety; the fork goes on
        site = None
    ends_with_exit_handlers = threading.current_thread() is threading.main_thread() or _forked_by_multiprocessing()
    if not ends_with_exit_handlers and len(recording.lineage) == 1:
        # Said by the recording root only (a recorded child's standard error
        # belongs to the program that started it), and once: the line is the same
        # for every such fork.
        _warn(
            "Vexa does not record processes forked from a thread other than the main thread: they end "
            "without exit handlers, so their traces could not be saved"
        )
    _fork_site = (recording, site, ends_with_exit_handlers)


def _forked_by_multiprocessing() -> bool:
    # multiprocessing's fork start method ends the child with os._exit, which
    # saves the trace whichever thread forked.
    frame = sys._getframe(2)
    while frame is not None:
        if frame.f_globals.get("__name__") == "multiprocessing.popen_fork":
            return True
        frame = frame.f_back
    return False


def _after_fork_in_child() -> None:
    global _recording, _fork_site
    _forget_inherited_wakeup()
    forked = _fork_site
    _fork_site = None
    if forked is None or forked[0] is not _recording:
        return
    parent, site, ends_with_exit_handlers = forked
    from vexa.recording import tracers

    # The inherited monitor holds the parent's records: it stops here
    # without saving, and the child records a trace of its own.
    _recording = None
    process.forget()
    try:
        tracers.stop(parent.monitor)
        if not ends_with_exit_handlers:
            # A child forked from another thread has no main thread of its own: it
            # ends when its last thread does, without running exit handlers. A
            # recording there could never be saved, and its writer thread would
            # keep the process alive after the program's threads have ended.
            return
        _record_child(parent.db_path, parent.config, parent.root, parent.lineage, "fork", site, parent.tracer)
    except Exception as error:  # noqa: BLE001 - the child runs untraced, as it would without Vexa
        _warn(f"Vexa could not record forked child process {os.getpid()}: {error}")


def _install_fork_hooks() -> None:
    global _fork_hooks_installed
    if _fork_hooks_installed:
        return
    _fork_hooks_installed = True
    os.register_at_fork(before=_before_fork, after_in_child=_after_fork_in_child)
