"""What ``--include`` and ``--exclude`` name, as the file-name patterns the tracers match.

A user names code the way they think of it: an installed distribution
("black"), an importable package or module ("email.mime"), or a file or
directory. The tracers know only substrings of code file names, so each name
becomes the paths its code is loaded from. Looking a name up imports nothing:
the program must find ``sys.modules`` as it would without Vexa.
"""

from __future__ import annotations

import importlib.machinery
import importlib.metadata
import logging
import os
import sys
from collections.abc import Iterable, Sequence
from typing import Any

from vexa import config as vexa_config


def patterns_for(name: str, search_path: Sequence[str] | None = None) -> list[str]:
    """The file-name patterns of the code ``name`` stands for; empty when it names nothing.

    A directory's pattern ends with a slash, so "src/app" does not also
    take in "src/application". A distribution stands for every top-level
    package and module it installs (black's wheel also installs blib2to3).
    """
    if os.sep in name or os.path.exists(name):
        return _path_patterns(name) if os.path.exists(name) else []
    found = _distribution_patterns(name)
    return found if found else _module_patterns(name, search_path)


def resolve(names: Iterable[str], search_path: Sequence[str] | None = None) -> tuple[list[str], list[str]]:
    """The patterns of every name, and the names that stand for nothing."""
    patterns: list[str] = []
    unknown: list[str] = []
    for name in names:
        found = patterns_for(name, search_path)
        if not found:
            unknown.append(name)
        patterns += [pattern for pattern in found if pattern not in patterns]
    return patterns, unknown


def _path_patterns(path: str) -> list[str]:
    # Code file names are the paths modules were found at: the absolute
    # path as given, and the resolved one when a link lies on the way.
    found = []
    for form in (os.path.abspath(path), os.path.realpath(path)):
        pattern = form + os.sep if os.path.isdir(form) else form
        if pattern not in found:
            found.append(pattern)
    return found


def _distribution_patterns(name: str) -> list[str]:
    try:
        distribution = importlib.metadata.distribution(name)
    except (importlib.metadata.PackageNotFoundError, ValueError):
        return []
    tops: list[str] = []
    for file in distribution.files or ():
        parts = file.parts
        if not parts or parts[0] in ("..", "") or parts[0].endswith((".dist-info", ".egg-info", ".data")):
            continue
        if parts[0] == "__pycache__" or not file.name.endswith(".py"):
            continue
        if parts[0] not in tops:
            tops.append(parts[0])
    patterns = []
    for top in tops:
        location = str(distribution.locate_file(top))
        if os.path.exists(location):
            patterns += [pattern for pattern in _path_patterns(location) if pattern not in patterns]
    return patterns


def _module_patterns(name: str, search_path: Sequence[str] | None) -> list[str]:
    # PathFinder looks on the path without importing, parents included.
    path: Sequence[str] | None = list(search_path) if search_path is not None else list(sys.path)
    spec = None
    for part in name.split("."):
        if not part.isidentifier() or path is None:
            return []
        try:
            spec = importlib.machinery.PathFinder.find_spec(part, path)
        except (ImportError, ValueError):
            return []
        if spec is None:
            return []
        path = list(spec.submodule_search_locations) if spec.submodule_search_locations is not None else None
    if spec is None:
        return []
    if spec.submodule_search_locations is not None:
        locations = list(spec.submodule_search_locations)
    elif spec.origin and os.path.exists(spec.origin):
        locations = [spec.origin]
    else:
        return []
    patterns: list[str] = []
    for location in locations:
        patterns += [pattern for pattern in _path_patterns(location) if pattern not in patterns]
    return patterns


def apply(config: dict[str, Any], include: Sequence[str] = (), exclude: Sequence[str] = (),
          everything: bool = False, search_path: Sequence[str] | None = None) -> list[str]:
    """Gives the tracers the paths of the code named by the configuration's
    "include" and "exclude" and by ``include`` and ``exclude`` (the command
    line's), and ``everything`` as "all".

    The included paths go to "include_paths", which the tracers record unless
    an ignore pattern matches, so that ``--include black --exclude
    black.linegen`` records black but its linegen module; the excluded paths
    join "ignore_frames". Gives the names that stand for no code, each once."""
    filters = config["filters"]
    included, unknown = resolve([*filters["include"], *include], search_path)
    excluded, unknown_excluded = resolve([*filters["exclude"], *exclude], search_path)
    filters["include_paths"] = included
    filters["ignore_frames"] = filters["ignore_frames"] + [p for p in excluded if p not in filters["ignore_frames"]]
    filters["all"] = bool(filters["all"] or everything)
    return list(dict.fromkeys(unknown + unknown_excluded))


def unknown_message(names: Sequence[str]) -> str:
    listed = ", ".join(repr(name) for name in names)
    return (f"{listed} {'is' if len(names) == 1 else 'are'} neither a file, a directory nor an installed package "
            "or module")


def load_config() -> dict[str, Any]:
    """The configuration of the working directory with its "include" and
    "exclude" names resolved; a name that stands for nothing is warned about
    on the "vexa" logger. Raises ConfigError as ``vexa.config.load_config``."""
    config = vexa_config.load_config()
    unknown = apply(config)
    if unknown:
        logging.getLogger("vexa").warning(
            "%s", f"{vexa_config.vexa_dir() / vexa_config.CONFIG_FILE_NAME}: [filters] {unknown_message(unknown)}; "
            "left out")
    return config
