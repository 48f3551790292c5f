"""Audit of ``__repr__`` functions whose results may be reused across events.

The native tracer keeps the text of a user's ``__repr__`` while guards prove
that nothing it reads has changed. It learns what a ``__repr__`` reads from
``classify``, which follows the function's bytecode once per code object
and answers with a verdict, or ``None`` when the code does anything it cannot
vouch for (a call, a branch, a loop, a local variable, I/O, a method of the
object...). The native side replays the verdict against the object graph.

Verdicts (the native reader in ``native/repr_reuse/verdicts.h`` expects
exactly these):

- ``(0, ())``: the text is a constant.
- ``(1, (type_names, fields))``: the text is assembled (f-string,
  ``str.format`` of a constant, ``%`` of a constant, ``+``) from constants,
  the object's class name and values read through attribute paths from
  ``self`` or from a global. ``type_names`` lists what is read on the class;
  each field is ``(kind, names, flags)`` with the kinds and flags below. The
  same verdict serves a property getter: ``return self.a.b`` is one field
  flagged ``RETURNED``, whose value is the property's value.
- ``(2, [(running, wrapped)])`` and ``(3, [(running, wrapped)])``: the
  recursion guard of ``reprlib.recursive_repr`` (2) or the copy in the
  dataclasses module that calls ``_thread.get_ident`` (3); the numbers are
  the cell indexes of the set of running reprs and of the wrapped function.
- ``(4, ())``: ``enum.Enum.__repr__`` (the class name, ``_name_``, and
  ``_value_`` through the class's ``_value_repr_`` or ``repr``).
- ``(5, [(template, 0)])``: the ``__repr__`` of ``collections.namedtuple``
  classes; the number is the cell index of the ``%r`` template.

A field's kind may be a call kind (``CALL + kind``): the last name of its
path is a method, called without arguments, and its result is used as
``kind`` says. Its path may also be empty: the value is ``self`` itself.

This file is executed by the native module when it is imported (module
``vexa._repr_audit``); it imports nothing heavy until the first audit.
"""

import sys

# The bytecode rules below are those of these interpreters.
SUPPORTED = (3, 12) <= sys.version_info[:2] <= (3, 13)

# Field kinds.
REPR = 0  # repr() or ascii() of the value
STR = 1  # str() of the value, or format() without a spec
FORMAT = 2  # format() with a constant spec
OPERAND = 3  # the value itself is part of the text (must be an exact str)
BUILTIN = 4  # a builtin the code calls (must be the real one)
LENGTH = 5  # len() of the value: an exact list, tuple, dict, set, frozenset, str or bytes
TYPE_OF = 6  # only the value's type counts (the instance in isinstance())
CLASS = 7  # a class that an isinstance() tests against: a plain class
CALL = 8  # added to REPR, STR, FORMAT or OPERAND: a method call's result

# Field flags.
FROM_GLOBAL = 1  # names[0] is a global of the code, not an attribute of self
RETURNED = 2  # the code returns this value itself (a property getter's result)

_BUILTINS = frozenset({"repr", "str", "type", "ascii", "len", "isinstance", "getattr"})
_CONSTANT_TYPES = (str, int, float, bool, type(None))
# Generators, coroutines, *args and **kwargs.
_REFUSED_FLAGS = 0x04 | 0x08 | 0x20 | 0x80 | 0x100 | 0x200

_REFERENCE_CODES = None


def _references():
    """The code objects of the standard library's reprs that are certified
    by their own rules, each with its verdict."""
    global _REFERENCE_CODES
    if _REFERENCE_CODES is None:
        import collections
        import dataclasses
        import enum
        import reprlib

        def probe(self):
            return ""

        def guard_verdict(shape, code):
            free = code.co_freevars
            return shape, [(free.index("repr_running"), free.index("user_function"))]

        references = []
        wrapper = reprlib.recursive_repr()(probe).__code__
        if "get_ident" in wrapper.co_names and "_thread" not in wrapper.co_names:
            references.append((wrapper, guard_verdict(2, wrapper)))
        guard = getattr(dataclasses, "_recursive_repr", None)
        if guard is not None:
            wrapped = guard(probe).__code__
            if "_thread" in wrapped.co_names and "get_ident" in wrapped.co_names:
                references.append((wrapped, guard_verdict(3, wrapped)))
        # The code these rules were written from, compared by its names.
        enum_repr = enum.Enum.__repr__.__code__
        if enum_repr.co_names == ("__class__", "_value_repr_", "repr", "__name__", "_name_", "_value_"):
            references.append((enum_repr, (4, ())))
        tuple_repr = collections.namedtuple("probe", "a").__repr__.__code__
        if tuple_repr.co_freevars == ("repr_fmt",) and tuple_repr.co_names == ("__class__", "__name__"):
            references.append((tuple_repr, (5, [(0, 0)])))
        _REFERENCE_CODES = references
    return _REFERENCE_CODES


