"""The ``vexa`` command line: record a program, list traces, read them.

    python -m vexa run script.py [args...]     record a script (--repr-stats: how often reprs were reused)
    python -m vexa run -m module [args...]     record a module, as python -m does
    python -m vexa run --tracer profile ...    record through the profile hook (auto: when another tool
                                               holds Vexa's sys.monitoring tool id)
    python -m vexa traces [--name TEXT]        list the recorded traces, newest first
    python -m vexa show [trace] [filters]      print a trace as a call tree (the newest by default);
                                               --no-assignments hides variable assignments
    python -m vexa export [trace] -o FILE      write a trace for Perfetto (.json, .json.gz) or as JSON lines
    python -m vexa html [trace] -o FILE        write a trace as a self-contained HTML viewer
    python -m vexa diff TRACE_A TRACE_B        the first call where two runs differ
    python -m vexa replay [trace] [--thread N] step through a recorded run, forward and back (pdb's commands)
    python -m vexa dap [--port N]              the same for an editor: a Debug Adapter Protocol server
                                               (stdio, or a port of 127.0.0.1)
    python -m vexa recover [trace id...]       complete incomplete traces, register unregistered ones
    python -m vexa clean [trace id...|--incomplete|--older-than AGE|--all] [--yes]
                                               remove traces
    python -m vexa import PATH...              bring the traces of another store (directory or database)
                                               or trace files into this one, links kept
    python -m vexa --version                   print Vexa's version

A trace is named by its id, a unique prefix of it, or the path of its file.
The subcommands are the rows of ``COMMANDS``.
"""

from __future__ import annotations

import argparse
import datetime
import logging
import os
import re
import signal
import sys
import time
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

from vexa import config as vexa_config
from vexa import messages
from vexa.version import __version__
from vexa.cli import links as trace_links
from vexa.cli import repair
from vexa.safe_text import safe
from vexa.store import db, inventory


@dataclass(frozen=True)
class Command:
    name: str
    help: str
    arguments: Callable[[argparse.ArgumentParser], None]
    run: Callable[[argparse.Namespace, Path], int]


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="python -m vexa", description="Vexa: trace the execution of your Python code.")
    parser.add_argument("--version", action="version", version=f"vexa {__version__}")
    parser.add_argument("--db", type=Path, default=None, help="trace database (default: .vexa/db.sqlite3)")
    commands = parser.add_subparsers(dest="command", required=True)
    for command in COMMANDS:
        command.arguments(commands.add_parser(command.name, help=command.help, description=command.help))
    return parser


def _run_arguments(run: argparse.ArgumentParser) -> None:
    from vexa.recording.tracers import TRACERS

    run.add_argument("--name", default=None, help="name of the trace")
    run.add_argument("--tracer", choices=TRACERS, default="auto",
                     help="monitoring: sys.monitoring; profile: the slower profile hook, which works while another "
                          "tool (a debugger, coverage) holds Vexa's sys.monitoring tool id; auto (default): "
                          "monitoring when that tool id is free, else profile")
    run.add_argument(
        "--no-children", dest="children", action="store_false", help="do not record the program's Python child processes"
    )
    run.add_argument("--include", action="append", default=[], metavar="PKG_OR_PATH",
                     help="also record this library code: an installed package (black), a module (email.mime), a "
                          "file or a directory; only your own code is recorded by default; repeatable")
    run.add_argument("--exclude", action="append", default=[], metavar="PKG_OR_PATH",
                     help="never record this code (the same kinds of names as --include); repeatable")
    run.add_argument("--all", dest="everything", action="store_true",
                     help="record every frame but Vexa's own: the standard library and all installed packages too "
                          "(slow, large traces)")
    run.add_argument("--repr-stats", action="store_true",
                     help="print how often kept __repr__ texts were reused, to stderr at exit")
    # As with `python -m`, everything after the module name is the module's.
    run.add_argument("-m", dest="module", nargs=argparse.REMAINDER, default=None, metavar="MODULE ...",
                     help="run a library module as a script")
    run.add_argument("target", nargs=argparse.REMAINDER, help="script and its arguments")


def _traces_arguments(traces: argparse.ArgumentParser) -> None:
    traces.add_argument("--name", dest="name_filter", default=None, metavar="TEXT",
                        help="only traces whose name contains TEXT")


def _trace_argument(parser: argparse.ArgumentParser, name: str = "trace", optional: bool = True) -> None:
    help = "trace id, unique prefix of one, or the path of a trace file"
    if optional:
        parser.add_argument(name, nargs="?", default=None, help=help + " (default: the newest)")
    else:
        parser.add_argument(name, help=help)


