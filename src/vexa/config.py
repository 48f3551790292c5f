"""Vexa's configuration: defaults merged with ``.vexa/config.toml``.

The result is the plain dict the native tracer is built from. Keys at the top
level of the file override the defaults; the ``[filters]`` and
``[trace_points]`` tables are merged key by key.
"""

from __future__ import annotations

import copy
import logging
import math
import os
import tomllib
from pathlib import Path
from typing import Any

VEXA_DIR_NAME = ".vexa"
CONFIG_FILE_NAME = "config.toml"
DB_FILE_NAME = "db.sqlite3"

DEFAULT_CONFIG: dict[str, Any] = {
    # Return events carry no local variables.
    "omit_return_locals": False,
    # Record every assignment to a variable (slower).
    "line_events": False,
    # Show values of types without a native encoding by a short repr.
    "lightweight_repr": False,
    # Seconds to wait for the trace database when another process holds it.
    "sqlite_busy_timeout": 60,
    # Largest encoded size of one value, in MiB; false for no limit.
    "max_value_mb": 64,
    # Items (elements, dict entries) recorded of one value; a container cut
    # short records its true length. false records every item.
    "max_value_items": 32,
    # MiB of records per thread before a finished sub-tree of calls is saved
    # as a trace of its own; false (the default) never splits a trace.
    "flush_subtree_mb": False,
    # MiB a run's trace may grow to before recording stops (the trace so far
    # is kept, marked as cut); false for no limit.
    "max_trace_mb": 1024,
    # Recording stops when the disk holding the traces has fewer MiB free.
    "min_free_disk_mb": 512,
    "filters": {
        # Installed distributions, packages, modules, files or directories to
        # record although they are library code (vexa run --include).
        "include": [],
        # The same, never to record (vexa run --exclude).
        "exclude": [],
        # Record every frame but Vexa's own: the standard library and every
        # installed package too (vexa run --all). "exclude" still applies.
        "all": False,
        # Substrings of file names to record even though they are library code.
        "include_frames": [],
        # Substrings of file names never to record.
        "ignore_frames": [],
    },
    "trace_points": {
        # Names of functions whose return saves the calls they made as a trace.
        "on_return": [],
    },
    "repr": {
        # Types ("module.qualname") whose values are always shown by their
        # full __repr__, however slow or long; "*" for every type.
        "full": [],
    },
}

# What `vexa run` writes when a directory has no configuration yet.
CONFIG_TEMPLATE = """\
# Vexa configuration. Every key is optional; the values shown are the defaults.

# Return events carry no local variables.
omit_return_locals = false
# Record every assignment to a variable (slower).
line_events = false
# Show values of types without a native encoding by a short repr.
lightweight_repr = false
# Seconds to wait for the trace database when another process holds it.
sqlite_busy_timeout = 60
# Largest encoded size of one value, in MiB. Larger values are replaced by a
# note saying so; set to false for no limit.
max_value_mb = 64
# Items recorded of one value: list, tuple and set elements and dict entries,
# at every level together. A container cut short keeps its first items and
# records its true length. Set to false to record every item (slower on big
# values).
max_value_items = 32
# MiB of records per thread before a finished sub-tree of calls is saved as a
# trace of its own (a segment). false never splits a trace: records stream to
# disk as they are made, so splitting saves no memory and costs time and disk.
flush_subtree_mb = false
# MiB a run's trace may grow to (vexa run). Past it, recording stops, the
# program goes on untraced, and the trace so far is saved marked as cut. A
# trace of 1 GiB already takes minutes to export or open in a browser; a run
# that records more has usually met a value or a loop it did not mean to
# record. false for no limit.
max_trace_mb = 1024
# Recording stops the same way when the disk holding the traces has fewer MiB
# free, so that a trace never fills the disk the program needs. false for none.
min_free_disk_mb = 512

[filters]
# Library code to record although only your own code is recorded by default:
# installed distributions ("black"), packages or modules ("email.mime"), files
# or directories. The same as: vexa run --include NAME
include = []
# The same kinds of names, never to record (vexa run --exclude NAME).
exclude = []
# Record every frame but Vexa's own: the standard library and every installed
# package too (vexa run --all). Slower, and traces grow large.
all = false
# Substrings of file names to record even though they are library code.
include_frames = []
# Substrings of file names never to record.
ignore_frames = []

[trace_points]
# Names of functions whose return saves the calls they made as a trace.
on_return = []

[repr]
# A type whose __repr__ takes more than 20 microseconds or writes more than
# 4 KiB per value on average (a tree node that prints its whole subtree) is
# shown in the short form "<Node object 1401...>" for the rest of the run, and
# Vexa names it at the end. Types listed here ("module.qualname") always get
# their full repr, however costly; "*" turns the guard off for every type.
full = []
"""


class ConfigError(ValueError):
    """The configuration file cannot be read or holds a value of the wrong kind."""


class UntrustedStoreError(ConfigError):
    """The store is not the user's own, or others may write to it: its settings
    and files could be anyone's, so nothing in it is read or written."""


def check_store(directory: str | os.PathLike[str]) -> None:
    """Raises UntrustedStoreError unless the store ``directory`` (followed if a
    link: what counts is the directory used) belongs to this user and no one
    else may write to it. An absent directory is fine: it is created private."""
    try:
        info = os.stat(directory)
    except (FileNotFoundError, NotADirectoryError):
        return
    except OSError as error:
        raise UntrustedStoreError(f"cannot use the store {directory}: {error.strerror or error}") from None
    if info.st_uid != os.geteuid():
        raise UntrustedStoreError(
            f"refusing the store {directory}: it belongs to user id {info.st_uid}, not to you ({os.geteuid()}); "
            "its settings and traces could be anyone's"
        )
    if info.st_mode & 0o022:
        raise UntrustedStoreError(
            f"refusing the store {directory}: other users may write to it (mode {info.st_mode & 0o777:03o}); "
            f"make it private with: chmod go-w {directory}"
        )


