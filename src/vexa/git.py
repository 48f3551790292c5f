"""The commit of the working tree a trace is recorded in.

``COMMIT_SHA`` is the hexadecimal commit id that ``HEAD`` of the git work tree
containing the current directory points to, or ``None`` outside a work tree
(or when it cannot be read). It is read from git's files directly, without
running git, once when this module is imported.
"""

from __future__ import annotations

import os
import re
from pathlib import Path

_SHA = re.compile(r"^[0-9a-f]{40}([0-9a-f]{24})?$")


def _git_dir(start: Path) -> Path | None:
    for directory in (start, *start.parents):
        dot_git = directory / ".git"
        if dot_git.is_dir():
            return dot_git
        if dot_git.is_file():
            # A linked work tree or submodule: ".git" holds "gitdir: <path>".
            text = dot_git.read_text(encoding="utf-8", errors="replace").strip()
            if text.startswith("gitdir:"):
                target = Path(text[len("gitdir:"):].strip())
                return target if target.is_absolute() else (directory / target).resolve()
            return None
    return None


def _common_dir(git_dir: Path) -> Path:
    common = git_dir / "commondir"
    if common.is_file():
        target = Path(common.read_text(encoding="utf-8").strip())
        return target if target.is_absolute() else (git_dir / target).resolve()
    return git_dir


def _resolve_ref(git_dir: Path, ref: str, depth: int = 0) -> str | None:
    if depth > 5:
        return None
    for base in (git_dir, _common_dir(git_dir)):
        loose = base / ref
        if loose.is_file():
            value = loose.read_text(encoding="utf-8").strip()
            if value.startswith("ref:"):
                return _resolve_ref(git_dir, value[4:].strip(), depth + 1)
            return value if _SHA.match(value) else None
    packed = _common_dir(git_dir) / "packed-refs"
    if packed.is_file():
        for line in packed.read_text(encoding="utf-8").splitlines():
            if line and line[0] not in "#^":
                sha, _, name = line.partition(" ")
                if name == ref and _SHA.match(sha):
                    return sha
    return None


def read_commit_sha(start: str | os.PathLike[str] | None = None) -> str | None:
    """The commit that HEAD points to in the work tree containing ``start``."""
    try:
        git_dir = _git_dir(Path(start if start is not None else os.getcwd()).resolve())
        if git_dir is None:
            return None
        head = (git_dir / "HEAD").read_text(encoding="utf-8").strip()
        if head.startswith("ref:"):
            return _resolve_ref(git_dir, head[4:].strip())
        return head if _SHA.match(head) else None
    except (OSError, UnicodeDecodeError):
        return None


COMMIT_SHA: str | None = read_commit_sha()