def _positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


def _show_arguments(show: argparse.ArgumentParser) -> None:
    _trace_argument(show)
    _filter_arguments(show)
    show.add_argument("--grep", metavar="TEXT",
                      help="only calls whose arguments, return value or exception contain TEXT, with their callers")
    show.add_argument("--depth", type=_positive, metavar="N", help="calls nested at most N deep")
    show.add_argument("--limit", type=_positive, metavar="N", help="print at most N lines of call trees")
    show.add_argument("--no-values", dest="values", action="store_false",
                      help="leave out arguments, return values and exceptions")
    show.add_argument("--no-assignments", dest="assignments", action="store_false",
                      help="hide variable assignments (line events)")
    show.add_argument("--color", choices=("auto", "always", "never"), default="auto",
                      help="colour the tree (auto: on a terminal, unless NO_COLOR is set)")
    show.add_argument("--html", metavar="FILE",
                      help="write the trace as a self-contained HTML viewer to FILE instead (as vexa html does; "
                           "with --thread and --function only)")


def _filter_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--thread", action="append", default=[], metavar="NAME",
                        help="only this thread, by name or key (native_12); patterns like 'worker-*' work; repeatable")
    parser.add_argument("--function", metavar="PATTERN",
                        help="only the calls of matching functions and what they call ('parse', 'Order.*')")


def _export_arguments(export: argparse.ArgumentParser) -> None:
    from vexa.reading.export import DEFAULT_MAX_EVENTS, FORMATS

    _trace_argument(export)
    export.add_argument("-o", "--output", required=True, metavar="FILE",
                        help="file to write (.json.gz / .jsonl.gz: compressed; -: standard output)")
    export.add_argument("--format", choices=FORMATS, default=None,
                        help="perfetto: Chrome Trace Event JSON for Perfetto and chrome://tracing; jsonl: one record "
                             "per line (default: jsonl for a .jsonl file name, else perfetto)")
    _filter_arguments(export)
    export.add_argument("--max-events", type=_positive, default=DEFAULT_MAX_EVENTS, metavar="N",
                        help=f"perfetto: write at most N events, cutting the rest cleanly (default {DEFAULT_MAX_EVENTS:,})")


def _html_arguments(page: argparse.ArgumentParser) -> None:
    _trace_argument(page)
    page.add_argument("-o", "--output", required=True, metavar="FILE", help="the HTML file to write")
    _filter_arguments(page)


def _diff_arguments(diff: argparse.ArgumentParser) -> None:
    _trace_argument(diff, "trace_a", optional=False)
    _trace_argument(diff, "trace_b", optional=False)
    diff.add_argument("--show", type=int, default=None, metavar="N",
                      help="describe at most N differences after the first (default 10)")


def _replay_arguments(replay: argparse.ArgumentParser) -> None:
    _trace_argument(replay)
    replay.add_argument("--thread", default=None, metavar="NAME",
                        help="the thread to replay, by number, name or key (default: the main thread)")
    replay.add_argument("--color", choices=("auto", "always", "never"), default="auto",
                        help="colour the event lines (auto: on a terminal, unless NO_COLOR is set)")


def _dap_arguments(dap: argparse.ArgumentParser) -> None:
    dap.add_argument("--port", type=_port, default=None, metavar="N",
                     help="serve on port N of 127.0.0.1 (0: any free port) instead of stdin and stdout")


def _port(text: str) -> int:
    try:
        port = int(text)
    except ValueError:
        port = -1
    if not 0 <= port <= 65535:
        raise argparse.ArgumentTypeError(f"a port number (0 to 65535) of 127.0.0.1, not {text!r}")
    return port


def _find(db_path: Path, ref: str | None) -> tuple[str, Path]:
    """The trace a command names: (its id or file name, its file), registered or
    not, complete or not. Raises LookupError, TraceDatabaseError."""
    if ref is not None and (os.sep in ref or ref.endswith(".vexa")) and os.path.isfile(ref):
        # A file named on the command line is the user's choice, links and all;
        # the store's own files are never read through a link.
        return ref, Path(os.path.realpath(ref))
    trace, database_error = inventory.find(ref, db_path, timeout=trace_links.busy_timeout())
    if database_error is not None:
        print(f"vexa: {database_error}", file=sys.stderr)
    inventory.check_identity(trace)
    return trace.trace_id, trace.path


def _unreadable(name: str, path: Path, error: Exception) -> int:
    print(f"vexa: cannot read trace {name} ({path}): {error}", file=sys.stderr)
    return 1


