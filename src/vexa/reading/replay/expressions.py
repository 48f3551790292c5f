"""Expressions over recorded values, evaluated without running anything of the program.

``evaluate(text, names)`` accepts names, literals, attribute and item access,
slices, arithmetic, comparisons, boolean operators, conditional expressions,
containers and a few builtins of pure data (len, abs, min, max, sum, sorted,
round, str, int, float, bool, repr). The values are the decoded ones: plain
data, never the program's objects, so nothing evaluated can call back into
program code. Anything else is refused with an ``ExpressionError`` that says
what, in one line.
"""

from __future__ import annotations

import ast
import operator
from collections.abc import Mapping
from typing import Any

_BINARY = {
    ast.Add: operator.add, ast.Sub: operator.sub, ast.Mult: operator.mul, ast.Div: operator.truediv,
    ast.FloorDiv: operator.floordiv, ast.Mod: operator.mod, ast.Pow: operator.pow, ast.BitAnd: operator.and_,
    ast.BitOr: operator.or_, ast.BitXor: operator.xor, ast.LShift: operator.lshift, ast.RShift: operator.rshift,
}
_UNARY = {ast.UAdd: operator.pos, ast.USub: operator.neg, ast.Not: operator.not_, ast.Invert: operator.invert}
_COMPARE = {
    ast.Eq: operator.eq, ast.NotEq: operator.ne, ast.Lt: operator.lt, ast.LtE: operator.le, ast.Gt: operator.gt,
    ast.GtE: operator.ge, ast.Is: operator.is_, ast.IsNot: operator.is_not,
    ast.In: lambda a, b: a in b, ast.NotIn: lambda a, b: a not in b,
}
_FUNCTIONS = {f.__name__: f for f in (len, abs, min, max, sum, sorted, round, str, int, float, bool, repr)}
# Results bigger than this are refused (a recorded list times a large number).
_MAX_ITEMS = 1_000_000


class ExpressionError(Exception):
    """An expression that cannot be evaluated over the recorded values."""


class Unrecorded(ExpressionError):
    """A name that holds no recorded value here."""


def parse(text: str) -> ast.Expression:
    try:
        return ast.parse(text.strip(), mode="eval")
    except SyntaxError as error:
        raise ExpressionError(f"invalid expression: {error.msg}") from None


def evaluate(text: str | ast.Expression, names: Mapping[str, Any]) -> Any:
    """The value of ``text`` (or its parsed form) with ``names`` as the variables."""
    tree = parse(text) if isinstance(text, str) else text
    try:
        return _Evaluator(names).visit(tree.body)
    except ExpressionError:
        raise
    except RecursionError:
        raise ExpressionError("expression nested too deeply") from None
    except Exception as error:  # noqa: BLE001 - the expression's own failure, told as such
        raise ExpressionError(f"{type(error).__name__}: {error}") from None


class _Evaluator:
    def __init__(self, names: Mapping[str, Any]) -> None:
        self.names = names

    def visit(self, node: ast.AST) -> Any:
        method = getattr(self, "visit_" + type(node).__name__, None)
        if method is None:
            raise ExpressionError(f"{_describe(node)} cannot be evaluated over recorded values")
        return method(node)

    def visit_Constant(self, node: ast.Constant) -> Any:
        return node.value

    def visit_Name(self, node: ast.Name) -> Any:
        if node.id in self.names:
            return self.names[node.id]
        if node.id in _FUNCTIONS:
            return _FUNCTIONS[node.id]
        raise Unrecorded(f"{node.id!r} is not recorded here")

    def visit_Attribute(self, node: ast.Attribute) -> Any:
        value = self.visit(node.value)
        if isinstance(value, Mapping) and node.attr in value:
            return value[node.attr]
        if node.attr.startswith("_"):
            raise ExpressionError(f"attribute {node.attr!r} is not available")
        result = getattr(value, node.attr)
        if callable(result):
            raise ExpressionError(f"{node.attr!r} is a method: calling it is not supported")
        return result

    def visit_Subscript(self, node: ast.Subscript) -> Any:
        return self.visit(node.value)[self.visit(node.slice)]

    def visit_Slice(self, node: ast.Slice) -> slice:
        return slice(*(self.visit(part) if part is not None else None for part in (node.lower, node.upper, node.step)))

    def visit_BinOp(self, node: ast.BinOp) -> Any:
        function = _BINARY.get(type(node.op))
        if function is None:
            raise ExpressionError(f"operator {type(node.op).__name__} is not supported")
        left, right = self.visit(node.left), self.visit(node.right)
        if isinstance(node.op, ast.Pow) and isinstance(right, int) and abs(right) > 10_000:
            raise ExpressionError("exponent too large")
        if isinstance(node.op, ast.LShift) and isinstance(right, int) and right > 10_000:
            raise ExpressionError("shift too large")
        if isinstance(node.op, ast.Mult):
            for sized, count in ((left, right), (right, left)):
                if hasattr(sized, "__len__") and isinstance(count, int) and len(sized) * count > _MAX_ITEMS:
                    raise ExpressionError("result too large")
        return function(left, right)

    def visit_UnaryOp(self, node: ast.UnaryOp) -> Any:
        return _UNARY[type(node.op)](self.visit(node.operand))

    def visit_BoolOp(self, node: ast.BoolOp) -> Any:
        value: Any = None
        for operand in node.values:
            value = self.visit(operand)
            if isinstance(node.op, ast.And) and not value or isinstance(node.op, ast.Or) and value:
                return value
        return value

    def visit_Compare(self, node: ast.Compare) -> bool:
        left = self.visit(node.left)
        for op, comparator in zip(node.ops, node.comparators):
            right = self.visit(comparator)
            if not _COMPARE[type(op)](left, right):
                return False
            left = right
        return True

    def visit_IfExp(self, node: ast.IfExp) -> Any:
        return self.visit(node.body) if self.visit(node.test) else self.visit(node.orelse)

    def visit_Tuple(self, node: ast.Tuple) -> tuple:
        return tuple(self.visit(item) for item in node.elts)

    def visit_List(self, node: ast.List) -> list:
        return [self.visit(item) for item in node.elts]

    def visit_Set(self, node: ast.Set) -> set:
        return {self.visit(item) for item in node.elts}

    def visit_Dict(self, node: ast.Dict) -> dict:
        if any(key is None for key in node.keys):
            raise ExpressionError("** in a dict display is not supported")
        return {self.visit(key): self.visit(value) for key, value in zip(node.keys, node.values)}

    def visit_Call(self, node: ast.Call) -> Any:
        if not isinstance(node.func, ast.Name) or node.func.id not in _FUNCTIONS or node.keywords:
            raise ExpressionError("only len, abs, min, max, sum, sorted, round, str, int, float, bool and repr "
                                  "can be called, with positional arguments")
        arguments = [self.visit(argument) for argument in node.args]
        return _FUNCTIONS[node.func.id](*arguments)


def _describe(node: ast.AST) -> str:
    names = {"Lambda": "a lambda", "ListComp": "a comprehension", "SetComp": "a comprehension",
             "DictComp": "a comprehension", "GeneratorExp": "a generator expression", "NamedExpr": "an assignment",
             "Await": "await", "Yield": "yield", "YieldFrom": "yield", "JoinedStr": "an f-string",
             "Starred": "unpacking"}
    return names.get(type(node).__name__, type(node).__name__)
