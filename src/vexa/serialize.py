"""Serialization of traced values.

Vexa records values (arguments, return values, exceptions, locals) as
MessagePack. The native encoder of ``vexa._vexa`` does the work while tracing;
this module supplies what it reads from here (the classes of the typed leaves,
the queryset lookup, the database guard's exception and its query-free repr),
a pure-Python reference serializer ``dump_msgpack`` that writes the same bytes,
and ``decode_value`` / ``ext_hook`` to read the encoded values back.

The native encoder sets the flag ``IN_VEXA_PROFILER`` while it runs code of
the program's own (reprs, ``isoformat``, ...), so that helpers here can tell
such calls from the program's.

Encoding of values
------------------
None, bools, ints that fit 64 bits, floats, str, bytes, bytearrays, dicts and
lists use their plain MessagePack forms (always the shortest one). Everything
else is an EXT value:

====  =====================================================================
code  payload
====  =====================================================================
0     UTF-8 repr text, a cycle marker ("[...]", "{...}", "(...)",
      "set(...)", "frozenset(...)") or an unevaluated queryset note
1-3   ``isoformat()`` of a datetime, date or time
4     an int subclass or an int outside 64 bits, as signed big-endian bytes
5     ``str()`` of a Decimal
6-8   a tuple, set or frozenset: one MessagePack array of the items
9     reference to a value stored once per trace (32-bit id)
10    a str with lone surrogates, encoded with "surrogatepass"
11    back-reference to a container repeated within one big value
12    truncation marker (the value exceeded ``max_value_mb``)
13    a value that could not be recorded: "type could not be recorded: error"
14    a container cut short by ``max_value_items``: its true length (an
      unsigned int), then the container of the items kept (map, array or
      EXT 6-8 as above), which are its first items, exact
127   "module.qualname" of a value whose repr raised
====  =====================================================================
"""

from __future__ import annotations

import importlib.util
import struct
import sys
import types
from collections.abc import Mapping
from datetime import date, datetime, time
from decimal import Decimal
from typing import Any

import msgpack

IN_VEXA_PROFILER = False

# The Django QuerySet class once Django has been imported (never imported from
# here). ``_QuerySet_checked`` says ``_QuerySet`` is final.
_QuerySet: type | None = None
_QuerySet_checked = False


class DatabaseAccessBlocked(Exception):
    """Raised by Vexa's database guard when computing a repr would query the database."""


def _get_queryset_class() -> type | None:
    """Django's QuerySet class if Django's query module is loaded, else None."""
    global _QuerySet, _QuerySet_checked
    module = sys.modules.get("django.db.models.query")
    if module is None:
        return None
    queryset = getattr(module, "QuerySet", None)
    _QuerySet = queryset if isinstance(queryset, type) else None
    _QuerySet_checked = True
    return _QuerySet


def _django_installed() -> bool:
    try:
        return importlib.util.find_spec("django") is not None
    except (ImportError, ValueError):
        return False


if not _django_installed():
    # No Django to load later: the answer is final, and the native encoder can
    # skip the queryset check for every other class.
    _QuerySet_checked = True


def _query_free_repr(value: Any) -> str:
    """A repr that reads only the instance's own fields, for objects whose repr needs the database."""
    cls = type(value)
    name = f"{cls.__module__}.{cls.__qualname__}"
    try:
        fields = object.__getattribute__(value, "__dict__")
    except Exception:
        fields = {}
    # A class's __dict__ is a mappingproxy: the model's own _meta, never an inherited one.
    meta = cls.__dict__.get("_meta") if isinstance(cls.__dict__, Mapping) else None
    pk_name = getattr(getattr(meta, "pk", None), "attname", None)
    if isinstance(pk_name, str) and isinstance(fields, dict) and pk_name in fields:
        return f"<{name}: pk={fields[pk_name]!r}>"
    return f"<{name} object at {id(value):#x} (repr needs the database)>"


