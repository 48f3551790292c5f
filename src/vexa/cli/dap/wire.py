"""The Debug Adapter Protocol's framing: JSON messages, each after a
``Content-Length: N`` header and a blank line, over a pair of byte streams.

``Connection.receive`` gives the next message (None at the end of the stream)
or raises ``WireError`` for bytes that are not a message; ``send`` numbers each
message it writes (``seq``) and may be called from several threads: the
recording's output is forwarded while a request is being answered.
"""

from __future__ import annotations

import json
import threading
from typing import Any, BinaryIO

# A header line longer than this is not a DAP header; a body longer than this is refused unread.
_MAX_HEADER = 1024
_MAX_BODY = 64 * 1024 * 1024


class WireError(Exception):
    """Bytes on the stream that are not a protocol message."""


class Connection:
    def __init__(self, reader: BinaryIO, writer: BinaryIO) -> None:
        self._reader = reader
        self._writer = writer
        self._lock = threading.Lock()
        self._seq = 0

    def receive(self) -> dict[str, Any] | None:
        length = None
        while True:
            line = self._reader.readline(_MAX_HEADER)
            if not line:
                if length is None:
                    return None
                raise WireError("the stream ended inside a message header")
            if not line.endswith(b"\n"):
                raise WireError("a header line is too long")
            line = line.strip()
            if not line:
                if length is None:
                    raise WireError("a message without a Content-Length header")
                break
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                try:
                    length = int(value)
                except ValueError:
                    raise WireError(f"bad Content-Length {value.strip().decode(errors='replace')!r}") from None
                if not 0 <= length <= _MAX_BODY:
                    raise WireError(f"a message of {length} bytes is refused")
        body = self._reader.read(length)
        if len(body) < length:
            raise WireError("the stream ended inside a message")
        try:
            message = json.loads(body)
        except (ValueError, UnicodeDecodeError) as error:
            raise WireError(f"a message that is not JSON: {error}") from None
        if not isinstance(message, dict):
            raise WireError("a message that is not a JSON object")
        return message

    def send(self, message: dict[str, Any]) -> None:
        with self._lock:
            self._seq += 1
            body = json.dumps({"seq": self._seq, **message}, ensure_ascii=False).encode("utf-8")
            self._writer.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
            self._writer.flush()

    def event(self, name: str, body: dict[str, Any] | None = None) -> None:
        self.send({"type": "event", "event": name, **({"body": body} if body is not None else {})})