def classify(code):
    """The verdict for ``code`` (see the module docstring), or ``None``."""
    for reference, verdict in _references():
        if code is reference:
            return verdict
    return _Assembly(code).run()


class _Refused(Exception):
    pass


def _check_spec(spec):
    import re

    # Standard format specs, without "n" (locale-dependent) or nested fields.
    if not re.fullmatch(r"(.?[<>=^])?[-+ ]?z?#?0?\d*[,_]?(\.\d+)?[bcdeEfFgGosxX%]?", spec, re.S):
        raise _Refused


class _Assembly:
    """Follows straight-line bytecode that assembles a text."""

    def __init__(self, code):
        self.code = code
        self.type_names = []
        self.fields = []
        self.builtins = []

    def run(self):
        code = self.code
        if (
            code.co_argcount != 1
            or code.co_kwonlyargcount
            or code.co_flags & _REFUSED_FLAGS
            or code.co_freevars
            or code.co_cellvars
            or code.co_exceptiontable
        ):
            return None
        try:
            returned = self._follow()
        except _Refused:
            return None
        if returned == "constant" and not self.fields and not self.type_names:
            return 0, ()
        fields = [(BUILTIN, (name,), 0) for name in self.builtins] + self.fields
        return 1, (tuple(self.type_names), tuple(fields))

    # Stack values: ("self",), ("const", value), ("text",), ("type",),
    # ("path", from_global, names), ("builtin", name), ("format", text),
    # ("tuple", items), ("null",), ("method", names) (a method of a path from
    # self), ("call", names) (its result), ("number",) (an int or bool
    # computed by a builtin).

    def _follow(self):
        import dis

        stack = []

        def pop(count=1):
            if len(stack) < count:
                raise _Refused
            items = stack[len(stack) - count :]
            del stack[len(stack) - count :]
            return items

        for ins in dis.get_instructions(self.code):
            op = ins.opname
            if op in ("RESUME", "NOP", "EXTENDED_ARG", "CACHE"):
                continue
            if op in ("LOAD_FAST", "LOAD_FAST_CHECK"):
                if ins.arg != 0:
                    raise _Refused
                stack.append(("self",))
            elif op == "LOAD_CONST":
                if type(ins.argval) not in _CONSTANT_TYPES:
                    raise _Refused
                stack.append(("const", ins.argval))
            elif op == "RETURN_CONST":
                if stack or type(ins.argval) is not str:
                    raise _Refused
                return "constant"
            elif op == "RETURN_VALUE":
                (value,) = pop()
                if stack:
                    raise _Refused
                if value[0] == "path":
                    self.fields.append((OPERAND, value[2], (FROM_GLOBAL if value[1] else 0) | RETURNED))
                    return "text"
                self._consume(value, OPERAND)
                return "constant" if value[0] == "const" else "text"
            elif op == "PUSH_NULL":
                stack.append(("null",))
            elif op == "LOAD_GLOBAL":
                name = ins.argval
                if name in _BUILTINS:
                    if name not in self.builtins:
                        self.builtins.append(name)
                    stack.append(("builtin", name))
                else:
                    stack.append(("path", True, (name,)))
                if ins.arg & 1:
                    stack.append(("null",))
            elif op == "LOAD_ATTR":
                (base,) = pop()
                self._load_attr(stack, base, ins.argval, ins.arg & 1)
            elif op == "CALL":
                args = pop(ins.arg)
                first, second = pop(2)
                if first == ("null",):
                    function = second
                elif second == ("null",):
                    function = first
                else:
                    raise _Refused
                stack.append(self._call(function, args))
            elif op == "FORMAT_VALUE":
                conversion, has_spec = ins.arg & 3, ins.arg & 4
                spec = pop()[0] if has_spec else None
                (value,) = pop()
                stack.append(self._format(value, conversion, spec))
            elif op == "CONVERT_VALUE":
                (value,) = pop()
                stack.append(self._format(value, ins.arg, None))
            elif op == "FORMAT_SIMPLE":
                (value,) = pop()
                stack.append(self._format(value, 0, None))
            elif op == "FORMAT_WITH_SPEC":
                spec, value = pop(2)[::-1]
                stack.append(self._format(value, 0, spec))
            elif op == "BUILD_STRING":
                for part in pop(ins.arg):
                    self._consume(part, OPERAND)
                stack.append(("text",))
            elif op == "BUILD_TUPLE":
                stack.append(("tuple", tuple(pop(ins.arg))))
            elif op == "BINARY_OP" and ins.arg in (0, 13):  # + and +=
                for part in pop(2):
                    self._consume(part, OPERAND)
                stack.append(("text",))
            elif op == "BINARY_OP" and ins.arg in (6, 19):  # % and %=
                template, operands = pop(2)
                stack.append(self._percent(template, operands))
            else:
                raise _Refused
        raise _Refused

    def _load_attr(self, stack, base, name, method):
        if method:
            # "<constant text>.format(...)", or a method of self or of a path from it.
            if base[0] == "const" and type(base[1]) is str and name == "format":
                stack.append(("format", base[1]))
            elif base == ("self",):
                stack.append(("method", (name,)))
            elif base[0] == "path" and not base[1] and name != "__class__":
                stack.append(("method", base[2] + (name,)))
            else:
                raise _Refused
            stack.append(("null",))
            return
        if base == ("self",):
            stack.append(("type",) if name == "__class__" else ("path", False, (name,)))
        elif base[0] == "path":
            if name == "__class__":
                raise _Refused
            stack.append(("path", base[1], base[2] + (name,)))
        elif base == ("type",) and name in ("__name__", "__qualname__"):
            self.type_names.append(name)
            stack.append(("text",))
        else:
            raise _Refused

    def _call(self, function, args):
        if function[0] == "method":
            if args:
                raise _Refused
            return ("call", function[1])
        if function[0] == "builtin":
            name = function[1]
            if name == "isinstance":
                if len(args) != 2 or args[1][0] != "path" or not args[1][1] or len(args[1][2]) != 1:
                    raise _Refused
                self._consume(args[0], TYPE_OF)
                self.fields.append((CLASS, args[1][2], FROM_GLOBAL))
                return ("number",)
            if name == "getattr":
                if len(args) != 2 or args[1][0] != "const" or type(args[1][1]) is not str:
                    raise _Refused
                attribute = args[1][1]
                if attribute not in self.code.co_names or attribute == "__class__":
                    raise _Refused  # its index in co_names names it to the native side
                if args[0] == ("self",):
                    return ("path", False, (attribute,))
                if args[0][0] == "path":
                    return ("path", args[0][1], args[0][2] + (attribute,))
                raise _Refused
            if len(args) != 1:
                raise _Refused
            if name == "len":
                self._consume(args[0], LENGTH)
                return ("number",)
            if name == "type":
                if args[0] != ("self",):
                    raise _Refused
                return ("type",)
            self._consume(args[0], STR if name == "str" else REPR)
            return ("text",)
        if function[0] == "format":
            self._str_format(function[1], args)
            return ("text",)
        raise _Refused

    def _format(self, value, conversion, spec):
        if spec is not None:
            if spec[0] != "const" or type(spec[1]) is not str:
                raise _Refused
            _check_spec(spec[1])
        if conversion:  # !s, !r, !a: the format spec then applies to the converted text
            self._consume(value, STR if conversion == 1 else REPR)
        elif spec is not None and spec[1]:
            self._consume(value, FORMAT)
        else:
            self._consume(value, STR)
        return ("text",)

    def _str_format(self, template, args):
        import string

        used = [False] * len(args)
        automatic = 0
        try:
            parsed = list(string.Formatter().parse(template))
        except ValueError:
            raise _Refused from None
        for _literal, field, spec, conversion in parsed:
            if field is None:
                continue
            if field == "":
                index = automatic
                automatic += 1
            elif field.isdigit():
                index = int(field)
            else:
                raise _Refused
            if index >= len(args) or "{" in (spec or ""):
                raise _Refused
            used[index] = True
            spec_value = ("const", spec) if spec else None
            self._format(args[index], {None: 0, "s": 1, "r": 2, "a": 3}[conversion], spec_value)
        if not all(used):
            raise _Refused

    def _percent(self, template, operands):
        if template[0] != "const" or type(template[1]) is not str:
            raise _Refused
        if operands[0] != "tuple":
            raise _Refused
        import re

        kinds = []
        for match in re.finditer(r"%(.)", template[1], re.S):
            kind = match.group(1)
            if kind == "%":
                continue
            if kind not in "sra":
                raise _Refused
            kinds.append(STR if kind == "s" else REPR)
        if template[1].replace("%%", "").count("%") != len(kinds) or len(kinds) != len(operands[1]):
            raise _Refused
        for kind, value in zip(kinds, operands[1]):
            self._consume(value, kind)
        return ("text",)

    def _consume(self, value, kind):
        tag = value[0]
        if tag == "text":
            return
        if tag == "number":
            if kind == OPERAND:
                raise _Refused
            return
        if tag == "self" and kind in (REPR, STR, TYPE_OF):
            self.fields.append((kind, (), 0))
            return
        if tag == "call" and kind in (REPR, STR, FORMAT, OPERAND):
            self.fields.append((CALL + kind, value[1], 0))
            return
        if tag == "const":
            if kind == OPERAND and type(value[1]) is not str:
                raise _Refused
            return
        if tag == "type" and kind in (REPR, STR):
            # "<class 'module.qualname'>"
            self.type_names.append("__repr__")
            return
        if tag == "path":
            self.fields.append((kind, value[2], FROM_GLOBAL if value[1] else 0))
            return
        if tag == "builtin" and kind in (REPR, STR):  # the builtin function itself
            self.fields.append((kind, (value[1],), FROM_GLOBAL))
            return
        raise _Refused