def _module_repr(module_dict: dict) -> str:
    """repr() of the module whose dict this is, read from the dict alone.

    The interpreter's own module repr asks the module for ``__spec__``,
    ``__loader__`` and ``__file__``, which runs a module subclass's
    ``__getattribute__`` or the module's ``__getattr__`` for a missing name.
    """
    from importlib._bootstrap import _module_repr

    plain = types.SimpleNamespace()
    plain.__dict__.update(module_dict)
    return _module_repr(plain)


# --- decoding -------------------------------------------------------------


class ReprText(str):
    """EXT 0: the repr of a value (or a cycle marker)."""


class FailedRepr(str):
    """EXT 127: "module.qualname" of a value whose repr raised."""


class TruncatedValue(str):
    """EXT 12: the truncation marker of a value that exceeded max_value_mb."""


class UnrecordedValue(str):
    """EXT 13: a value that could not be recorded; the text names its type and the error."""


class TruncatedContainer:
    """EXT 14: a container of which only the first items were recorded.

    ``kept`` is the container of those items (dict, list, tuple, set or
    frozenset, decoded as usual) and ``length`` the container's true length.
    """

    __slots__ = ("kept", "length")

    def __init__(self, kept: Any, length: int) -> None:
        self.kept = kept
        self.length = length

    @property
    def missing(self) -> int:
        """How many items were not recorded."""
        return self.length - len(self.kept)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, TruncatedContainer):
            return NotImplemented
        return self.length == other.length and type(self.kept) is type(other.kept) and self.kept == other.kept

    def __hash__(self) -> int:
        return hash((self.length, self.kept))

    def __repr__(self) -> str:
        return f"TruncatedContainer({self.kept!r}, length={self.length})"


class InternedValue(int):
    """EXT 9: the id of a value stored once per trace."""


class SharedReference(int):
    """EXT 11 met outside ``decode_value``: the back-reference distance."""


_TEXT_DECODERS = {1: datetime.fromisoformat, 2: date.fromisoformat, 3: time.fromisoformat, 5: Decimal}


def _unpack_payload(data: bytes) -> Any:
    return msgpack.unpackb(data, ext_hook=ext_hook, strict_map_key=False, raw=False)


def _truncated_container(data: bytes) -> Any:
    unpacker = msgpack.Unpacker(ext_hook=ext_hook, strict_map_key=False, raw=False)
    unpacker.feed(data)
    try:
        length = unpacker.unpack()
        kept = unpacker.unpack()
    except msgpack.OutOfData:
        return msgpack.ExtType(14, data)
    if type(length) is not int or not isinstance(kept, (dict, list, tuple, set, frozenset)):
        return msgpack.ExtType(14, data)
    return TruncatedContainer(kept, length)


def ext_hook(code: int, data: bytes) -> Any:
    """``msgpack`` ext hook for values written by Vexa's encoders.

    Gives datetimes, dates, times, ints, Decimals, tuples, sets and frozensets
    back as such (a text that does not parse stays a ``ReprText``), reprs as
    ``ReprText``, failed reprs as ``FailedRepr``, truncation markers as
    ``TruncatedValue``, values that could not be recorded as ``UnrecordedValue``,
    containers cut short as ``TruncatedContainer``.
    Back-references (EXT 11) need the container order and
    are resolved only by ``decode_value``; here they are ``SharedReference``.
    """
    if code == 0:
        return ReprText(data.decode("utf-8"))
    if code in _TEXT_DECODERS:
        text = data.decode("utf-8")
        try:
            return _TEXT_DECODERS[code](text)
        except (ValueError, ArithmeticError):
            return ReprText(text)
    if code == 4:
        return int.from_bytes(data, "big", signed=True)
    if code == 6:
        return tuple(_unpack_payload(data))
    if code in (7, 8):
        items = _unpack_payload(data)
        try:
            return set(items) if code == 7 else frozenset(items)
        except TypeError:  # items that decode to unhashable values
            return items
    if code == 9:
        return InternedValue(int.from_bytes(data, "big"))
    if code == 10:
        return data.decode("utf-8", "surrogatepass")
    if code == 11:
        return SharedReference(int.from_bytes(data, "big"))
    if code == 12:
        return TruncatedValue(data.decode("utf-8"))
    if code == 13:
        return UnrecordedValue(data.decode("utf-8", "replace"))
    if code == 14:
        return _truncated_container(data)
    if code == 127:
        return FailedRepr(data.decode("utf-8"))
    return msgpack.ExtType(code, data)