def _format_time(seconds: float | None) -> str:
    if seconds is None:
        return "-"
    return datetime.datetime.fromtimestamp(seconds).strftime("%Y-%m-%d %H:%M:%S")


def _describe(path: Path) -> tuple[str, str, str]:
    """The trace's name, thread count and event count, read from its file; blanks when it cannot be read."""
    from vexa.format.reader import read_summary

    try:
        summary = read_summary(path)
    except (OSError, ValueError):
        return "", "", ""
    name = (summary.metadata or {}).get("trace_name")
    return (name if isinstance(name, str) else ""), str(summary.thread_count), f"{summary.events:,}"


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


def _with_segments(tree: list[tuple[int, inventory.StoredTrace]], segments: dict[str, str]
                   ) -> tuple[list[tuple[int, inventory.StoredTrace]], set[str]]:
    """The listing with each segment (a sub-tree a long trace cut out and saved
    apart) moved under the trace it was cut from, oldest first; and the ids of
    the segments so placed. A segment whose trace is not listed stays where it was."""
    listed = {trace.trace_id: trace for _, trace in tree}
    below: dict[str, list[inventory.StoredTrace]] = {}
    for segment, parent in segments.items():
        if segment in listed and parent in listed and segment != parent:
            below.setdefault(parent, []).append(listed[segment])
    placed = {trace.trace_id for traces in below.values() for trace in traces}
    ordered: list[tuple[int, inventory.StoredTrace]] = []

    def visit(depth: int, trace: inventory.StoredTrace) -> None:
        ordered.append((depth, trace))
        for segment in sorted(below.get(trace.trace_id, []), key=lambda t: (t.recorded_at or 0.0, t.trace_id)):
            visit(depth + 1, segment)

    for depth, trace in tree:
        if trace.trace_id not in placed:
            visit(depth, trace)
    return ordered, placed


# Traces listed apart from the saved ones: (states, heading).
_OTHER_TRACES = (
    ((inventory.UNREGISTERED,), "Not in the database (register them with: python -m vexa recover):"),
    ((inventory.INCOMPLETE,), "Incomplete: the recording process ended before saving (python -m vexa recover completes "
                          "them; python -m vexa show reads them as they are):"),
    ((inventory.RECORDING,), "Being recorded by a running process:"),
    ((inventory.MISSING,), "Listed in the database but their file is gone (python -m vexa clean removes them):"),
)


def _command_traces(args: argparse.Namespace, db_path: Path) -> int:
    name_filter = args.name_filter
    timeout = trace_links.busy_timeout()
    found = inventory.scan(db_path, timeout=timeout)
    links: dict[str, db.ProcessLink] = {}
    if found.database_error is not None:
        print(f"vexa: {found.database_error}; listing the trace files instead", file=sys.stderr)
        saved = found.by_state(inventory.UNREGISTERED)
    else:
        saved = found.by_state(inventory.SAVED)
        try:
            links = db.process_links(db_path, timeout=timeout)
        except db.TraceDatabaseError:
            links = {}
    # A child trace is listed under its parent's; filtered by name, the
    # traces that match are listed as they are.
    tree = _process_tree(saved, links) if name_filter is None else [(0, trace) for trace in saved]
    tree, segment_ids = _with_segments(tree, found.segments)
    sections = [("", tree)]
    sections += [(heading, [(0, t) for t in found.by_state(*states) if t not in saved])
                 for states, heading in _OTHER_TRACES]
    listed = []
    for heading, traces in sections:
        rows = []
        for depth, trace in traces:
            name, threads, events = (_describe(trace.path) if trace.state in (inventory.SAVED, inventory.UNREGISTERED)
                                     else ("", "-", "-"))
            if name_filter is not None and name_filter not in name:
                continue
            if not name and trace.trace_id in links:
                name = trace_links.child_label(links[trace.trace_id])
            if trace.trace_id in segment_ids:
                name = "segment" + (f": {name}" if name else "")
            shown = name or (f"process {trace.pid}" if trace.pid is not None else "")
            prefix = "  " * (depth - 1) + "\u2514 " if depth else ""
            size = messages.human_size(trace.size) if trace.size is not None else "-"
            rows.append((prefix + trace.trace_id, _format_time(trace.recorded_at), size, events, threads, shown))
        if rows:
            listed.append((heading, rows))
    if not listed:
        if name_filter is not None and found.traces:
            print(f"No trace in {db_path} has a name containing {name_filter!r}.")
        else:
            print(f"No traces in {db_path}. Record one with: python -m vexa run script.py")
        return 0
    width = max(31, *(len(row[0]) for _, rows in listed for row in rows))
    print(f"{'TRACE ID':<{width}} {'RECORDED':<19} {'SIZE':>11} {'EVENTS':>11} {'THREADS':>7}  NAME")
    for heading, rows in listed:
        if heading:
            print(f"\n{heading}")
        for text, recorded, size, events, threads, shown in rows:
            print(f"{text:<{width}} {recorded:<19} {size:>11} {events:>11} {threads:>7}  {safe(shown)}".rstrip())
    return 0


