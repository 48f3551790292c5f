"""The ``vexa`` command line: record a program, list traces, show one.

    python -m vexa run script.py [args...]     record a script
    python -m vexa run -m module [args...]     record a module, as python -m does
    python -m vexa traces [--name TEXT]        list the recorded traces, newest first
    python -m vexa show [trace id]             print a trace as a call tree (the newest by default);
                                               --no-assignments hides variable assignments
"""

from __future__ import annotations

import argparse
import datetime
import os
import signal
import sys
from pathlib import Path

from vexa import config as vexa_config
from vexa import db


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="python -m vexa", description="Vexa: trace the execution of your Python code.")
    parser.add_argument("--db", type=Path, default=None, help="trace database (default: .vexa/db.sqlite3)")
    commands = parser.add_subparsers(dest="command", required=True)

    run = commands.add_parser("run", help="run a program and record its trace")
    run.add_argument("--name", default=None, help="name of the trace")
    run.add_argument(
        "--no-children", dest="children", action="store_false", help="do not record the program's Python child processes"
    )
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
    return parser


def _format_time(seconds: float | None) -> str:
    if seconds is None:
        return "-"
    return datetime.datetime.fromtimestamp(seconds).strftime("%Y-%m-%d %H:%M:%S")


def _describe(entry: db.TraceEntry) -> tuple[str, str]:
    """The trace's name and thread count, read from its file; blanks when it cannot be read."""
    from vexa.reader import read_summary

    try:
        summary = read_summary(entry.path)
    except (OSError, ValueError):
        return "", ""
    name = (summary.metadata or {}).get("trace_name")
    return (name if isinstance(name, str) else ""), str(summary.thread_count)


def _process_tree(entries: list[db.TraceEntry], links: dict[str, db.ProcessLink]) -> list[tuple[int, db.TraceEntry]]:
    """The traces in listing order with their depth: each child trace under its parent, oldest child first."""
    known = {entry.trace_id for entry in entries}

    def parent_of(entry: db.TraceEntry) -> str | None:
        link = links.get(entry.trace_id)
        if link is None:
            return None
        # The nearest recording ancestor whose trace is in the store.
        lineage = link.details.get("lineage")
        candidates = [link.parent_trace_id] + (list(reversed(lineage)) if isinstance(lineage, list) else [])
        return next((trace_id for trace_id in candidates if trace_id in known and trace_id != entry.trace_id), None)

    children: dict[str, list[db.TraceEntry]] = {}
    roots = []
    for entry in entries:
        parent = parent_of(entry)
        if parent is None:
            roots.append(entry)
        else:
            children.setdefault(parent, []).append(entry)
    ordered: list[tuple[int, db.TraceEntry]] = []

    def visit(entry: db.TraceEntry, depth: int) -> None:
        ordered.append((depth, entry))
        below = children.get(entry.trace_id, [])
        below.sort(key=lambda child: (links[child.trace_id].started_at or 0.0, child.trace_id))
        for child in below:
            visit(child, depth + 1)

    for root in roots:
        visit(root, 0)
    return ordered


def _child_label(link: db.ProcessLink) -> str:
    if link.details.get("started_by") == "fork":
        return f"pid {link.pid}, forked from pid {link.details.get('parent_pid', '?')}"
    command = link.details.get("command_line")
    text = " ".join(os.path.basename(arg) if index == 0 else arg for index, arg in enumerate(command or []))
    if len(text) > 60:
        text = text[:57] + "..."
    return f"pid {link.pid}: {text}" if text else f"pid {link.pid}"


def _command_traces(db_path: Path, name_filter: str | None = None) -> int:
    entries = db.list_traces(db_path)
    if not entries:
        print(f"No traces in {db_path}. Record one with: python -m vexa run script.py")
        return 0
    links = db.process_links(db_path)
    rows = []
    # A child trace is listed under its parent's; filtered by name, the
    # traces that match are listed as they are.
    for depth, entry in _process_tree(entries, links) if name_filter is None else ((0, e) for e in entries):
        name, threads = _describe(entry)
        if name_filter is not None and name_filter not in name:
            continue
        if not name and entry.trace_id in links:
            name = _child_label(links[entry.trace_id])
        prefix = "  " * (depth - 1) + "└ " if depth else ""
        rows.append((prefix + entry.trace_id, entry, name, threads))
    if not rows:
        print(f"No trace in {db_path} has a name containing {name_filter!r}.")
        return 0
    width = max(31, *(len(text) for text, *_ in rows))
    print(f"{'TRACE ID':<{width}} {'RECORDED':<19} {'SIZE':>10} {'THREADS':>7}  NAME")
    for text, entry, name, threads in rows:
        recorded = _format_time(entry.created_at or entry.saved_at)
        print(f"{text:<{width}} {recorded:<19} {entry.size:>10} {threads:>7}  {name}".rstrip())
    return 0


