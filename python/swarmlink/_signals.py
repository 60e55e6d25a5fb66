"""SIGINT and SIGTERM around a running Swarm.

Ctrl-C raises KeyboardInterrupt, which leaves the ``with`` block through the Swarm's exit, and the
exit stops the robots. SIGTERM (a service manager, ``kill``, swarmsim's --duration) would end the
process at once with the robots still driving: while a Swarm runs, it raises SystemExit(143)
instead, unless the program installed a handler of its own. While the exit stops the robots,
both signals are held back, so that a second Ctrl-C cannot cut the stop short; a signal that came
meanwhile is delivered once the robots are stopped. Signal handlers belong to the main thread:
a Swarm run in another thread leaves them alone.
"""

from __future__ import annotations

import signal
import threading
from contextlib import contextmanager
from types import FrameType
from typing import Any, Iterator, Optional

_HELD = (signal.SIGINT, signal.SIGTERM)


@contextmanager
def kept_from_new_threads() -> Iterator[None]:
    """SIGINT and SIGTERM blocked in the calling thread for the duration, so that a thread
    started meanwhile (the library's communication thread, the USB stack's helpers) inherits
    them blocked. Python runs its handlers in the main thread only, and a signal that the kernel
    hands to another thread does not wake the main thread from a sleep or a wait: Ctrl-C would
    then act only when the main thread next ran Python code, possibly many seconds later."""
    before = signal.pthread_sigmask(signal.SIG_BLOCK, _HELD)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, before)


def _terminate(signum: int, _frame: Optional[FrameType]) -> None:
    raise SystemExit(128 + signum)


def _in_main_thread() -> bool:
    return threading.current_thread() is threading.main_thread()


class SignalGuard:
    def __init__(self) -> None:
        self._before: dict[int, Any] = {}
        self._pending: list[int] = []

    def install(self) -> None:
        """From the start of communication on: SIGTERM raises SystemExit."""
        if not _in_main_thread():
            return
        if signal.getsignal(signal.SIGTERM) == signal.SIG_DFL:
            self._before[signal.SIGTERM] = signal.SIG_DFL
            signal.signal(signal.SIGTERM, _terminate)

    def hold(self) -> None:
        """While the robots are being stopped: SIGINT and SIGTERM are noted, not acted on."""
        if not _in_main_thread():
            return
        self._pending = []
        for signum in _HELD:
            current = signal.getsignal(signum)
            if current is None:  # a handler set outside Python: it cannot be put back, leave it
                continue
            self._before.setdefault(signum, current)
            signal.signal(signum, self._note)

    def release(self) -> None:
        """Puts back the handlers from before the Swarm, then delivers a signal held meanwhile."""
        if not _in_main_thread():
            return
        for signum, handler in self._before.items():
            signal.signal(signum, handler)
        self._before = {}
        pending, self._pending = self._pending, []
        if pending:
            signal.raise_signal(pending[0])

    def _note(self, signum: int, _frame: Optional[FrameType]) -> None:
        self._pending.append(signum)