def vexa_dir(base: str | Path | None = None) -> Path:
    return Path(base if base is not None else Path.cwd()) / VEXA_DIR_NAME


def default_db_path(base: str | Path | None = None) -> Path:
    return vexa_dir(base) / DB_FILE_NAME


# sqlite waits at most 2**31 - 1 milliseconds for a lock.
MAX_BUSY_TIMEOUT = 2_147_483


def _megabytes_ok(value: Any) -> bool:
    # As the tracer resolves it: a finite, non-negative number of MiB whose
    # byte count stays below 2**63.
    if value is False:
        return True
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return False
    try:
        size = float(value) * 1024 * 1024
    except OverflowError:
        return False
    return math.isfinite(size) and 0 <= size < 2.0**63


def _check_types(config: dict[str, Any], path: Path) -> None:
    for key in ("omit_return_locals", "line_events", "lightweight_repr"):
        if not isinstance(config[key], bool):
            raise ConfigError(f"{path}: {key} must be true or false, not {config[key]!r}")
    timeout = config["sqlite_busy_timeout"]
    if isinstance(timeout, bool) or not isinstance(timeout, int) or not 0 <= timeout <= MAX_BUSY_TIMEOUT:
        raise ConfigError(
            f"{path}: sqlite_busy_timeout must be a whole number of seconds from 0 to {MAX_BUSY_TIMEOUT}, "
            f"not {_shown(timeout)}"
        )
    items = config["max_value_items"]
    if items is not False and (isinstance(items, bool) or not isinstance(items, int) or items < 0):
        raise ConfigError(f"{path}: max_value_items must be a non-negative integer or false, not {items!r}")
    for key in ("max_value_mb", "flush_subtree_mb", "max_trace_mb", "min_free_disk_mb"):
        value = config[key]
        if not _megabytes_ok(value):
            raise ConfigError(f"{path}: {key} must be a non-negative number or false, not {_shown(value)}")
    if not isinstance(config["filters"]["all"], bool):
        raise ConfigError(f"{path}: filters.all must be true or false, not {_shown(config['filters']['all'])}")
    for table, key in (("filters", "include"), ("filters", "exclude"), ("filters", "include_frames"),
                       ("filters", "ignore_frames"), ("trace_points", "on_return"), ("repr", "full")):
        items = config[table].get(key)
        if not isinstance(items, list) or not all(isinstance(item, str) for item in items):
            raise ConfigError(f"{path}: {table}.{key} must be a list of strings")


def _shown(value: Any) -> str:
    text = repr(value) if not isinstance(value, int) or value.bit_length() < 200 else f"an integer of {value.bit_length()} bits"
    return text if len(text) <= 60 else text[:57] + "..."


def merge_config(overrides: dict[str, Any], source: Path | str = "<config>") -> dict[str, Any]:
    """The defaults with ``overrides`` applied (tables merged key by key).

    A key Vexa does not know gets a warning on the "vexa" logger naming the
    key and the file, so a misspelt setting is told, not silently ignored. A
    plain value under such a key is still stored with each trace's settings;
    anything else there (a table, an array) is dropped.
    """
    config = copy.deepcopy(DEFAULT_CONFIG)
    for key, value in overrides.items():
        if key not in config:
            if isinstance(value, (str, bool, int, float)):
                _warn(f"{source}: unknown key {key!r} is not a Vexa setting (kept with the traces' settings)")
                config[key] = value
            else:
                _warn(f"{source}: unknown key {key!r} is ignored")
        elif isinstance(config[key], dict):
            if not isinstance(value, dict):
                raise ConfigError(f"{source}: [{key}] must be a table")
            for item, item_value in value.items():
                if item in config[key]:
                    config[key][item] = item_value
                else:
                    _warn(f"{source}: unknown key {key + '.' + item!r} is ignored")
        else:
            config[key] = value
    _check_types(config, Path(source))
    return config


def _warn(text: str) -> None:
    logging.getLogger("vexa").warning("%s", text)


def load_config(base: str | Path | None = None) -> dict[str, Any]:
    """The configuration for the project at ``base`` (the working directory by default)."""
    check_store(vexa_dir(base))
    path = vexa_dir(base) / CONFIG_FILE_NAME
    try:
        with path.open("rb") as file:
            overrides = tomllib.load(file)
    except FileNotFoundError:
        if path.is_symlink():
            _warn(f"{path} is a symbolic link to a missing file; using the defaults")
        overrides = {}
    except tomllib.TOMLDecodeError as error:
        raise ConfigError(f"{path}: {error}") from None
    except OSError as error:
        raise ConfigError(f"{path}: {error.strerror or error}") from None
    return merge_config(overrides, path)


def write_default_config(base: str | Path | None = None) -> Path:
    """Creates ``.vexa/config.toml`` with the documented defaults unless something is there.

    Anything at that path, even a symbolic link to a missing file, is left
    alone, so the file is never written through a link to somewhere else.
    """
    path = vexa_dir(base) / CONFIG_FILE_NAME
    path.parent.mkdir(mode=0o700, parents=True, exist_ok=True)
    try:
        descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    except FileExistsError:
        return path
    with os.fdopen(descriptor, "w", encoding="utf-8") as file:
        file.write(CONFIG_TEMPLATE)
    return path