# How a back-reference (EXT 11, four bytes of distance) starts in the encoding.
_BACK_REFERENCE = b"\xd6\x0b"


def decode_value(data: bytes, values: Mapping[int, Any] | None = None) -> Any:
    """Decodes one encoded value (or frame record), resolving container back-references.

    A back-reference with distance d names the map or array completed d + 1
    containers (outside EXT payloads) before it; it decodes to that very
    object, so repeated containers come back shared. With ``values`` (a
    trace's published values by id), references to published values are
    replaced by the values; unknown ids stay ``InternedValue``.
    """
    if _BACK_REFERENCE in data:
        return _decode_tracking(data, values)

    # Without back-references nothing needs the order in which containers
    # complete: the unpacker builds them itself, which is the same result.
    def hook(code: int, payload: bytes) -> Any:
        if code == 9 and values is not None and len(payload) == 4:
            value_id = int.from_bytes(payload, "big")
            return values[value_id] if value_id in values else InternedValue(value_id)
        return ext_hook(code, payload)

    return msgpack.unpackb(data, ext_hook=hook, strict_map_key=False, raw=False)


def _decode_tracking(data: bytes, values: Mapping[int, Any] | None) -> Any:
    """``decode_value`` for data that may hold back-references: every completed
    container is kept so that a reference can name it."""
    completed: list[Any] = []

    def list_hook(items: list) -> list:
        completed.append(items)
        return items

    def pairs_hook(pairs: list) -> dict:
        mapping = dict(pairs)
        completed.append(mapping)
        return mapping

    def hook(code: int, payload: bytes) -> Any:
        if code == 11 and len(payload) == 4:
            distance = int.from_bytes(payload, "big")
            if distance < len(completed):
                return completed[len(completed) - distance - 1]
            return SharedReference(distance)
        if code == 9 and values is not None and len(payload) == 4:
            value_id = int.from_bytes(payload, "big")
            return values[value_id] if value_id in values else InternedValue(value_id)
        return ext_hook(code, payload)

    return msgpack.unpackb(
        data, ext_hook=hook, list_hook=list_hook, object_pairs_hook=pairs_hook, strict_map_key=False, raw=False
    )


class Repeated:
    """A container met again within one value, in place of a second copy.

    ``decode_tree`` gives this for a back-reference (EXT 11) and for a
    published container referred to a second time, so that a value that names
    one container many times (a list of two halves that are one list, thirty
    levels deep) decodes to a tree as large as its bytes, never to the
    millions of paths through the shared container. ``kind`` is the type name
    of the container and ``size`` its number of items.
    """

    __slots__ = ("kind", "size")

    def __init__(self, kind: str, size: int) -> None:
        self.kind = kind
        self.size = size

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Repeated):
            return NotImplemented
        return (self.kind, self.size) == (other.kind, other.size)

    def __hash__(self) -> int:
        return hash((self.kind, self.size))

    def __repr__(self) -> str:
        return f"<repeated {self.kind} of {self.size} item{'s' if self.size != 1 else ''}>"


_CONTAINERS = (list, dict, tuple, set, frozenset, TruncatedContainer)


def _repeated(container: Any) -> Repeated:
    kept = container.kept if isinstance(container, TruncatedContainer) else container
    size = container.length if isinstance(container, TruncatedContainer) else len(container)
    return Repeated(type(kept).__name__, size)


