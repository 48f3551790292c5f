"""The ``vexa`` command line: record a program, list traces, show one.

    python -m vexa run script.py [args...]     record a script
    python -m vexa run -m module [args...]     record a module, as python -m does
    python -m vexa traces [--name TEXT]        list the recorded traces, newest first
    python -m vexa show [trace id]             print a trace as a call tree (the newest by default);
                                               --no-assignments hides variable assignments
    python -m vexa recover [trace id...]       complete incomplete traces, register unregistered ones
    python -m vexa clean [trace id...|--incomplete|--older-than AGE|--all] [--yes]
                                               remove traces
"""

from __future__ import annotations

import argparse
import datetime
import logging
import os
import re
import signal
import sys
from pathlib import Path

from vexa import config as vexa_config
from vexa import db, messages, store


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="python -m vexa", description="Vexa: trace the execution of your Python code.")
    parser.add_argument("--db", type=Path, default=None, help="trace database (default: .vexa/db.sqlite3)")
    commands = parser.add_subparsers(dest="command", required=True)

    run = commands.add_parser("run", help="run a program and record its trace")
    run.add_argument("--name", default=None, help="name of the trace")
    # As with `python -m`, everything after the module name is the module's.
    run.add_argument("-m", dest="module", nargs=argparse.REMAINDER, default=None, metavar="MODULE ...",
                     help="run a library module as a script")
    run.add_argument("target", nargs=argparse.REMAINDER, help="script and its arguments")

    traces = commands.add_parser("traces", help="list recorded traces, newest first")
    traces.add_argument("--name", dest="name_filter", default=None, metavar="TEXT",
                        help="only traces whose name contains TEXT")

    show = commands.add_parser("show", help="print a trace as a call tree")
    show.add_argument("trace_id", nargs="?", default=None, help="trace id or unique prefix (default: newest)")
    show.add_argument(
        "--no-assignments", dest="assignments", action="store_false", help="hide variable assignments (line events)"
    )
    for name, help_text, add_arguments, _ in store.COMMANDS:
        add_arguments(commands.add_parser(name, help=help_text))
    return parser


def _format_time(seconds: float | None) -> str:
    if seconds is None:
        return "-"
    return datetime.datetime.fromtimestamp(seconds).strftime("%Y-%m-%d %H:%M:%S")


def _describe(path: Path) -> tuple[str, str]:
    """The trace's name and thread count, read from its file; blanks when it cannot be read."""
    from vexa.reader import read_summary

    try:
        summary = read_summary(path)
    except (OSError, ValueError):
        return "", ""
    name = (summary.metadata or {}).get("trace_name")
    return (name if isinstance(name, str) else ""), str(summary.thread_count)


# Traces listed apart from the saved ones: (states, heading).
_OTHER_TRACES = (
    ((store.UNREGISTERED,), "Not in the database (register them with: python -m vexa recover):"),
    ((store.INCOMPLETE,), "Incomplete: the recording process ended before saving (python -m vexa recover completes "
                          "them; python -m vexa show reads them as they are):"),
    ((store.RECORDING,), "Being recorded by a running process:"),
    ((store.MISSING,), "Listed in the database but their file is gone (python -m vexa clean removes them):"),
)


