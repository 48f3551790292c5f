"""Small programs whose recorded frame records are kept as reference files
(tests/python/record_references/): the record bytes must stay the same, apart
from frame ids and timestamps, whatever the event path does internally.

Line numbers are part of the records: changing this file means writing the
references again (see test_record_references.py)."""

import asyncio
import collections
import dataclasses
import decimal
import enum
import fractions
import threading
import uuid


def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)


def recursion():
    return fib(5)


class Shape:
    sides = 0

    def __init__(self, name, size):
        self.name = name
        self.size = size

    def area(self):
        return self.size * self.size

    @classmethod
    def unit(cls):
        return cls("unit", 1)

    @staticmethod
    def describe(shape):
        return f"{shape.name}:{shape.area()}"

    @property
    def double(self):
        return self.size * 2


class Square(Shape):
    sides = 4

    def area(self):
        return super().area() + 0


def methods():
    square = Square("sq", 3)
    unit = Shape.unit()
    return Shape.describe(square), unit.double, square.area()


def make_counter(start):
    count = start
    label = "counter"

    def increment(step=1):
        nonlocal count
        count += step
        return count, label

    return increment


def closures():
    counter = make_counter(10)
    counter()
    counter(5)
    squares = [x * x for x in range(4)]
    pick = lambda v: v + 1  # noqa: E731
    return counter(2), squares, pick(3), {k: v for k, v in zip("ab", (1, 2))}


def numbers(limit):
    total = 0
    for n in range(limit):
        total += n
        received = yield n
        if received:
            total += received
    return total


def delegate():
    result = yield from numbers(2)
    yield result


def generators():
    gen = numbers(3)
    first = next(gen)
    second = gen.send(7)
    rest = list(gen)
    try:
        thrown = numbers(2)
        next(thrown)
        thrown.throw(ValueError("thrown in"))
    except ValueError as error:
        caught = str(error)
    return first, second, rest, list(delegate()), caught, sum(x for x in range(3))


async def fetch(n):
    await asyncio.sleep(0)
    if n < 0:
        raise LookupError(n)
    return n * 2


async def gather_all():
    values = await asyncio.gather(fetch(1), fetch(2))
    try:
        await fetch(-1)
    except LookupError:
        values.append(-1)
    return values


def run_async():
    return asyncio.run(gather_all())


class InsufficientFunds(Exception):
    pass


def withdraw(balance, amount):
    if amount > balance:
        raise InsufficientFunds(f"need {amount - balance} more")
    return balance - amount


def nested_failure(depth):
    if depth == 0:
        raise KeyError("deep")
    return nested_failure(depth - 1)


def exceptions_caught():
    results = []
    try:
        withdraw(1, 5)
    except InsufficientFunds as error:
        results.append(str(error))
    try:
        nested_failure(2)
    except KeyError:
        results.append("deep")
    try:
        try:
            {}["missing"]
        except KeyError as inner:
            raise RuntimeError("wrapped") from inner
    except RuntimeError as outer:
        results.append(repr(outer.__cause__))
    finally:
        results.append("finally")
    return results


def exceptions_uncaught():
    nested_failure(1)


def signature(a, b=2, *args, c, d=4, **kwargs):
    return a + b + sum(args) + c + d + sum(kwargs.values())


def keywords_and_varargs():
    return (
        signature(1, c=3),
        signature(1, 2, 3, 4, c=5, e=6, f=7),
        signature(*[1, 2], **{"c": 3, "g": 8}),
    )


def large_locals():
    numbers_list = list(range(3000))
    text = "x" * 5000 + "end"
    nested = {"level": {"level": {"level": {"level": [1, 2, {"deep": "value"}]}}}}
    matrix = [[row * col for col in range(30)] for row in range(30)]
    blob = bytes(range(256)) * 20
    many = {f"key{i}": i for i in range(500)}
    return len(numbers_list) + len(text) + len(matrix) + len(blob) + len(many) + len(nested)


class Color(enum.Enum):
    RED = 1
    GREEN = 2


@dataclasses.dataclass
class Point:
    x: int
    y: float


class Slotted:
    __slots__ = ("a", "b")

    def __init__(self):
        self.a = 1
        self.b = [1, 2]

    def __repr__(self):
        return "Slotted(a=1)"


class Plain:
    def __init__(self):
        self.attribute = "value"
        self.other = (1, 2)

    def __repr__(self):
        return "<Plain>"


class BrokenRepr:
    def __repr__(self):
        raise ValueError("no repr")


def takes_values(*values):
    return len(values)


def value_types():
    Pair = collections.namedtuple("Pair", "left right")
    small_int = 7
    negative = -123456
    big = 2**80
    huge_negative = -(2**70)
    real = 3.25
    special = (float("inf"), float("-inf"))
    imaginary = 1 + 2j
    flags = (True, False, None)
    text = "héllo ✓"
    surrogate = "a\udcffb"
    raw = b"\x00\xff"
    mutable = bytearray(b"abc")
    view = memoryview(b"mv")
    items = [1, "two", 3.0, [4], (5,), {6: "six"}]
    int_set = {1, 2, 3}
    frozen = frozenset({4})
    ordered = collections.OrderedDict(a=1)
    default = collections.defaultdict(list, {"k": [1]})
    counter = collections.Counter([1, 1, 2])
    queue = collections.deque([1, 2])
    pair = Pair(1, 2)
    number = decimal.Decimal("1.10")
    ratio = fractions.Fraction(1, 3)
    identifier = uuid.UUID(int=42)
    color = Color.GREEN
    point = Point(1, 2.5)
    slotted = Slotted()
    plain = Plain()
    broken = BrokenRepr()
    kind = int
    span = range(1, 10, 2)
    part = slice(1, 5)
    nothing = ...
    recursive = [1]
    recursive.append(recursive)
    return takes_values(small_int, text, items, point, color, broken, recursive, kind)


def worker(results, n):
    results.append(fib(n))


def threads():
    results = []
    workers = [threading.Thread(target=worker, args=(results, n), name=f"record-worker-{n}") for n in (3, 4)]
    for thread in workers:
        thread.start()
        thread.join()
    del workers, thread  # thread reprs carry run-dependent idents
    return sorted(results)


def unbound_then_bound():
    def gen():
        try:
            raise ValueError
        except ValueError as error:
            yield 1
        later = 2
        yield later
        error = "rebound"
        yield error

    return list(gen())


async def awaits_in_comprehension(values):
    scale = 3
    return [await fetch(v) * scale for v in values], {v: await fetch(v) for v in values}


def async_comprehension():
    return asyncio.run(awaits_in_comprehension([1, 2]))


# name -> (function, exception it is expected to raise, or None)
PROGRAMS = {
    "recursion": (recursion, None),
    "methods": (methods, None),
    "closures": (closures, None),
    "generators": (generators, None),
    "async": (run_async, None),
    "exceptions_caught": (exceptions_caught, None),
    "exceptions_uncaught": (exceptions_uncaught, KeyError),
    "keywords_and_varargs": (keywords_and_varargs, None),
    "large_locals": (large_locals, None),
    "value_types": (value_types, None),
    "threads": (threads, None),
    "unbound_then_bound": (unbound_then_bound, None),
    "async_comprehension": (async_comprehension, None),
}
