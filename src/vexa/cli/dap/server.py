"""Serving DAP sessions: over this process's standard input and output, or on a TCP port of 127.0.0.1.

In stdio mode the protocol owns standard output: the descriptor is kept for the
messages alone and descriptor 1 is pointed at standard error, so nothing else
(a print, a warning of the native core) can break the stream. On a port, the
server listens on the loopback address only (a trace holds the program's
values: it is not served to other machines) and serves one client at a time
until it is interrupted.
"""

from __future__ import annotations

import os
import socket
import sys
from pathlib import Path

from vexa.cli.dap.session import Session
from vexa.cli.dap.wire import Connection

HOST = "127.0.0.1"


def serve_stdio(db_path: Path) -> int:
    sys.stdout.flush()
    protocol = os.fdopen(os.dup(1), "wb")
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    with protocol:
        try:
            Session(Connection(sys.stdin.buffer, protocol), db_path).run()
        except BrokenPipeError:
            pass  # the client went away
    return 0


def serve_port(port: int, db_path: Path) -> int:
    try:
        server = socket.create_server((HOST, port))
    except OSError as error:
        print(f"vexa dap: cannot listen on {HOST}:{port}: {error.strerror or error}", file=sys.stderr)
        return 1
    with server:
        print(f"vexa dap: listening on {HOST}:{server.getsockname()[1]}", file=sys.stderr, flush=True)
        try:
            while True:
                client, _address = server.accept()
                with client, client.makefile("rb") as reader, client.makefile("wb") as writer:
                    try:
                        Session(Connection(reader, writer), db_path).run()
                    except OSError:
                        pass  # the client went away
        except KeyboardInterrupt:
            return 0