def _process_lines(trace_id: str, db_path: Path) -> list[str]:
    """What the store knows of the processes around a trace: its parent, and the children it started."""
    try:
        links = db.process_links(db_path, timeout=trace_links.busy_timeout())
    except db.TraceDatabaseError:
        return []  # the database's trouble was told when the trace was looked up
    lines = []
    own = links.get(trace_id)
    task = trace_links.task_of(own) if own is not None else None
    if task is not None:
        lines.append(f"Celery task {task.get('name', '?')} [{task.get('id', '?')}], run by process {own.pid} "
                     f"on {task.get('host', '?')}, enqueued by process {own.details.get('parent_pid', '?')} "
                     f"of trace {own.parent_trace_id}")
    elif own is not None:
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
        if trace_links.task_of(link) is not None:
            lines.append(f"Enqueued {trace_links.child_label(link)} {_format_time(link.started_at)}: trace {link.trace_id}")
            continue
        forked = link.details.get("started_by") == "fork"
        label = f"pid {link.pid}" if forked else trace_links.child_label(link)
        lines.append(f"Child {label} {'forked' if forked else 'started'}{where}, {_format_time(link.started_at)}: "
                     f"trace {link.trace_id}")
    return lines


def _short_location(path: str) -> str:
    file, _, line = path.rpartition(":")
    return f"{os.path.basename(file)}:{line}" if file else path


def _use_colour(choice: str) -> bool:
    if choice != "auto":
        return choice == "always"
    return sys.stdout.isatty() and not os.environ.get("NO_COLOR") and os.environ.get("TERM") != "dumb"


def _command_show(args: argparse.Namespace, db_path: Path) -> int:
    try:
        name, path = _find(db_path, args.trace)
    except (LookupError, db.TraceDatabaseError) as error:
        print(f"vexa: {error}", file=sys.stderr)
        return 1
    from vexa.reading.export import OutputError
    from vexa.reading.show import ShowOptions, iter_trace_lines

    if args.html is not None:
        text_only = [option for option, given in (("--grep", args.grep is not None), ("--depth", args.depth is not None),
                                                  ("--limit", args.limit is not None), ("--no-values", not args.values),
                                                  ("--no-assignments", not args.assignments)) if given]
        if text_only:
            print(f"vexa show: {', '.join(text_only)} cannot be used with --html (the page searches and folds itself; "
                  "--thread and --function choose what it holds)", file=sys.stderr)
            return 2
        return _write_html(name, path, args.html, ShowOptions(threads=tuple(args.thread), function=args.function))
    options = ShowOptions(
        threads=tuple(args.thread), function=args.function, grep=args.grep, depth=args.depth, limit=args.limit,
        values=args.values, assignments=args.assignments, colour=_use_colour(args.color),
    )
    try:
        for line in iter_trace_lines(path, options, warn=lambda text: print(f"vexa: {text}", file=sys.stderr)):
            sys.stdout.write(line + "\n")
        sys.stdout.flush()
    except BrokenPipeError:
        # The reader went away (| head): stop quietly, as other tools do.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0
    except OutputError:
        raise
    except (OSError, ValueError) as error:
        sys.stdout.flush()
        return _unreadable(name, path, error)
    processes = _process_lines(name, db_path)
    if processes:
        sys.stdout.write("\n" + "\n".join(map(safe, processes)) + "\n")
    return 0


