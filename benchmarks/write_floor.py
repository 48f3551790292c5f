"""What the kernel charges for writing a trace's bytes to a file on this machine.

Vexa's writer thread hands each sealed chunk of records (about half a megabyte)
to the kernel with one positioned write. The kernel's share of that work does
not depend on Vexa's code: it is set by the number of bytes and by how the
machine's page cache and filesystem take them. This script writes in chunks
of the same size through the page cache, with nothing else running, and prints
the system time per byte and per event of 243 bytes (fib's record in the
harness): a floor under the harness's whole-process figures.

For comparison it also writes with O_DIRECT from page-aligned memory, which
skips the page cache. Vexa's records cannot be written that way without a
copy: the format places them at arbitrary file offsets.

    python benchmarks/write_floor.py [--megabytes 2048] [--directory DIR]
"""

from __future__ import annotations

import argparse
import mmap
import os
import resource
import tempfile

CHUNK = 524288 - 100  # a sealed chunk with its header and length table, not block-aligned
DIRECT_CHUNK = 524288
EVENT_BYTES = 243


def system_seconds() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_stime


def write_file(path: str, total: int, direct: bool) -> float:
    """System seconds to write ``total`` bytes in chunks, fsync included."""
    flags = os.O_CREAT | os.O_TRUNC | os.O_WRONLY | (os.O_DIRECT if direct else 0)
    size = DIRECT_CHUNK if direct else CHUNK
    buffer = mmap.mmap(-1, DIRECT_CHUNK)  # page-aligned, as O_DIRECT needs
    buffer.write(b"x" * DIRECT_CHUNK)
    view = memoryview(buffer)[:size]
    fd = os.open(path, flags, 0o600)
    try:
        start = system_seconds()
        offset = 0
        while offset < total:
            offset += os.pwrite(fd, view, offset)
        os.fsync(fd)
        return system_seconds() - start
    finally:
        os.close(fd)
        os.unlink(path)
        view.release()
        buffer.close()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--megabytes", type=int, default=2048)
    parser.add_argument("--directory", default=None, help="where to write (default: the system's temporary directory)")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    total = args.megabytes << 20
    path = os.path.join(tempfile.mkdtemp(prefix="vexa-write-floor-", dir=args.directory), "trace")
    print(f"| writes | system s per GiB | ns per byte | ns per {EVENT_BYTES}-byte event |")
    print("|---|---:|---:|---:|")
    for label, direct in (("buffered, half-megabyte chunks (Vexa's writer)", False), ("O_DIRECT, page-aligned", True)):
        try:
            seconds = min(write_file(path, total, direct) for _ in range(args.rounds))
        except OSError as error:
            print(f"| {label} | {error.strerror} | – | – |")
            continue
        per_byte = seconds / total * 1e9
        print(f"| {label} | {seconds / (total / 2**30):.3f} | {per_byte:.3f} | {per_byte * EVENT_BYTES:.0f} |")
    os.rmdir(os.path.dirname(path))


if __name__ == "__main__":
    main()