def _command_traces(db_path: Path, name_filter: str | None = None) -> int:
    found = store.scan(db_path, timeout=_busy_timeout())
    if found.database_error is not None:
        print(f"vexa: {found.database_error}; listing the trace files instead", file=sys.stderr)
    saved = found.by_state(store.SAVED) if found.database_error is None else found.by_state(store.UNREGISTERED)
    sections = [("", saved)]
    sections += [(heading, [t for t in found.by_state(*states) if t not in saved]) for states, heading in _OTHER_TRACES]
    listed = []
    for heading, traces in sections:
        rows = []
        for trace in traces:
            name, threads = _describe(trace.path) if trace.state in (store.SAVED, store.UNREGISTERED) else ("", "-")
            if name_filter is not None and name_filter not in name:
                continue
            shown = name or (f"process {trace.pid}" if trace.pid is not None else "")
            recorded = _format_time(trace.recorded_at)
            rows.append(f"{trace.trace_id:<31} {recorded:<19} {trace.size:>10} {threads:>7}  {shown}".rstrip())
        if rows:
            listed.append((heading, rows))
    if not listed:
        if name_filter is not None and found.traces:
            print(f"No trace in {db_path} has a name containing {name_filter!r}.")
        else:
            print(f"No traces in {db_path}. Record one with: python -m vexa run script.py")
        return 0
    print(f"{'TRACE ID':<31} {'RECORDED':<19} {'SIZE':>10} {'THREADS':>7}  NAME")
    for heading, rows in listed:
        if heading:
            print(f"\n{heading}")
        for row in rows:
            print(row)
    return 0


def _command_show(db_path: Path, trace_id: str | None, assignments: bool = True) -> int:
    try:
        trace, database_error = store.find(trace_id, db_path, timeout=_busy_timeout())
    except (LookupError, db.TraceDatabaseError) as error:
        print(f"vexa: {error}", file=sys.stderr)
        return 1
    if database_error is not None:
        print(f"vexa: {database_error}", file=sys.stderr)
    from vexa.show import render_trace

    try:
        text = render_trace(trace.path, assignments=assignments)
    except (OSError, ValueError) as error:
        print(f"vexa: cannot read trace {trace.trace_id} ({db.display_path(trace.path)}): {error}", file=sys.stderr)
        return 1
    sys.stdout.write(text)
    return 0


def _busy_timeout() -> float:
    """The configured wait for a locked database (the default when the configuration cannot be read)."""
    try:
        return vexa_config.load_config()["sqlite_busy_timeout"]
    except vexa_config.ConfigError:
        return vexa_config.DEFAULT_CONFIG["sqlite_busy_timeout"]


def _command_run(args: argparse.Namespace, db_path: Path) -> int:
    from vexa import monitoring, runner

    if args.module:
        target, program_args, as_module = args.module[0], args.module[1:], True
    elif args.module is not None:
        print("vexa run: -m needs a module name", file=sys.stderr)
        return 2
    elif args.target:
        target, program_args, as_module = args.target[0], args.target[1:], False
        if not os.path.exists(target):
            print(f"vexa: can't open file {target!r}: no such file", file=sys.stderr)
            return 2
    else:
        print("vexa run: give a script or -m module", file=sys.stderr)
        return 2

    try:
        config = vexa_config.load_config()
    except vexa_config.ConfigError as error:
        print(f"vexa: {error}", file=sys.stderr)
        return 2
    if not _store_ready(db_path):
        # Nowhere to record: the program still runs, untraced, as it would without Vexa.
        outcome = runner.run_program(target, program_args, as_module=as_module, around=lambda run: run())
        return _finish(outcome)
    try:
        vexa_config.write_default_config()
    except OSError as error:  # a full disk: the trace may still fit, the program runs either way
        messages.warn(f"cannot write {db.display_path(vexa_config.vexa_dir() / vexa_config.CONFIG_FILE_NAME)}: "
                      f"{error.strerror or error}")
    source = f"python -m vexa run {'-m ' if as_module else ''}{' '.join([target, *program_args])}"
    per_test = _runs_pytest(target, as_module)
    if per_test and args.name is not None:
        print("vexa: --name is not used: each test's trace is named after its test", file=sys.stderr)
    try:
        monitor = monitoring.create_monitor(
            db_path, config, source, one_trace_per_test=per_test, name=None if per_test else args.name
        )
    except (TypeError, ValueError, OverflowError) as error:
        print(f"vexa: bad configuration: {error}", file=sys.stderr)
        return 2

    def around(run_program) -> None:
        active = monitoring.activate_monitoring(monitor)
        if per_test:
            from vexa import pytest_plugin

            pytest_plugin.attach(monitor, db_path)
        try:
            run_program()
        finally:
            if active:
                monitoring.deactivate_monitoring(monitor)
            if per_test:
                # Each test's trace was saved as the test ended; what ran
                # after the last test belongs to no test.
                if not pytest_plugin.detach() and active:
                    print(f"vexa: each test's trace is saved in {db_path}; list them with: python -m vexa traces",
                          file=sys.stderr)
            elif active:
                # Saved while sys.argv is still the program's, which the trace records.
                _save(monitor, db_path, config["sqlite_busy_timeout"])

    return _finish(runner.run_program(target, program_args, as_module=as_module, around=around))