def _command_run(args: argparse.Namespace, db_path: Path) -> int:
    from vexa import _vexa
    from vexa import process
    from vexa.recording import children, interrupts, runner, selection, tracers, watch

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

    program_dir = os.getcwd() if as_module else str(Path(target).resolve().parent)
    if as_module and not _module_exists(target, program_dir):
        # As python -m says it; recording nothing, Vexa saves nothing either.
        print(f"vexa: No module named {target.partition('.')[0]}; nothing was run or recorded", file=sys.stderr)
        return 1
    try:
        config = vexa_config.load_config()
    except vexa_config.ConfigError as error:
        print(f"vexa: {error}", file=sys.stderr)
        return 2
    given = [*args.include, *args.exclude]
    unknown = selection.apply(config, args.include, args.exclude, args.everything, [program_dir, *sys.path[1:]])
    if any(name in given for name in unknown):
        print(f"vexa run: {selection.unknown_message([n for n in unknown if n in given])}; nothing was run",
              file=sys.stderr)
        return 2
    if unknown:
        messages.warn(f"{db.display_path(vexa_config.vexa_dir() / vexa_config.CONFIG_FILE_NAME)}: [filters] "
                      f"{selection.unknown_message(unknown)}; left out")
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
        monitor = tracers.create(tracers.choose(args.tracer), db_path, config, source, one_trace_per_test=per_test,
                                 name=None if per_test else args.name)
    except (TypeError, ValueError, OverflowError) as error:
        print(f"vexa: bad configuration: {error}", file=sys.stderr)
        return 2

    _vexa._costly_reprs(full=config["repr"]["full"])
    if args.repr_stats:
        _vexa._repr_reuse_configure(stats=True)
        _vexa._repr_reuse_stats(reset=True)

    # One trace per test is many traces: the watch follows a single one.
    watching = None if per_test else watch.RecordingWatch(monitor.trace_id, db_path, config,
                                                          lambda: tracers.stop(monitor))

    def around(run_program) -> None:
        try:
            active = tracers.start(monitor)
        except (TypeError, ValueError, OverflowError) as error:
            print(f"vexa: bad configuration: {error}", file=sys.stderr)
            active = False
        if per_test:
            from vexa.integrations import pytest_plugin

            pytest_plugin.attach(monitor, db_path)
        elif active and args.children:
            # (With one trace per test a child could not be linked to the
            # trace of the test that started it: children are not recorded.)
            children.follow(monitor, db_path, config, args.tracer)
        handler = messages.tool_lines()
        if handler is not None and active and not per_test:
            handler.keep_stop = True
        ending = None
        started = time.monotonic()
        if active and watching is not None:
            watching.start()
        try:
            run_program()
        except BaseException as error:
            ending = error
            raise
        finally:
            elapsed = time.monotonic() - started
            # A Ctrl-C now would cut the save short: it is delivered once the trace is saved.
            with interrupts.held():
                if watching is not None:
                    watching.end()
                # In a forked child that got here, the child's own monitor.
                recording = children.end(monitor)
                if active:
                    tracers.stop(recording)
                if ending is not None:
                    # The program's traceback or exit message, then Vexa's lines (untraced, not recorded).
                    runner.tell_ending(ending)
                if per_test:
                    # Each test's trace was saved as the test ended; what ran
                    # after the last test belongs to no test.
                    if not pytest_plugin.detach() and active:
                        messages.tell(f"vexa: each test's trace is saved in {db_path}; list them with: python -m vexa traces")
                elif active:
                    # Saved while sys.argv is still the program's, which the trace records.
                    saved = _save(recording, db_path, config["sqlite_busy_timeout"])
                    process.set_cut(None)
                    hint = _selection_hint(saved, elapsed, config) if saved is not None else None
                    if hint is not None:
                        messages.tell(f"vexa: {hint}")
                costly = _vexa._costly_reprs(reset=True)
                if costly["types"] and active:
                    messages.tell(f"vexa: {costly_reprs_line(costly)}")
                if args.repr_stats:
                    messages.tell("\n".join(repr_stats_lines(_vexa._repr_reuse_stats())))

    return _finish(runner.run_program(target, program_args, as_module=as_module, around=around))


def costly_reprs_line(costly: dict) -> str:
    """What the costly-repr guard did, and how to undo it, in one line."""
    names = costly["types"]
    shown = names if len(names) <= 4 else [*names[:4], f"{len(names) - 4} more"]
    listed = ", ".join(shown[:-1]) + " and " + shown[-1] if len(shown) > 1 else shown[0]
    full = ", ".join(f'"{name}"' for name in names)
    budget = f"{costly['mean_ns'] / 1000:g} µs or {costly['mean_bytes'] / 1024:g} KiB"
    return (f"the reprs of {listed} took over {budget} each, so later values of "
            f"{'that type were' if len(names) == 1 else 'these types were'} recorded in the short form "
            f"\"<Type object ADDRESS>\"; to record their full reprs, set in "
            f"{db.display_path(vexa_config.vexa_dir() / vexa_config.CONFIG_FILE_NAME)}: [repr] full = [{full}]")


