"""Holding Ctrl-C while a trace is saved.

A SIGINT that arrives while the trace is being finished and registered would
raise KeyboardInterrupt in the middle of it: the trace would be lost, or left
written but unregistered, with a traceback from Vexa's own code. Held, it is
delivered as soon as the save is done, to the handler the program had, so
the program ends as Python would have ended it.
"""

from __future__ import annotations

import signal
import threading


class held:
    """Holds SIGINT for the block (on the main thread; elsewhere the block runs as it is).

    A class rather than a generator, so that an interrupt delivered at the end
    comes from Vexa's frames alone, which the program's traceback leaves out.
    """

    def __enter__(self) -> None:
        self.received: list[int] = []
        self.holding = False
        received = self.received

        def hold(signum: int, frame: object) -> None:
            received.append(signum)

        if threading.current_thread() is not threading.main_thread():
            return
        while True:
            try:
                previous = signal.getsignal(signal.SIGINT)
                if previous is None:
                    return  # a handler set outside Python, which could not be put back
                if previous is not hold:  # (not already in place, from a try interrupted just after it)
                    self.previous = previous
                    signal.signal(signal.SIGINT, hold)
                self.holding = True
                return
            except KeyboardInterrupt:
                # It came just before the hold took over: delivered after the save, as one during it.
                self.received.append(signal.SIGINT)
            except (ValueError, OSError):  # signals are not ours to handle here (another interpreter)
                return

    def __exit__(self, *exc_info: object) -> None:
        if not self.holding:
            return
        signal.signal(signal.SIGINT, self.previous)
        if self.received:
            signal.raise_signal(signal.SIGINT)
