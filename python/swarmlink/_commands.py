"""What a Swarm and its Robots share: the command values last set through them, in the arrays
that the library's ForAll calls read, and whether they may reach the library's robot table now.

The library holds one robot table per process, and its per-robot calls find a robot by address
in whatever is registered there. A Robot of a closed Swarm would therefore act on the robots of
the Swarm started after it, so every call of a Swarm and of its Robots first asks
:meth:`CommandValues.check`.
"""

from __future__ import annotations

import ctypes
import threading
from typing import Any, Optional

from . import _validate
from .errors import SwarmClosed


# Which CommandValues' Swarm is running; its owner is the Swarm, for running_swarm().
_running: Optional[CommandValues] = None
_running_lock = threading.Lock()


class CommandValues:
    """Speeds, colours and small LEDs of one Swarm's robots as last set through it (the library
    keeps no query for them), and the Swarm's place in the process: not started yet, running,
    or closed."""

    def __init__(self, owner: Any, addresses: tuple[int, ...]) -> None:
        self.owner = owner
        self.addresses = addresses
        self.started = False
        self.closed = False
        rows = _validate.MAX_ROBOTS
        self.left = (ctypes.c_byte * rows)()
        self.right = (ctypes.c_byte * rows)()
        self.red = (ctypes.c_ubyte * rows)()
        self.green = (ctypes.c_ubyte * rows)()
        self.blue = (ctypes.c_ubyte * rows)()
        self.leds = [0] * rows

    def check(self) -> None:
        """Raises SwarmClosed unless this Swarm may act on the library's table: while it runs,
        or before its start as long as no other Swarm runs (its values then wait in the table
        for the start)."""
        if self.started:
            return
        if self.closed:
            raise SwarmClosed(f"the Swarm of robots {list(self.addresses)} is closed: its robots no longer reach "
                              "the library, which may be driving another Swarm's robots now; start it again first")
        running = _running
        if running is not None:
            raise SwarmClosed(f"the Swarm of robots {list(self.addresses)} is not running, and another Swarm is "
                              f"({running.owner!r}): its calls would reach that Swarm's robots")

    def claim(self) -> None:
        """Marks this Swarm as the one running; RuntimeError when it or another already runs."""
        global _running
        with _running_lock:
            if self.started:
                raise RuntimeError("this Swarm is running already")
            if _running is not None:
                raise RuntimeError(f"another Swarm is running ({_running.owner!r}): the library drives one swarm "
                                   "at a time")
            _running = self
            self.started = True
            self.closed = False

    def release(self) -> None:
        """Marks this Swarm as closed: its calls raise SwarmClosed from now on."""
        global _running
        with _running_lock:
            self.started = False
            self.closed = True
            if _running is self:
                _running = None


def running_owner() -> Any:
    """The owner (the Swarm) of the CommandValues that runs, or None."""
    running = _running
    return None if running is None else running.owner
