"""Compares `_native_dump_msgpack` with `msgpack.packb` on plain data.

Run with the venv's python after installing vexa:
    .venv-3.12/bin/python benchmarks/encoder_bench.py
Prints the time per call of each and their ratio (native / packb; below 1.0
means the native encoder is faster).
"""

from __future__ import annotations

import random
import string
import timeit

import msgpack

from vexa import _vexa


def plain_data(seed: int = 7) -> dict:
    rng = random.Random(seed)

    def word() -> str:
        return "".join(rng.choice(string.ascii_letters) for _ in range(rng.randint(3, 12)))

    records = [
        {"id": i, "name": word(), "score": rng.random() * 100, "tags": [word() for _ in range(3)], "ok": i % 2 == 0}
        for i in range(2000)
    ]
    return {
        "records": records,
        "matrix": [[rng.randint(-1000, 1000) for _ in range(50)] for _ in range(100)],
        "floats": [rng.random() for _ in range(5000)],
        "names": {word(): rng.randint(0, 2**40) for _ in range(1000)},
    }


SMALL = {"user": "alice", "count": 3, "ratio": 0.25, "items": [1, 2, 3], "flag": None}


def measure(label: str, value: object, number: int) -> float:
    assert _vexa._native_dump_msgpack(value) == msgpack.packb(value)
    native = min(timeit.repeat(lambda: _vexa._native_dump_msgpack(value), number=number, repeat=5)) / number
    packb = min(timeit.repeat(lambda: msgpack.packb(value), number=number, repeat=5)) / number
    ratio = native / packb
    print(f"{label:<28} native {native * 1e6:10.2f} us   packb {packb * 1e6:10.2f} us   ratio {ratio:5.2f}")
    return ratio


def main() -> None:
    print(f"msgpack {'.'.join(map(str, msgpack.version))}")
    ratios = [
        measure("large plain value", plain_data(), 20),
        measure("small dict", SMALL, 20000),
        measure("list of 10000 ints", list(range(10000)), 500),
        measure("list of 2000 short strs", [f"s{i}" for i in range(2000)], 1000),
    ]
    print(f"worst ratio {max(ratios):.2f} ({'as fast or faster' if max(ratios) <= 1.0 else 'slower'} than packb)")


if __name__ == "__main__":
    main()