def repr_stats_lines(stats: dict) -> list[str]:
    """The statistics of repr reuse as a short table (``vexa run --repr-stats``)."""
    if not stats["enabled"]:
        return ["vexa repr reuse: off (VEXA_REPR_REUSE=0, or not supported by this interpreter)"]
    requests = stats["python_reprs"]

    def share(count: int) -> str:
        return f"{100 * count / requests:.1f}%" if requests else "-"

    def ms(nanoseconds: int) -> str:
        return f"{nanoseconds / 1e6:.1f} ms"

    reasons = sorted(stats["uncertifiable_reasons"].items(), key=lambda item: (-item[1], item[0]))
    rows = [
        ("Python reprs", f"{requests}"),
        ("hits (kept text returned)", f"{stats['hits']}  {share(stats['hits'])}"),
        ("misses (recorded)", f"{stats['misses'] + stats['confirmations']}"),
        ("deopts (changed, recorded again)", f"{stats['deopts']}"),
        ("refused", f"{stats['uncertifiable']}"),
        *((f"  {reason}", f"{count}") for reason, count in reasons),
        ("repr'd without trying", f"{stats['negative_skips'] + stats['context_refusals']}"),
        ("time of the reprs avoided", ms(stats["avoided_ns"])),
        ("time checking and recording", ms(stats["hit_validate_ns"] + stats["deopt_validate_ns"] + stats["record_ns"])),
    ]
    if stats["verify"]:
        rows.append(("verified hits, mismatches", f"{stats['verify_checks']}, {stats['verify_mismatches']}"))
    width = max(len(label) for label, _ in rows)
    return ["vexa repr reuse:"] + [f"  {label.ljust(width)}  {value}" for label, value in rows]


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
    from vexa.recording import runner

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


def _module_exists(name: str, program_dir: str) -> bool:
    """Whether python -m could find the module's top-level package (finding a
    top-level name imports nothing)."""
    import importlib.util

    saved = sys.path[0] if sys.path else None
    if sys.path:
        sys.path[0] = program_dir
    try:
        return importlib.util.find_spec(name.partition(".")[0]) is not None
    except (ImportError, ValueError):
        return False
    finally:
        if saved is not None:
            sys.path[0] = saved


# A trace with at most this many frame records is looked at for the hint
# below; counting its calls then costs nothing worth mentioning.
FEW_RECORDS = 40
# A run this long that recorded only a few calls spent its time elsewhere.
LONG_RUN_SECONDS = 2.0


def _selection_hint(path: Path, elapsed: float, config: dict) -> str | None:
    """One line when the trace recorded no call, or only a few during a long
    run: the code that ran was left out, and the flag that records it."""
    from vexa.format.reader import ContainerError, stream_trace
    from vexa.reading import calltree

    if config["filters"]["all"]:
        return None
    try:
        with stream_trace(path) as stream:
            if sum(stream.frame_count(token) for token in stream.thread_tokens()) > FEW_RECORDS:
                return None
            # A module's top level is a call too; the functions it calls are what tell.
            calls = sum(1 for token in stream.thread_tokens() for record in calltree.records(stream, token)
                        if calltree.is_frame(record) and record.get("event") == "call"
                        and record.get("co_name") != "<module>")
    except (OSError, ContainerError):
        return None
    advice = ("only your own code is recorded by default, not the standard library or installed packages; "
              "record them with --include PACKAGE (repeatable) or --all")
    if calls == 0:
        return f"no function call was recorded: {advice}"
    if elapsed >= LONG_RUN_SECONDS:
        return f"only {_plural(calls, 'function call')} recorded in {elapsed:.1f} s of running: {advice}"
    return None


def _plural(count: int, noun: str) -> str:
    return f"{count:,} {noun}" if count == 1 else f"{count:,} {noun}s"


def _save(monitor, db_path: Path, timeout: float) -> Path | None:
    """Saves the trace, then checks that its file and its row exist: the last line
    says where the trace is, or why it is not there. Gives the trace's file
    when it was saved and registered."""
    handler = messages.tool_lines() or messages.ToolLines()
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
    stop, handler.keep_stop = handler.stop, False
    if db.registered_here(trace_id):
        if stop is not None:
            handler.write(stop)
        # Saved: what happened to the trace since (a clean running beside) is no failure of saving.
        if path.is_file():
            messages.tell(f"vexa: trace {trace_id} saved; show it with: python -m vexa show {trace_id}")
            return path
        messages.tell(f"vexa: trace {trace_id} was saved, and has since been removed from the store")
        return None
    registered = False
    if not causes:  # a told failure needs no second wait for a locked database
        try:
            registered = db.find_trace(trace_id, db_path, timeout=timeout).trace_id == trace_id
        except (LookupError, db.TraceDatabaseError) as error:
            causes.append(str(error))
    cause = "; ".join(dict.fromkeys(causes))
    if stop is not None:
        if not path.is_file():  # why recording stopped is why the trace is not there: one line says both
            cause = stop
        else:
            handler.write(stop)
    if path.is_file() and registered:
        messages.tell(f"vexa: trace {trace_id} saved; show it with: python -m vexa show {trace_id}")
        return path
    if path.is_file():
        messages.tell(f"vexa: trace {trace_id} was written to {db.display_path(path)} but not registered ({cause}); "
                      "python -m vexa traces lists it, python -m vexa recover registers it")
    else:
        messages.tell(f"vexa: trace {trace_id} was not saved: {cause or 'its file was not written'}")
    return None


