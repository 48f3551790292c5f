"""Vexa's configuration: defaults merged with ``.vexa/config.toml``.

The result is the plain dict the native tracer is built from. Keys at the top
level of the file override the defaults; the ``[filters]`` and
``[trace_points]`` tables are merged key by key.
"""

from __future__ import annotations

import copy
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
    # Buffered MiB per thread before a finished sub-tree of calls is saved as
    # a trace of its own; false to disable.
    "flush_subtree_mb": 500,
    "filters": {
        # Substrings of file names to record even though they are library code.
        "include_frames": [],
        # Substrings of file names never to record.
        "ignore_frames": [],
    },
    "trace_points": {
        # Names of functions whose return saves the calls they made as a trace.
        "on_return": [],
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
# Buffered MiB per thread before a finished sub-tree of calls is saved as a
# trace of its own; false to disable.
flush_subtree_mb = 500

[filters]
# Substrings of file names to record even though they are library code.
include_frames = []
# Substrings of file names never to record.
ignore_frames = []

[trace_points]
# Names of functions whose return saves the calls they made as a trace.
on_return = []
"""


class ConfigError(ValueError):
    """The configuration file cannot be read or holds a value of the wrong kind."""


def vexa_dir(base: str | Path | None = None) -> Path:
    return Path(base if base is not None else Path.cwd()) / VEXA_DIR_NAME


def default_db_path(base: str | Path | None = None) -> Path:
    return vexa_dir(base) / DB_FILE_NAME


def _check_types(config: dict[str, Any], path: Path) -> None:
    for key in ("omit_return_locals", "line_events", "lightweight_repr"):
        if not isinstance(config[key], bool):
            raise ConfigError(f"{path}: {key} must be true or false, not {config[key]!r}")
    timeout = config["sqlite_busy_timeout"]
    if isinstance(timeout, bool) or not isinstance(timeout, int) or timeout < 0:
        raise ConfigError(f"{path}: sqlite_busy_timeout must be a non-negative integer, not {timeout!r}")
    items = config["max_value_items"]
    if items is not False and (isinstance(items, bool) or not isinstance(items, int) or items < 0):
        raise ConfigError(f"{path}: max_value_items must be a non-negative integer or false, not {items!r}")
    for key in ("max_value_mb", "flush_subtree_mb"):
        value = config[key]
        if value is True or not (value is False or (isinstance(value, (int, float)) and value >= 0)):
            raise ConfigError(f"{path}: {key} must be a non-negative number or false, not {value!r}")
    for table, key in (("filters", "include_frames"), ("filters", "ignore_frames"), ("trace_points", "on_return")):
        items = config[table].get(key)
        if not isinstance(items, list) or not all(isinstance(item, str) for item in items):
            raise ConfigError(f"{path}: {table}.{key} must be a list of strings")


def merge_config(overrides: dict[str, Any], source: Path | str = "<config>") -> dict[str, Any]:
    """The defaults with ``overrides`` applied (tables merged key by key)."""
    config = copy.deepcopy(DEFAULT_CONFIG)
    for key, value in overrides.items():
        if isinstance(config.get(key), dict):
            if not isinstance(value, dict):
                raise ConfigError(f"{source}: [{key}] must be a table")
            config[key].update(value)
        else:
            config[key] = value
    _check_types(config, Path(source))
    return config


def load_config(base: str | Path | None = None) -> dict[str, Any]:
    """The configuration for the project at ``base`` (the working directory by default)."""
    path = vexa_dir(base) / CONFIG_FILE_NAME
    try:
        with path.open("rb") as file:
            overrides = tomllib.load(file)
    except FileNotFoundError:
        overrides = {}
    except tomllib.TOMLDecodeError as error:
        raise ConfigError(f"{path}: {error}") from None
    return merge_config(overrides, path)


def write_default_config(base: str | Path | None = None) -> Path:
    """Creates ``.vexa/config.toml`` with the documented defaults unless it exists."""
    path = vexa_dir(base) / CONFIG_FILE_NAME
    if not path.exists():
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(CONFIG_TEMPLATE, encoding="utf-8")
    return path
