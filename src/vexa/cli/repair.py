"""The commands that repair and tidy a store: ``recover`` and ``clean``."""

from __future__ import annotations

import argparse
import sys
from collections.abc import Callable
from pathlib import Path

from vexa.messages import human_size
from vexa.store import db
from vexa.store.inventory import parse_age, recover, remove, scan, select



def _recover_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("trace_ids", nargs="*", metavar="trace_id",
                        help="trace ids or unique prefixes (default: every incomplete and unregistered trace)")


def _command_recover(args: argparse.Namespace, db_path: Path, timeout: float) -> int:
    try:
        results = recover(db_path, args.trace_ids, timeout=timeout)
    except (db.TraceDatabaseError, LookupError) as error:
        print(f"vexa: {error}", file=sys.stderr)
        return 1
    if not results:
        print("Nothing to recover: every trace is complete and registered.")
        return 0
    for result in results:
        if result.ok:
            print(result.message)
        else:
            print(f"vexa: {result.message}", file=sys.stderr)
    return 0 if all(result.ok for result in results) else 1


def _clean_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("trace_ids", nargs="*", metavar="trace_id", help="trace ids or unique prefixes to remove")
    parser.add_argument("--incomplete", action="store_true",
                        help="remove the traces whose recording process ended before saving them")
    parser.add_argument("--older-than", type=parse_age, metavar="AGE",
                        help="remove the traces recorded more than AGE ago (30d, 12h, 90m, 2w)")
    parser.add_argument("--all", dest="everything", action="store_true", help="remove every trace")
    parser.add_argument("-y", "--yes", action="store_true", help="remove without asking")
    parser.add_argument("-n", "--dry-run", action="store_true", help="only list what would be removed")


def _confirmed(count: int, size: int) -> bool:
    if not sys.stdin.isatty():
        return False
    answer = input(f"Remove {count} trace{'s' if count != 1 else ''} ({human_size(size)})? [y/N] ")
    return answer.strip().lower() in ("y", "yes")


def _command_clean(args: argparse.Namespace, db_path: Path, timeout: float) -> int:
    if not (args.trace_ids or args.incomplete or args.older_than is not None or args.everything):
        print("vexa clean: say what to remove: trace ids, --incomplete, --older-than AGE or --all", file=sys.stderr)
        return 2
    found = scan(db_path, timeout=timeout)
    if found.database_error is not None:
        print(f"vexa: {found.database_error}", file=sys.stderr)
        return 1
    try:
        chosen = select(found, trace_ids=args.trace_ids, incomplete=args.incomplete,
                        older_than=args.older_than, everything=args.everything)
    except LookupError as error:
        print(f"vexa: {error}", file=sys.stderr)
        return 1
    try:
        # Rows that name no trace file of their own: readers ignore them, clean drops them (no file is touched).
        foreign = db.foreign_rows(db_path, timeout=timeout)
    except db.TraceDatabaseError as error:
        print(f"vexa: {error}", file=sys.stderr)
        return 1
    if not chosen and not foreign:
        print("Nothing to remove.")
        return 0
    total = sum(trace.size for trace in chosen)
    for trace in chosen:
        print(f"{trace.trace_id}  {trace.state:<12} {human_size(trace.size):>12}")
    rows_text = (f"{len(foreign)} database row{'s' if len(foreign) != 1 else ''} that "
                 f"name{'s' if len(foreign) == 1 else ''} no trace file in raw/")
    if foreign:
        print(rows_text)
    if args.dry_run:
        return 0
    if not args.yes and not _confirmed(len(chosen), total):
        print(f"vexa: nothing removed; run again with --yes to remove {len(chosen)} "
              f"trace{'s' if len(chosen) != 1 else ''}", file=sys.stderr)
        return 1
    removed, problems = remove(chosen, db_path, timeout=timeout)
    try:
        db.remove_rows(foreign, db_path, timeout=timeout)
    except db.TraceDatabaseError as error:
        problems.append(f"{rows_text} kept: {error}")
    for problem in problems:
        print(f"vexa: {problem}", file=sys.stderr)
    print(f"Removed {removed} of {len(chosen)} traces." if problems else
          f"Removed {removed} trace{'s' if removed != 1 else ''} ({human_size(total)})"
          + (f" and {rows_text}." if foreign else "."))
    return 1 if problems else 0


Handler = Callable[[argparse.Namespace, Path, float], int]

# (name, help, arguments, handler) of the commands that repair and tidy a store.
COMMANDS: tuple[tuple[str, str, Callable[[argparse.ArgumentParser], None], Handler], ...] = (
    ("recover", "complete incomplete traces and register unregistered ones", _recover_arguments, _command_recover),
    ("clean", "remove traces (by id, incomplete, older than an age, or all)", _clean_arguments, _command_clean),
)