def decode_tree(data: bytes, values: Mapping[int, Any] | None = None) -> Any:
    """Decodes one encoded value (or frame record) as ``decode_value`` does, but
    as a tree: a back-reference, and a published container named again within
    the value, decode to a ``Repeated`` marker. Every reader decodes records
    this way, so the work and memory a value costs stay bounded by its bytes
    whatever the file says."""
    used: set[int] = set()

    def published(value_id: int) -> Any:
        if values is None or value_id not in values:
            return InternedValue(value_id)
        value = values[value_id]
        if isinstance(value, _CONTAINERS):
            if value_id in used:
                return _repeated(value)
            used.add(value_id)
        return value

    if _BACK_REFERENCE not in data:
        def hook(code: int, payload: bytes) -> Any:
            if code == 9 and len(payload) == 4:
                return published(int.from_bytes(payload, "big"))
            return ext_hook(code, payload)

        return msgpack.unpackb(data, ext_hook=hook, strict_map_key=False, raw=False)

    completed: list[Any] = []

    def list_hook(items: list) -> list:
        completed.append(items)
        return items

    def pairs_hook(pairs: list) -> dict:
        mapping = dict(pairs)
        completed.append(mapping)
        return mapping

    def tracking_hook(code: int, payload: bytes) -> Any:
        if code == 11 and len(payload) == 4:
            distance = int.from_bytes(payload, "big")
            if distance < len(completed):
                return _repeated(completed[len(completed) - distance - 1])
            return SharedReference(distance)
        if code == 9 and len(payload) == 4:
            return published(int.from_bytes(payload, "big"))
        return ext_hook(code, payload)

    return msgpack.unpackb(
        data, ext_hook=tracking_hook, list_hook=list_hook, object_pairs_hook=pairs_hook, strict_map_key=False,
        raw=False,
    )


# --- the reference serializer ----------------------------------------------

_version = tuple(int(part) for part in msgpack.version[:2])
_MAX_DEPTH = 1024 if (_version[0] > 1 or (_version[0] == 1 and _version[1] > 1)) else 511
_TRACKING_THRESHOLD = 1023
_MAX_RECORDED = 0x40000
_RELEASED_MEMORYVIEW = "operation forbidden on released memoryview object"


def _global(name: str) -> Any:
    try:
        return globals()[name]
    except KeyError:
        raise NameError(f"name '{name}' is not defined", name=name) from None


def _int_bytes(value: int) -> bytes:
    if value >= 0:
        if value < 0x80:
            return bytes((value,))
        for marker, size in ((0xCC, 1), (0xCD, 2), (0xCE, 4)):
            if value < 1 << (8 * size):
                return bytes((marker,)) + value.to_bytes(size, "big")
        return b"\xcf" + value.to_bytes(8, "big")
    if value >= -32:
        return struct.pack(">b", value)
    for marker, size in ((0xD0, 1), (0xD1, 2), (0xD2, 4)):
        if value >= -(1 << (8 * size - 1)):
            return bytes((marker,)) + value.to_bytes(size, "big", signed=True)
    return b"\xd3" + value.to_bytes(8, "big", signed=True)


def _sized_header(size: int, small: tuple[int, int] | None, markers: tuple[int, int, int]) -> bytes:
    if size > 0xFFFFFFFF:
        raise ValueError("length does not fit MessagePack")
    if small is not None and size < small[1]:
        return bytes((small[0] | size,))
    for marker, width in zip(markers, (1, 2, 4)):
        if marker and size < 1 << (8 * width):
            return bytes((marker,)) + size.to_bytes(width, "big")
    raise AssertionError("unreachable")


def _str_header(size: int) -> bytes:
    return _sized_header(size, (0xA0, 32), (0xD9, 0xDA, 0xDB))


def _bin_header(size: int) -> bytes:
    return _sized_header(size, None, (0xC4, 0xC5, 0xC6))


def _array_header(size: int) -> bytes:
    return _sized_header(size, (0x90, 16), (0, 0xDC, 0xDD))


def _map_header(size: int) -> bytes:
    return _sized_header(size, (0x80, 16), (0, 0xDE, 0xDF))