def _store_ready(db_path: Path) -> bool:
    try:
        db.prepare_store(db_path.parent)
    except OSError as error:
        reason = error.strerror or str(error)
        print(f"vexa: cannot record a trace in {db.display_path(db_path.parent)} ({reason}); "
              "the program runs untraced", file=sys.stderr)
        return False
    return True


def _finish(outcome) -> int:
    from vexa import runner

    runner.report(outcome)
    if isinstance(outcome.exception, KeyboardInterrupt):
        # End the way the interpreter does after an uncaught Ctrl-C.
        sys.stdout.flush()
        sys.stderr.flush()
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGINT)
    return outcome.exit_status


def _runs_pytest(target: str, as_module: bool) -> bool:
    """Whether the program is pytest, whose tests are then recorded one trace each."""
    name = target if as_module else os.path.basename(target)
    return name in ("pytest", "py.test")


# "Failed to save trace trc_… to file: ", "Failed to register trace trc_…: " and the like.
_FAILURE_PREFIX = re.compile(r"^Failed to [a-z ]+? trace \S+?(?: to file)?: ")


def _save(monitor, db_path: Path, timeout: float) -> None:
    """Saves the trace, then checks that its file and its row exist: the last line
    says where the trace is, or why it is not there."""
    handler = next((h for h in logging.getLogger("vexa").handlers if isinstance(h, messages.ToolLines)), None)
    handler = handler or messages.ToolLines()
    causes: list[str] = []
    with handler.holding() as held:
        try:
            monitor.save()
        except Exception as error:  # noqa: BLE001 - never let saving change the program's outcome
            causes.append(f"{type(error).__name__}: {error}")
    # The first trace a monitor saves is its root (in a forked child, the
    # child's own first trace); the monitor itself moves on to a new id.
    trace_id = monitor.root_trace_id
    for line in held:
        if line.startswith("Failed to ") and trace_id in line:
            causes.append(_FAILURE_PREFIX.sub("", line))
        else:
            handler.write(line)
    path = db.trace_file_path(trace_id, db_path)
    registered = False
    if not causes:  # a told failure needs no second wait for a locked database
        try:
            registered = db.find_trace(trace_id, db_path, timeout=timeout).trace_id == trace_id
        except (LookupError, db.TraceDatabaseError) as error:
            causes.append(str(error))
    cause = "; ".join(dict.fromkeys(causes))
    if path.is_file() and registered:
        print(f"vexa: trace {trace_id} saved; show it with: python -m vexa show {trace_id}", file=sys.stderr)
    elif path.is_file():
        print(f"vexa: trace {trace_id} was written to {db.display_path(path)} but not registered ({cause}); "
              "python -m vexa traces lists it, python -m vexa recover registers it", file=sys.stderr)
    else:
        print(f"vexa: trace {trace_id} was not saved: {cause or 'its file was not written'}", file=sys.stderr)


def main(argv: list[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    db_path = args.db if args.db is not None else vexa_config.default_db_path()
    with messages.routed():
        if args.command == "run":
            return _command_run(args, db_path)
        if args.command == "traces":
            return _command_traces(db_path, args.name_filter)
        if args.command == "show":
            return _command_show(db_path, args.trace_id, args.assignments)
        handler = {name: handler for name, _, _, handler in store.COMMANDS}[args.command]
        return handler(args, db_path, _busy_timeout())