def _process_lines(trace_id: str, db_path: Path) -> list[str]:
    """What the store knows of the processes around a trace: its parent, and the children it started."""
    links = db.process_links(db_path)
    lines = []
    own = links.get(trace_id)
    if own is not None:
        how = "forked" if own.details.get("started_by") == "fork" else "started"
        lines.append(f"Process {own.pid}, {how} by process {own.details.get('parent_pid', '?')} of trace {own.parent_trace_id}")
    children = sorted(
        (link for link in links.values() if link.parent_trace_id == trace_id), key=lambda link: link.started_at or 0.0
    )
    for link in children:
        site = link.details.get("site")
        where = ""
        if isinstance(site, dict) and site.get("path"):
            where = f" at {_short_location(str(site['path']))} in {site.get('qualname', '?')}"
            if site.get("thread_id"):
                where += f" (thread {site['thread_id']})"
        how = "forked" if link.details.get("started_by") == "fork" else "started"
        lines.append(f"Child {_child_label(link)} {how}{where} {_format_time(link.started_at)}: trace {link.trace_id}")
    return lines


def _short_location(path: str) -> str:
    file, _, line = path.rpartition(":")
    return f"{os.path.basename(file)}:{line}" if file else path


def _command_show(db_path: Path, trace_id: str | None, assignments: bool = True) -> int:
    try:
        entry = db.find_trace(trace_id, db_path)
    except LookupError as error:
        print(f"vexa: {error}", file=sys.stderr)
        return 1
    from vexa.show import render_trace

    try:
        text = render_trace(entry.path, assignments=assignments)
    except (OSError, ValueError) as error:
        print(f"vexa: cannot read trace {entry.trace_id} ({entry.path}): {error}", file=sys.stderr)
        return 1
    sys.stdout.write(text)
    processes = _process_lines(entry.trace_id, db_path)
    if processes:
        sys.stdout.write("\n" + "\n".join(processes) + "\n")
    return 0


def _command_run(args: argparse.Namespace, db_path: Path) -> int:
    from vexa import children, monitoring, runner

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
    vexa_config.write_default_config()
    source = f"python -m vexa run {'-m ' if as_module else ''}{' '.join([target, *program_args])}"
    per_test = _runs_pytest(target, as_module)
    if per_test and args.name is not None:
        print("vexa: --name is not used: each test's trace is named after its test", file=sys.stderr)
    monitor = monitoring.create_monitor(
        db_path, config, source, one_trace_per_test=per_test, name=None if per_test else args.name
    )

    def around(run_program) -> None:
        active = monitoring.activate_monitoring(monitor)
        if per_test:
            from vexa import pytest_plugin

            pytest_plugin.attach(monitor, db_path)
        elif active and args.children:
            # (With one trace per test a child could not be linked to the
            # trace of the test that started it: children are not recorded.)
            children.follow(monitor, db_path, config)
        try:
            run_program()
        finally:
            # In a forked child that got here, the child's own monitor.
            recording = children.end(monitor)
            if active:
                monitoring.deactivate_monitoring(recording)
            if per_test:
                # Each test's trace was saved as the test ended; what ran
                # after the last test belongs to no test.
                if not pytest_plugin.detach() and active:
                    print(f"vexa: each test's trace is saved in {db_path}; list them with: python -m vexa traces",
                          file=sys.stderr)
            elif active:
                # Saved while sys.argv is still the program's, which the trace records.
                _save(recording)

    outcome = runner.run_program(target, program_args, as_module=as_module, around=around)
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


def _save(monitor) -> None:
    try:
        monitor.save()
    except Exception as error:  # noqa: BLE001 - never let saving change the program's outcome
        print(f"vexa: the trace could not be saved: {error}", file=sys.stderr)
        return
    # The first trace a monitor saves is its root (in a forked child, the
    # child's own first trace); the monitor itself moves on to a new id.
    trace_id = monitor.root_trace_id
    print(f"vexa: trace {trace_id} saved; show it with: python -m vexa show {trace_id}", file=sys.stderr)


def main(argv: list[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    db_path = args.db if args.db is not None else vexa_config.default_db_path()
    if args.command == "run":
        return _command_run(args, db_path)
    if args.command == "traces":
        return _command_traces(db_path, args.name_filter)
    return _command_show(db_path, args.trace_id, args.assignments)