def _ext(code: int, payload: bytes) -> bytes:
    size = len(payload)
    if size > 0xFFFFFFFF:
        raise ValueError("EXT data is too large")
    fixed = {1: 0xD4, 2: 0xD5, 4: 0xD6, 8: 0xD7, 16: 0xD8}.get(size)
    if fixed is not None:
        header = bytes((fixed,))
    elif size <= 0xFF:
        header = bytes((0xC7, size))
    elif size <= 0xFFFF:
        header = b"\xc8" + size.to_bytes(2, "big")
    else:
        header = b"\xc9" + size.to_bytes(4, "big")
    return header + struct.pack(">b", code) + payload


def _bytes_payload(data: Any) -> bytes:
    if not isinstance(data, bytes):
        raise TypeError("data must be bytes")
    if type(data) is bytes:
        return data
    size = len(data)
    storage = bytes(data)
    if size > len(storage):
        raise ValueError("EXT data length exceeds its buffer")
    return storage[:size]


def _utf8_payload(text: Any) -> bytes:
    if type(text) is str:
        try:
            return text.encode("utf-8")
        except UnicodeEncodeError:
            pass
    return _bytes_payload(text.encode("utf-8"))


def _escaped_utf8_payload(text: Any) -> bytes:
    if type(text) is str:
        return text.encode("utf-8", "backslashreplace")
    return _bytes_payload(text.encode("utf-8", "backslashreplace"))


def _format_field(value: Any) -> str:
    return value if type(value) is str else format(value)


def _count_plain_containers(value: Any, limit: int) -> int:
    try:
        from vexa import _vexa
    except ImportError:
        return limit  # cannot tell: replay the tracking rule
    return _vexa._count_plain_containers(value, limit)


# A module's own dict, read without its attribute lookup.
_MODULE_DICT = types.ModuleType.__dict__["__dict__"]


def _is_subtype(kind: type, cls: Any) -> bool:
    return isinstance(cls, type) and issubclass(kind, cls)


def _dict_copy(value: dict) -> dict:
    # dict(value), with the keys method found on the type.
    kind = type(value)
    if kind.__iter__ is dict.__iter__:
        return dict.copy(value)
    return {key: value[key] for key in kind.keys(value)}