def _command_export(args: argparse.Namespace, db_path: Path) -> int:
    from vexa.reading import export
    from vexa.reading.show import ShowOptions

    try:
        name, path = _find(db_path, args.trace)
    except (LookupError, db.TraceDatabaseError) as error:
        print(f"vexa: {error}", file=sys.stderr)
        return 1
    output = args.output
    form = args.format or ("jsonl" if output.removesuffix(".gz").endswith(".jsonl") else "perfetto")
    options = ShowOptions(threads=tuple(args.thread), function=args.function)
    try:
        stream, warnings = export.calltree.open_stream(path)
    except (OSError, ValueError) as error:
        return _unreadable(name, path, error)
    for warning in warnings:
        print(f"vexa: {warning}", file=sys.stderr)
    try:
        with stream, export.private_output(output) as out:
            if form == "jsonl":
                summary = f"{export.write_jsonl(stream, out, options):,} records"
            else:
                result = export.write_perfetto(stream, out, options, args.max_events)
                summary = f"{result.events:,} events"
    except export.OutputError as error:
        print(f"vexa: {error.strerror}", file=sys.stderr)
        return 1
    except (OSError, ValueError) as error:
        print(f"vexa: exporting trace {name} failed, nothing was written: {error}", file=sys.stderr)
        return 1
    if form == "perfetto" and result.cut:
        print(f"vexa: {export.cut_message(result, args.max_events)}", file=sys.stderr)
    if output != "-":
        print(f"vexa: wrote {summary} of trace {name} to {output}", file=sys.stderr)
    return 0


def _write_html(name: str, path: Path, output: str, options) -> int:
    from vexa.reading import export, html_view

    try:
        nodes, warnings = html_view.write_html_file(path, output, options)
    except export.OutputError as error:
        print(f"vexa: {error.strerror}", file=sys.stderr)
        return 1
    except (OSError, ValueError) as error:
        return _unreadable(name, path, error)
    for warning in warnings:
        print(f"vexa: {warning}", file=sys.stderr)
    print(f"vexa: wrote a viewer of trace {name} ({nodes:,} calls and records) to {output}; open it in a browser",
          file=sys.stderr)
    return 0


def _command_html(args: argparse.Namespace, db_path: Path) -> int:
    from vexa.reading.show import ShowOptions

    try:
        name, path = _find(db_path, args.trace)
    except (LookupError, db.TraceDatabaseError) as error:
        print(f"vexa: {error}", file=sys.stderr)
        return 1
    return _write_html(name, path, args.output, ShowOptions(threads=tuple(args.thread), function=args.function))


def _command_diff(args: argparse.Namespace, db_path: Path) -> int:
    from vexa.reading import diff

    found = []
    for ref in (args.trace_a, args.trace_b):
        try:
            found.append(_find(db_path, ref))
        except (LookupError, db.TraceDatabaseError) as error:
            print(f"vexa: {error}", file=sys.stderr)
            return 2
    (name_a, path_a), (name_b, path_b) = found
    shown = diff.DEFAULT_SHOWN if args.show is None else max(args.show, 0)
    try:
        result = diff.diff_traces(path_a, path_b, keep=1 + shown)
    except (OSError, ValueError) as error:
        print(f"vexa: cannot compare {name_a} and {name_b}: {error}", file=sys.stderr)
        return 2
    print("\n".join(diff.render(result, name_a, name_b)))
    return 0 if result.same else 1


def _command_replay(args: argparse.Namespace, db_path: Path) -> int:
    from vexa.cli.replay import ReplayShell
    from vexa.reading.replay import Replay

    try:
        name, path = _find(db_path, args.trace)
    except (LookupError, db.TraceDatabaseError) as error:
        print(f"vexa: {error}", file=sys.stderr)
        return 1
    thread = args.thread
    while True:
        try:
            replay = Replay(path)
        except (OSError, ValueError) as error:
            return _unreadable(name, path, error)
        with replay:
            trace_id = replay.trace_id
            try:
                shell = ReplayShell(replay, thread, colour=_use_colour(args.color),
                                    children=lambda: trace_links.child_traces(trace_id, db_path))
            except LookupError as error:
                print(f"vexa: {error}", file=sys.stderr)
                return 1
            try:
                shell.cmdloop()
            except KeyboardInterrupt:
                print()
                return 0
        if shell.opened is None:
            return 0
        (name, path), thread = shell.opened, None
        path = Path(path)


