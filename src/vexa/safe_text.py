"""Text made safe to print on a terminal or write into a text file.

A trace holds what the program made: reprs, exception messages, qualified
names, thread and trace names. Any of them may carry control characters (ESC
starts a terminal command, BEL rings, NUL and CR hide what precedes them) or
bidirectional overrides (U+202E shows text reversed). ``safe`` writes each such
character as its escape, the way ``repr`` writes it in a plain string, so what
the reader sees is what the trace holds and nothing acts on the terminal.
"""

from __future__ import annotations

import re

# C0 and C1 controls, DEL, the line and paragraph separators and every
# character that changes the direction of text.
_UNSAFE = re.compile("[\x00-\x1f\x7f-\x9f\u061c\u200e\u200f\u2028\u2029\u202a-\u202e\u2066-\u2069]")
_NAMED = {"\n": "\\n", "\r": "\\r", "\t": "\\t"}


def _escape(match: re.Match[str]) -> str:
    char = match.group()
    named = _NAMED.get(char)
    if named is not None:
        return named
    code = ord(char)
    return f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}"


def safe(text: str) -> str:
    """``text`` with every control and bidirectional character escaped."""
    return text if _UNSAFE.search(text) is None else _UNSAFE.sub(_escape, text)
