"""Recorded values as DAP variables, and the handles a client expands them by.

A value is rendered as its short text; a container (dict, list, tuple, set,
frozenset, or one recorded only in part) gets a ``variablesReference`` whose
``variables`` request lists its items. Handles are valid until the replay
moves: ``Handles.clear`` forgets them at every resume, as the protocol allows,
so a long session does not keep every value it ever showed. Numbers are never
given twice, so a handle of an earlier stop is told apart from a current one.
"""

from __future__ import annotations

from collections.abc import Iterator
from typing import Any

from vexa import serialize
from vexa.reading.show import short

_CONTAINERS = (dict, list, tuple, set, frozenset, serialize.TruncatedContainer)


class Handles:
    """Numbers standing for things of the current stop (frames, scopes, values)."""

    def __init__(self) -> None:
        self._items: list[Any] = []
        self._first = 1  # the number of _items[0]

    def add(self, item: Any) -> int:
        self._items.append(item)
        return self._first + len(self._items) - 1

    def get(self, number: Any) -> Any:
        """The item, or None for a number of an earlier stop or none at all."""
        if isinstance(number, int) and not isinstance(number, bool) and 0 <= number - self._first < len(self._items):
            return self._items[number - self._first]
        return None

    def clear(self) -> None:
        self._first += len(self._items)
        self._items.clear()


class Expandable:
    """A container value a client may open; ``path`` is the expression naming it, when there is one."""

    __slots__ = ("path", "value")

    def __init__(self, value: Any, path: str | None) -> None:
        self.value = value
        self.path = path


def variable(name: str, value: Any, handles: Handles, path: str | None = None) -> dict[str, Any]:
    """The DAP variable for a recorded value; ``path`` becomes its ``evaluateName``."""
    found: dict[str, Any] = {"name": name, "value": short(value), "variablesReference": reference(value, handles, path)}
    kind = type_name(value)
    if kind is not None:
        found["type"] = kind
    if path is not None:
        found["evaluateName"] = path
    return found


def reference(value: Any, handles: Handles, path: str | None = None) -> int:
    """A handle for the value's items, 0 for a value without any."""
    if not isinstance(value, _CONTAINERS):
        return 0
    truncated = isinstance(value, serialize.TruncatedContainer)
    if (value.kept if truncated else value) or truncated and value.missing > 0:
        return handles.add(Expandable(value, path))
    return 0


def type_name(value: Any) -> str | None:
    """The recorded value's type, when the value tells it (a recorded repr does not)."""
    if isinstance(value, serialize.TruncatedContainer):
        return type(value.kept).__name__
    if type(value).__module__ == serialize.__name__:
        return None
    return type(value).__name__


def items(container: Expandable, handles: Handles) -> Iterator[dict[str, Any]]:
    """The variables of an opened container, in its order (a set's by text)."""
    value = container.value
    for name, item, suffix in _items_of(value):
        path = container.path + suffix if container.path is not None and suffix is not None else None
        yield variable(name, item, handles, path)
    if isinstance(value, serialize.TruncatedContainer) and value.missing > 0:
        yield {"name": "...", "value": f"{value.missing} more not recorded", "variablesReference": 0}


def _items_of(value: Any) -> list[tuple[str, Any, str | None]]:
    if isinstance(value, serialize.TruncatedContainer):
        value = value.kept
    if isinstance(value, dict):
        # A key that is a plain literal can be named again in an expression.
        return [(short(key), item, f"[{key!r}]" if type(key) in (str, int) else None) for key, item in value.items()]
    if isinstance(value, (list, tuple)):
        return [(str(i), item, f"[{i}]") for i, item in enumerate(value)]
    if isinstance(value, (set, frozenset)):
        return [(str(i), item, None) for i, item in enumerate(sorted(value, key=short))]
    return []
