"""Recursive Fibonacci: nothing but calls and returns."""


def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)


def run():
    # Repeated so that an untraced run lasts well over 100 ms.
    return [fib(25) for _ in range(12)]