def _command_dap(args: argparse.Namespace, db_path: Path) -> int:
    from vexa.cli.dap import server

    return server.serve_stdio(db_path) if args.port is None else server.serve_port(args.port, db_path)


def _import_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("paths", nargs="+", metavar="PATH",
                        help="a store directory, its db.sqlite3, its raw/ directory, or trace files (.vexa)")


def _command_import(args: argparse.Namespace, db_path: Path) -> int:
    from vexa.store import importing

    try:
        results = importing.import_traces(args.paths, db_path, timeout=trace_links.busy_timeout())
    except (OSError, db.TraceDatabaseError) as error:
        print(f"vexa: cannot import into {db.display_path(db_path.parent)}: {error}", file=sys.stderr)
        return 1
    for result in results:
        if result.imported:
            print(safe(result.message))
        else:
            print(f"vexa: {safe(result.message)}", file=sys.stderr)
    imported = sum(result.imported for result in results)
    print(f"{imported} trace{'s' if imported != 1 else ''} imported into {db.display_path(db_path.parent)}")
    return 0 if all(result.imported for result in results) else 1


COMMANDS: tuple[Command, ...] = (
    Command("run", "run a program and record its trace", _run_arguments, _command_run),
    Command("traces", "list recorded traces, newest first", _traces_arguments, _command_traces),
    Command("show", "print a trace as a call tree", _show_arguments, _command_show),
    Command("export", "write a trace for Perfetto / chrome://tracing, or as JSON lines", _export_arguments,
            _command_export),
    Command("html", "write a trace as a self-contained HTML viewer (call tree, search, details)", _html_arguments,
            _command_html),
    Command("diff", "find the first call where two traces differ (exit status 1 when they do)", _diff_arguments,
            _command_diff),
    Command("replay", "step through a recorded run, forward and back, with pdb's commands", _replay_arguments,
            _command_replay),
    Command("dap", "serve the Debug Adapter Protocol over recorded runs, for editors (stepping back included)",
            _dap_arguments, _command_dap),
    Command("import", "bring traces from another store or trace files into this one, links kept",
            _import_arguments, _command_import),
    *(Command(name, help_text, add_arguments, lambda args, db_path, handler=handler: handler(args, db_path, trace_links.busy_timeout()))
      for name, help_text, add_arguments, handler in repair.COMMANDS),
)


# The commands that read traces: a progress line on a terminal, and Ctrl-C
# ends them with one line (their output files are written whole or not at
# all). `show` writes to the terminal itself, so it gets no progress line.
_READERS = {"export", "html", "diff", "recover", "show"}
_PROGRESS = _READERS - {"show"}


def main(argv: list[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    db_path = args.db if args.db is not None else vexa_config.default_db_path()
    (command,) = [command for command in COMMANDS if command.name == args.command]
    try:
        vexa_config.check_store(db_path.parent)
    except vexa_config.UntrustedStoreError as error:
        print(f"vexa: {error}", file=sys.stderr)
        return 1
    with messages.routed():
        if command.name == "run":  # the program's standard output stays its own
            return command.run(args, db_path)
        return _with_checked_output(command, args, db_path)


def _with_checked_output(command: Command, args: argparse.Namespace, db_path: Path) -> int:
    """Runs a reading or store command whose failed writes to standard output (a
    full disk) are told as such, never as a trace that cannot be read."""
    import contextlib

    from vexa.reading.export import CheckedOutput, OutputError

    try:
        with contextlib.redirect_stdout(CheckedOutput(sys.stdout, "to standard output")):
            status = _read_or_tidy(command, args, db_path)
            sys.stdout.flush()
        return status
    except OutputError as error:
        print(f"vexa: {error.strerror}", file=sys.stderr)
        return 1


def _read_or_tidy(command: Command, args: argparse.Namespace, db_path: Path) -> int:
    from vexa.cli.progress import Progress

    if command.name not in _READERS:
        return command.run(args, db_path)
    try:
        if command.name in _PROGRESS:
            with Progress(command.name):
                return command.run(args, db_path)
        return command.run(args, db_path)
    except KeyboardInterrupt:
        sys.stdout.flush()
        written = "; nothing was written" if command.name in ("export", "html") else ""
        print(f"vexa: {command.name} interrupted{written}", file=sys.stderr)
        return 130
