"""The Swarm: the robots a program drives, communication started and stopped around them."""

from __future__ import annotations

import atexit
import ctypes
import enum
import time
import warnings
from types import TracebackType
from typing import Any, Iterable, Iterator, Optional

from . import _commands, _validate, capi
from ._commands import CommandValues
from ._own_api import OwnEnumMembers
from ._signals import SignalGuard, kept_from_new_threads
from .errors import NoBaseStation
from .robot import Robot

_np = _validate.numpy


class CommunicationState(enum.IntEnum, metaclass=OwnEnumMembers):
    """What the communication thread is doing (:attr:`Swarm.state`). Printed by name
    (``NO_BASE_STATION``); compares equal to the C constant's value (-1)."""

    STOPPED = capi.SWARMLINK_STOPPED
    RUNNING = capi.SWARMLINK_RUNNING
    PAUSED = capi.SWARMLINK_PAUSED
    NO_BASE_STATION = capi.SWARMLINK_NO_BASE_STATION
    BASE_STATION_LOST = capi.SWARMLINK_BASE_STATION_LOST

    def __str__(self) -> str:
        return self.name

    def __format__(self, spec: str) -> str:
        return format(self.name, spec)


class Swarm:
    """The robots a program drives, by radio address, in a fixed order (robot index 0, 1, ...).

    ::

        with swarmlink.Swarm([1001, 1002, 1003]) as swarm:
            swarm.set_speeds([20, 20, 0], [20, -20, 0])
            prox = swarm.proximity()      # 3 x 8 numpy array
            swarm[1002].colour = (0, 100, 0)

    Entering the ``with`` block starts communication with the base station and tells every robot
    to stand still with its LEDs dark. Leaving it, also through an exception, Ctrl-C or SIGTERM,
    stops every robot (waiting up to ``stop_timeout`` seconds for each to confirm), then stops
    communication. :meth:`start` and :meth:`close` do the same without a ``with`` block (call
    both from the same thread; a Swarm still running when the interpreter exits is closed then).

    When the base station cannot be opened, the start raises :class:`NoBaseStation`, unless
    ``require_base_station`` is False: the robots are then registered, every command is stored,
    and nothing reaches a robot.

    Whole-swarm calls (:meth:`set_speeds`, :meth:`proximity`, ...) take and give one entry per
    robot in robot-index order, as numpy arrays when numpy is installed, else as tuples; they are
    single library calls for the whole swarm, cheap enough for every step of a control loop.
    """

    def __init__(
        self,
        addresses: Iterable[int],
        *,
        require_base_station: bool = True,
        stop_timeout: float = 0.5,
    ) -> None:
        self._addresses = _validate.addresses(addresses)
        self._stop_timeout_us = _validate.timeout_us(stop_timeout)
        self._require_base_station = bool(require_base_station)
        self._n = len(self._addresses)
        # Shared with the Robots: the command values, and whether this Swarm may reach the library.
        self._values = CommandValues(self, self._addresses)
        self._robots = tuple(Robot(self._values, a, i) for i, a in enumerate(self._addresses))
        self._by_address = {r.address: r for r in self._robots}
        self._without_base_station = False
        self._signals = SignalGuard()
        rows = _validate.MAX_ROBOTS
        self._c_addresses = (ctypes.c_int * max(1, self._n))(*self._addresses)
        # The command values' arrays, which the ForAll calls read.
        self._left, self._right = self._values.left, self._values.right
        self._red, self._green, self._blue = self._values.red, self._values.green, self._values.blue
        # The FromAll calls write one row per registered robot: room for the whole table.
        self._prox = (ctypes.c_int * 8 * rows)()
        self._prox_ambient = (ctypes.c_int * 8 * rows)()
        self._ground = (ctypes.c_int * 4 * rows)()
        self._ground_ambient = (ctypes.c_int * 4 * rows)()
        if _np is not None:
            view = _np.ctypeslib.as_array
            self._views = {name: view(getattr(self, name)) for name in
                           ("_left", "_right", "_red", "_green", "_blue",
                            "_prox", "_prox_ambient", "_ground", "_ground_ambient")}

    def __repr__(self) -> str:
        return f"<swarmlink.Swarm of {self._n} robots {list(self._addresses)}{' running' if self.running else ''}>"

    # --- Start and stop --------------------------------------------------------------------------
    def __enter__(self) -> Swarm:
        """Starts the Swarm (:meth:`start`)."""
        self.start()
        return self

    def __exit__(
        self,
        kind: Optional[type[BaseException]],
        value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        """Stops the robots and communication (:meth:`close`), whatever ended the block."""
        self.close()

    def start(self) -> None:
        """Registers the robots, tells them to stand still with LEDs dark, and starts
        communication. Raises NoBaseStation (see the class) and RuntimeError when another Swarm
        of this process is running."""
        self._values.claim()
        # A program that started the Swarm without a with block and never closed it still stops
        # its robots when the interpreter exits.
        atexit.register(self.close)
        try:
            capi.setRobotAddresses(self._c_addresses, self._n)
            self._store_standstill()
            self._signals.install()
            with kept_from_new_threads():
                capi.startCommunication(self._c_addresses, self._n)
            self._without_base_station = self._no_base_station()
            if self._require_base_station and self._without_base_station:
                raise NoBaseStation(
                    "no base station: the USB radio base station (1915:0101) is not attached or is held by "
                    "another program; run swarmlink-doctor to find out which, or pass require_base_station=False"
                )
        except BaseException:
            self.close()
            raise

    def close(self) -> list[int]:
        """Stops every robot, waiting up to ``stop_timeout`` for each to confirm, then stops
        communication. Returns the addresses of the robots that did not confirm (a warning names
        them too). Does nothing when the Swarm is not running. From then on the calls of the Swarm
        and of its Robots raise :class:`SwarmClosed` (until it is started again)."""
        if not self._values.started:
            return []
        self._signals.hold()
        try:
            try:
                capi.resumeTransferData()  # a paused exchange would never carry the stop
                unconfirmed = self._stop_robots(self._stop_timeout_us)
            finally:
                capi.stopCommunication()
        finally:
            atexit.unregister(self.close)
            self._values.release()
            self._signals.release()
        # Without a base station nothing ever drove them: no robot to warn about.
        if unconfirmed and not self._without_base_station:
            warnings.warn(f"robots {unconfirmed} did not confirm the stop: they may still be driving",
                          RuntimeWarning, stacklevel=2)
        return unconfirmed

    @staticmethod
    def _no_base_station() -> bool:
        return bool(capi.getCommunicationState() == capi.SWARMLINK_NO_BASE_STATION)

    def _store_standstill(self) -> None:
        arrays: tuple[ctypes.Array[Any], ...] = (self._left, self._right, self._red, self._green, self._blue)
        for array in arrays:
            ctypes.memset(array, 0, ctypes.sizeof(array))
        capi.setLeftSpeedForAll(self._left)
        capi.setRightSpeedForAll(self._right)
        capi.setRedForAll(self._red)
        capi.setGreenForAll(self._green)
        capi.setBlueForAll(self._blue)
        for robot in self._robots:
            robot.set_small_leds(False)

    @property
    def running(self) -> bool:
        """Whether the Swarm was started and not yet closed."""
        return self._values.started

    @property
    def state(self) -> CommunicationState:
        """What communication is doing now: running, paused, stopped, or without base station."""
        return CommunicationState(capi.getCommunicationState())

    def pause(self) -> None:
        """Pauses the exchange: nothing goes out, the robots keep their last commands."""
        self._values.check()
        capi.stopTransferData()

    def resume(self) -> None:
        """Resumes a paused exchange."""
        self._values.check()
        capi.resumeTransferData()

    # --- Robots ----------------------------------------------------------------------------------
    @property
    def addresses(self) -> tuple[int, ...]:
        """The robots' radio addresses, in robot-index order."""
        return self._addresses

    @property
    def robots(self) -> tuple[Robot, ...]:
        """The robots, in robot-index order."""
        return self._robots

    def __len__(self) -> int:
        return self._n

    def __iter__(self) -> Iterator[Robot]:
        return iter(self._robots)

    def __contains__(self, address: object) -> bool:
        return address in self._by_address

    def __getitem__(self, address: int) -> Robot:
        """The robot with this radio address (KeyError when it is not in the swarm)."""
        try:
            return self._by_address[_validate.address(address)]
        except KeyError:
            raise KeyError(f"robot {address} is not in this swarm {list(self._addresses)}") from None

    # --- Whole-swarm commands --------------------------------------------------------------------
    def set_speeds(self, left: Any, right: Any) -> None:
        """Wheel speeds of every robot: one entry per robot (sequence or integer numpy array), or
        one int for all, each -127..127 (-128 has no magnitude on the radio and is refused). Both
        are checked before either is stored."""
        self._values.check()
        left_speeds = _validate.per_robot(left, self._n, _validate.SPEED_RANGE, "left speeds")
        right_speeds = _validate.per_robot(right, self._n, _validate.SPEED_RANGE, "right speeds")
        self._fill("_left", left_speeds)
        self._fill("_right", right_speeds)
        capi.setLeftSpeedForAll(self._left)
        capi.setRightSpeedForAll(self._right)

    def set_colours(self, red: Any, green: Any, blue: Any) -> None:
        """RGB LED of every robot, 0..100 each: one entry per robot, or one int for all."""
        self._values.check()
        checked = [_validate.per_robot(v, self._n, _validate.COLOUR_RANGE, name)
                   for v, name in ((red, "red"), (green, "green"), (blue, "blue"))]
        for name, values in zip(("_red", "_green", "_blue"), checked):
            self._fill(name, values)
        capi.setRedForAll(self._red)
        capi.setGreenForAll(self._green)
        capi.setBlueForAll(self._blue)

    def calibrate_sensors(self) -> None:
        """Asks every robot to calibrate its proximity sensors."""
        self._values.check()
        capi.calibrateSensorsForAll()

    def _fill(self, name: str, values: Any) -> None:
        if _np is not None:
            self._views[name][: self._n] = values
        else:
            getattr(self, name)[: self._n] = values

    # --- Whole-swarm readings --------------------------------------------------------------------
    def proximity(self) -> Any:
        """Proximity sensors of every robot: an n x 8 array (row i for robot index i), or a tuple
        of n tuples of 8 without numpy. See :attr:`Robot.proximity` for the meaning."""
        capi.getAllProximityFromAll(self._prox)
        return self._rows("_prox")

    def proximity_ambient(self) -> Any:
        """Ambient light at the proximity sensors of every robot: n x 8."""
        capi.getAllProximityAmbientFromAll(self._prox_ambient)
        return self._rows("_prox_ambient")

    def ground(self) -> Any:
        """Ground sensors of every robot: n x 4."""
        capi.getAllGroundFromAll(self._ground)
        return self._rows("_ground")

    def ground_ambient(self) -> Any:
        """Ambient light at the ground sensors of every robot: n x 4."""
        capi.getAllGroundAmbientFromAll(self._ground_ambient)
        return self._rows("_ground_ambient")

    def _rows(self, name: str) -> Any:
        # After the FromAll call, which is harmless: what a closed Swarm must not do is hand out
        # another Swarm's readings.
        self._values.check()
        if _np is not None:
            return self._views[name][: self._n].copy()
        return tuple(tuple(row) for row in getattr(self, name)[: self._n])

    # --- Confirmation and stop -------------------------------------------------------------------
    def confirm(self, timeout: float = 0.5) -> list[int]:
        """Waits until every robot has answered an exchange whose packet was built after this
        call, so carried every command stored before it; at most ``timeout`` seconds in all.
        Returns the addresses of the robots that did not confirm ([] when all did)."""
        self._values.check()
        return self._await_confirmations(_validate.timeout_us(timeout))

    def stop_robots(self, timeout: float = 0.5) -> list[int]:
        """Sets both wheel speeds of every robot to 0 and waits, at most ``timeout`` seconds in
        all, until each has confirmed. Returns the addresses of those that did not."""
        self._values.check()
        return self._stop_robots(_validate.timeout_us(timeout))

    def _stop_robots(self, timeout_us: int) -> list[int]:
        ctypes.memset(self._left, 0, ctypes.sizeof(self._left))
        ctypes.memset(self._right, 0, ctypes.sizeof(self._right))
        if capi.stopAllRobots(timeout_us) == 0:
            return []
        return [a for a in self._addresses if capi.messageIsSent(a) != 1]

    def _await_confirmations(self, timeout_us: int) -> list[int]:
        deadline = time.monotonic() + timeout_us / 1e6
        for a in self._addresses:
            capi.resetMessageIsSentFlag(a)
        pending = list(self._addresses)
        while True:
            pending = [a for a in pending if capi.messageIsSent(a) != 1]
            if not pending or time.monotonic() >= deadline:
                return pending
            # One exchange takes about 4 ms: polling every millisecond notices a confirmation soon
            # enough and costs nothing worth counting.
            time.sleep(0.001)


def running_swarm() -> Optional[Swarm]:
    """The Swarm of this process that is running, if any."""
    owner: Optional[Swarm] = _commands.running_owner()
    return owner