class _Encoder:
    """One ``dump_msgpack`` call: the native encoder's rules, in careful mode.

    The native encoder's fast path and its careful retry give the same bytes
    whenever the fast path succeeds, so replaying only the careful rules
    (cycle markers, surrogate strings, absorbed repr errors) is exact.
    """

    def __init__(self, lightweight: bool, track_shared: bool) -> None:
        self.out = bytearray()
        self.lightweight = lightweight
        self.track_shared = track_shared
        self.memo: dict[int, tuple[Any, str]] = {}
        self.in_progress: set[int] = set()
        self.ext_depth = 0
        self.copy_nesting = 0
        self.container_count = 0
        self.shared: dict[int, int] | None = None
        self.recorded: list[Any] = []
        self.completed = 0
        self.markers = 0

    # -- dispatch ------------------------------------------------------------

    def pack(self, value: Any, depth: int) -> None:
        if depth < 0:
            raise ValueError("recursion limit exceeded.")
        kind = type(value)
        out = self.out
        if kind is str:
            self.pack_str(value)
        elif kind is int:
            if -(1 << 63) <= value < 1 << 64:
                out += _int_bytes(value)
            else:
                self.leaf(value, depth)
        elif kind is float:
            out += b"\xcb" + struct.pack(">d", value)
        elif kind is dict:
            self.pack_container(value, depth, "{...}")
        elif kind is list:
            self.pack_container(value, depth, "[...]")
        elif value is None:
            out += b"\xc0"
        elif kind is bool:
            out += b"\xc3" if value else b"\xc2"
        elif kind is tuple:
            if id(value) in self.in_progress:
                self.marker("(...)")
            else:
                self.pack_ext_items(value, list(value), 6)
        elif kind is bytes or kind is bytearray:
            if len(value) > 0xFFFFFFFF:
                raise ValueError(f"{kind.__name__} object is too large")
            out += _bin_header(len(value)) + value
        elif kind is msgpack.ExtType or kind is msgpack.Timestamp or kind is memoryview:
            self.pack_with_msgpack(value)
        else:
            self.leaf(value, depth)

    def pack_str(self, value: str) -> None:
        try:
            data = value.encode("utf-8")
        except UnicodeEncodeError:
            self.out += _ext(10, value.encode("utf-8", "surrogatepass"))
            return
        if len(data) > 0xFFFFFFFF:
            raise ValueError("unicode string is too large")
        self.out += _str_header(len(data)) + data

    def marker(self, text: str) -> None:
        self.markers += 1
        self.out += _ext(0, text.encode())

    # -- containers ------------------------------------------------------------

    def pack_container(self, container: dict | list, depth: int, marker: str) -> None:
        if self.track_shared and self.copy_nesting == 0 and self.ext_depth == 0:
            if self.shared is None:
                self.container_count += 1
                if self.container_count > _TRACKING_THRESHOLD:
                    self.shared = {}
            elif id(container) in self.shared:
                distance = self.completed - self.shared[id(container)] - 1
                if distance <= 0xFFFFFFFF:
                    self.out += b"\xd6\x0b" + distance.to_bytes(4, "big")
                    return
        if id(container) in self.in_progress:
            self.marker(marker)
            return
        self.in_progress.add(id(container))
        markers = self.markers
        is_dict = type(container) is dict
        items = list(container.items()) if is_dict else list(container)
        if len(items) > 0xFFFFFFFF:
            raise ValueError("dict is too large" if is_dict else "list is too large")
        self.out += _map_header(len(items)) if is_dict else _array_header(len(items))
        if items and depth - 1 < 0:
            raise ValueError("recursion limit exceeded.")
        if is_dict:
            for key, item in items:
                self.pack(key, depth - 1)
                self.pack(item, depth - 1)
        else:
            for item in items:
                self.pack(item, depth - 1)
        self.in_progress.discard(id(container))
        if self.shared is not None and self.ext_depth == 0:
            eligible = len(container) > 1 and self.copy_nesting == 0 and self.markers == markers
            self.record_completed(container, eligible)

    def record_completed(self, container: Any, eligible: bool) -> None:
        assert self.shared is not None
        ordinal = self.completed
        self.completed += 1
        if not eligible:
            return
        if id(container) in self.shared:
            self.shared[id(container)] = ordinal
        elif len(self.recorded) < _MAX_RECORDED:
            self.shared[id(container)] = ordinal
            self.recorded.append(container)

    def pack_ext_items(self, owner: Any, items: list, code: int) -> None:
        limit = sys.getrecursionlimit() // (4 + int(self.lightweight))
        if self.ext_depth >= 16 and self.ext_depth >= limit:
            raise RecursionError("maximum recursion depth exceeded")
        outer = self.out
        self.out = bytearray()
        self.in_progress.add(id(owner))
        self.ext_depth += 1
        try:
            self.out += _array_header(len(items))
            for item in items:
                self.pack(item, _MAX_DEPTH - 1)
            payload = bytes(self.out)
        finally:
            self.ext_depth -= 1
            self.in_progress.discard(id(owner))
            self.out = outer
        self.out += _ext(code, payload)

    # -- leaves --------------------------------------------------------------

    _SEQUENCE_RUNGS = ((tuple, 6), (set, 7), (frozenset, 8))
    _MARKERS = {6: "(...)", 7: "set(...)", 8: "frozenset(...)", "dict": "{...}"}

    def leaf(self, value: Any, depth: int) -> None:
        # Errors of user code met while choosing or building the payload are
        # absorbed (EXT 127); errors of the nested values packed afterwards
        # are the encode's own.
        try:
            rung = self.container_rung(value)
            if rung is None:
                code, payload = self.leaf_payload(value)
            elif id(value) in self.in_progress:
                return self.marker(self._MARKERS[rung])
            else:
                items = list(value) if rung != "dict" else _dict_copy(value)
        except BaseException as error:  # noqa: BLE001 - re-raised unless absorbed
            code, payload = self.error_payload(value, error)
            rung = None
        if rung is None:
            self.out += _ext(code, payload)
        elif rung == "dict":
            self.in_progress.add(id(value))
            self.copy_nesting += 1
            self.pack_container(items, depth, "{...}")
            self.copy_nesting -= 1
            self.in_progress.discard(id(value))
        else:
            self.pack_ext_items(value, items, rung)

    # Types are checked, and methods found, on type(value): the value's own
    # attribute lookup may be a hook of the program's (__getattribute__,
    # __getattr__, a __class__ property) that the untraced program never runs.

    def container_rung(self, value: Any) -> int | str | None:
        """The EXT code for a tuple subclass, set or frozenset, "dict" for a
        dict subclass, None for any other value."""
        kind = type(value)
        for cls, code in self._SEQUENCE_RUNGS:
            if issubclass(kind, cls):
                return code
        if issubclass(kind, dict):
            return "dict"
        return None

    def leaf_payload(self, value: Any) -> tuple[int, bytes]:
        kind = type(value)
        for name, code in (("datetime", 1), ("date", 2), ("time", 3)):
            if _is_subtype(kind, _global(name)):
                return code, _utf8_payload(kind.isoformat(value))
        if issubclass(kind, int):
            length = (kind.bit_length(value) + 7) // 8 + 1
            return 4, _bytes_payload(kind.to_bytes(value, length, "big", signed=True))
        if _is_subtype(kind, _global("Decimal")):
            return 5, _utf8_payload(str(value))
        if self.lightweight:
            return self.unmatched_payload(value)
        queryset = _global("_QuerySet") if _global("_QuerySet_checked") else _global("_get_queryset_class")()
        if queryset is not None and _is_subtype(kind, queryset) and value._result_cache is None:
            return 0, _utf8_payload("Unevaluated queryset for: " + _format_field(value.model))
        return self.unmatched_payload(value)

    def unmatched_payload(self, value: Any) -> tuple[int, bytes]:
        if self.lightweight:
            return 0, f"<{_format_field(type(value).__qualname__)} object {id(value)}>".encode("utf-8")
        return 0, _utf8_payload(self.repr(value))

    def repr(self, value: Any) -> str:
        known = self.memo.get(id(value))
        if known is not None:
            return known[1]
        if issubclass(type(value), types.ModuleType) and type(value).__repr__ is types.ModuleType.__repr__:
            text = _module_repr(_MODULE_DICT.__get__(value))
        else:
            text = repr(value)
        self.memo[id(value)] = (value, text)
        return text

    def error_payload(self, value: Any, error: BaseException) -> tuple[int, bytes]:
        if isinstance(error, _global("DatabaseAccessBlocked")):
            return 0, _utf8_payload(_global("_query_free_repr")(value))
        if self.lightweight or not isinstance(error, Exception):
            raise error
        text = _format_field(type(value).__module__) + "." + _format_field(type(value).__qualname__)
        return 127, _escaped_utf8_payload(text)

    def pack_with_msgpack(self, value: Any) -> None:
        try:
            data = msgpack.packb(value, strict_types=True)
        except ValueError as error:
            if type(error) is not ValueError or error.args != (_RELEASED_MEMORYVIEW,):
                raise
            self.out += _ext(0, _utf8_payload(self.repr(value)))
            return
        if not isinstance(data, bytes):
            raise TypeError(f"'{type(data).__name__}' object cannot be converted to 'PyBytes'")
        self.out += data


def dump_msgpack(value: Any, lightweight_repr: bool = False) -> bytes:
    """Encodes ``value`` the way Vexa records it, in pure Python.

    The result is byte-for-byte the same as
    ``vexa._vexa._native_dump_msgpack(value, lightweight_repr)`` for every value
    both can encode: the same MessagePack forms, EXT codes, reprs, cycle markers
    and container back-references. (Values nested deeper than Python's own
    recursion limit allows are beyond this serializer.) Reprs are computed once
    per object and call; a repr that raises gives EXT 127.
    """
    track = _count_plain_containers(value, _TRACKING_THRESHOLD + 1) > _TRACKING_THRESHOLD
    encoder = _Encoder(bool(lightweight_repr), track)
    encoder.pack(value, _MAX_DEPTH)
    return bytes(encoder.out)
