"""One robot of a Swarm: its commands as properties and methods, its readings as properties."""

from __future__ import annotations

import ctypes
from typing import Any, NamedTuple, Optional

from . import _validate, capi
from ._commands import CommandValues
from ._own_api import OwnMembers

# Bits of flag byte 0 that have a command of their own.
_BACK_IR = 0x01
_FRONT_IRS = 0x02
_TV_REMOTE = 0x04
_SLEEP = 0x08
_OBSTACLE_AVOIDANCE = 0x40
_CLIFF_AVOIDANCE = 0x80
# Bits of the status byte the robot reports.
_CHARGING = 0x01
_BUTTON = 0x02
_CHARGED = 0x04


# The value tuples take the metaclass that keeps help() to their own members. At run time a
# NamedTuple class is a plain type, which that metaclass derives from; mypy sees NamedTuple's
# construction helper as its metaclass and reports a conflict that does not exist.
class _AccelerationFields(NamedTuple):
    x: int
    y: int
    z: int


class Acceleration(_AccelerationFields, metaclass=OwnMembers):  # type: ignore[misc]
    """Accelerometer counts (x, y, z); 1 g is about 1024 counts (z about 1024 on a flat floor)."""

    __slots__ = ()


class _OdometryFields(NamedTuple):
    x_mm: int
    y_mm: int
    heading_deg: int


class Odometry(_OdometryFields, metaclass=OwnMembers):  # type: ignore[misc]
    """The robot's own dead reckoning (x_mm, y_mm, heading_deg), counted from where it stood when
    it was switched on or last calibrated (:meth:`Robot.calibrate_odometry`), which is (0, 0, 0):
    x_mm ahead along its heading then, y_mm to its left, heading_deg counter-clockwise positive
    (a left turn raises it). swarmsim's robots keep the heading in -180..180 and wrap there.
    Until the robot's first odometry answer all three read 0."""

    __slots__ = ()


class _MotorStepsFields(NamedTuple):
    left: int
    right: int


class MotorSteps(_MotorStepsFields, metaclass=OwnMembers):  # type: ignore[misc]
    """Motor step counters (left, right), 1000 steps per wheel revolution."""

    __slots__ = ()


class Robot:
    """One robot of a Swarm, found by its radio address: ``swarm[1001]``.

    Commands (speeds, colours, LEDs, flags) are stored at once and go out in the robot's next
    exchange, about every 4 ms per group of four robots. Readings return what the robot's last
    answers reported; nothing here waits for the radio, except :meth:`send` and :meth:`confirm`.
    Speeds and colours read back as last set through this package (the library keeps no query
    for them); flags read back from the library. Once its Swarm is closed every call but
    :attr:`address` and :attr:`index` raises :class:`SwarmClosed`.
    """

    __slots__ = ("_values", "_address", "_index", "_row8", "_row4")

    def __init__(self, values: CommandValues, address: int, index: int) -> None:
        # The Swarm's shared values, not the Swarm itself: a Robot needs nothing else of it.
        self._values = values
        self._address = address
        self._index = index
        self._row8 = (ctypes.c_int * 8)()
        self._row4 = (ctypes.c_int * 4)()

    def __repr__(self) -> str:
        return f"<swarmlink.Robot {self._address} (robot index {self._index})>"

    @property
    def _lib(self) -> Any:
        # The library's calls, once this robot's Swarm may reach the library's table.
        self._values.check()
        return capi

    @property
    def _checked(self) -> CommandValues:
        self._values.check()
        return self._values

    @property
    def address(self) -> int:
        """The robot's radio address."""
        return self._address

    @property
    def index(self) -> int:
        """The robot's row: its position in the Swarm's addresses, and in the whole-swarm arrays."""
        return self._index

    # --- Wheels ----------------------------------------------------------------------------------
    @property
    def left_speed(self) -> int:
        """Left wheel speed, -127..127 (one unit is about 2 mm/s of wheel surface). -128 is refused:
        it has no magnitude on the radio, and the library would send it as a stopped wheel."""
        return int(self._checked.left[self._index])

    @left_speed.setter
    def left_speed(self, value: int) -> None:
        speed = _validate.in_range(value, _validate.SPEED_RANGE, "a wheel speed")
        lib = self._lib
        self._values.left[self._index] = speed
        lib.setLeftSpeed(self._address, speed)

    @property
    def right_speed(self) -> int:
        """Right wheel speed, -127..127."""
        return int(self._checked.right[self._index])

    @right_speed.setter
    def right_speed(self, value: int) -> None:
        speed = _validate.in_range(value, _validate.SPEED_RANGE, "a wheel speed")
        lib = self._lib
        self._values.right[self._index] = speed
        lib.setRightSpeed(self._address, speed)

    def set_speeds(self, left: int, right: int) -> None:
        """Both wheel speeds at once, -127..127 each (both checked before either is stored)."""
        _validate.in_range(right, _validate.SPEED_RANGE, "the right wheel speed")
        self.left_speed = left
        self.right_speed = right

    def stop(self) -> None:
        """Both wheels to 0 (not waiting for the robot: see :meth:`confirm`)."""
        self.set_speeds(0, 0)

    # --- Colour and small LEDs -------------------------------------------------------------------
    @property
    def colour(self) -> tuple[int, int, int]:
        """RGB LED as (red, green, blue), each 0..100 (percent of full brightness)."""
        s, i = self._checked, self._index
        return int(s.red[i]), int(s.green[i]), int(s.blue[i])

    @colour.setter
    def colour(self, rgb: tuple[int, int, int]) -> None:
        red, green, blue = _colour(rgb)
        lib, s, i = self._lib, self._values, self._index
        s.red[i], s.green[i], s.blue[i] = red, green, blue
        lib.setRed(self._address, red)
        lib.setGreen(self._address, green)
        lib.setBlue(self._address, blue)

    @property
    def small_leds(self) -> int:
        """The eight small LEDs as a mask, bit n for LED n (as last set through this package)."""
        return self._checked.leds[self._index]

    def set_small_led(self, led: int, on: bool) -> None:
        """Switches small LED 0..7 on or off."""
        index = _validate.in_range(led, (0, 7), "a small LED")
        self._lib.setSmallLed(self._address, index, 1 if on else 0)
        mask = self._values.leds[self._index]
        self._values.leds[self._index] = mask | (1 << index) if on else mask & ~(1 << index)

    def set_small_leds(self, on: bool) -> None:
        """Switches all eight small LEDs on or off."""
        lib = self._lib
        (lib.turnOnSmallLeds if on else lib.turnOffSmallLeds)(self._address)
        self._values.leds[self._index] = 0xFF if on else 0

    # --- Behaviour flags -------------------------------------------------------------------------
    def _flag(self, mask: int) -> bool:
        return bool(self._lib.getFlagTX(self._address, 0) & mask)

    @property
    def back_ir(self) -> bool:
        """The back infrared emitter (flag byte 0 bit 0). It lights the robot's surroundings in
        infrared, which other robots' sensors see (swarmsim: as ambient light at their proximity
        sensors); the robot's own proximity readings do not need it."""
        return self._flag(_BACK_IR)

    @back_ir.setter
    def back_ir(self, on: bool) -> None:
        lib = self._lib
        (lib.turnOnBackIR if on else lib.turnOffBackIR)(self._address)

    @property
    def front_irs(self) -> bool:
        """The front infrared emitters (flag byte 0 bit 1), as :attr:`back_ir` for the front. The
        proximity sensors measure with the emitters off as well: obstacle avoidance needs no
        emitter switched on."""
        return self._flag(_FRONT_IRS)

    @front_irs.setter
    def front_irs(self, on: bool) -> None:
        lib = self._lib
        (lib.turnOnFrontIRs if on else lib.turnOffFrontIRs)(self._address)

    @property
    def tv_remote(self) -> bool:
        """TV remote reception (flag byte 0 bit 2): while on, the robot reports the last code it
        received in :attr:`tv_remote_command`."""
        return self._flag(_TV_REMOTE)

    @tv_remote.setter
    def tv_remote(self, on: bool) -> None:
        lib = self._lib
        (lib.enableTVRemote if on else lib.disableTVRemote)(self._address)

    @property
    def obstacle_avoidance(self) -> bool:
        """The robot's own obstacle avoidance (flag byte 0 bit 6): the robot steers itself away
        from what its front proximity sensors see, on top of the speeds it was given (swarmsim's
        robots slow the wheel on the far side of it)."""
        return self._flag(_OBSTACLE_AVOIDANCE)

    @obstacle_avoidance.setter
    def obstacle_avoidance(self, on: bool) -> None:
        lib = self._lib
        (lib.enableObstacleAvoidance if on else lib.disableObstacleAvoidance)(self._address)

    @property
    def cliff_avoidance(self) -> bool:
        """The robot's own cliff avoidance (flag byte 0 bit 7): the robot refuses forward motion
        while a ground sensor reads a dark edge (swarmsim: below 150)."""
        return self._flag(_CLIFF_AVOIDANCE)

    @cliff_avoidance.setter
    def cliff_avoidance(self, on: bool) -> None:
        lib = self._lib
        (lib.enableCliffAvoidance if on else lib.disableCliffAvoidance)(self._address)

    @property
    def asleep(self) -> bool:
        """Whether the robot was put to sleep (:meth:`sleep`)."""
        return self._flag(_SLEEP)

    def sleep(self) -> None:
        """Puts the robot to sleep: it stops, its LEDs go dark, and the other bits of flag byte 0
        (infrared, TV remote, avoidance) are cleared; it keeps answering so it can be woken."""
        self._lib.enableSleep(self._address)

    def wake(self) -> None:
        """Wakes the robot; the flags that :meth:`sleep` cleared stay cleared."""
        self._lib.disableSleep(self._address)

    @property
    def flags(self) -> tuple[int, int]:
        """Both command flag bytes, as the library holds them."""
        return self._lib.getFlagTX(self._address, 0), self._lib.getFlagTX(self._address, 1)

    def reset_flags(self) -> None:
        """Clears both command flag bytes (a sleeping robot stays in the sleep form)."""
        self._lib.resetFlagTX(self._address)

    def calibrate_sensors(self) -> None:
        """Asks the robot to calibrate its proximity sensors (facing open space)."""
        self._lib.calibrateSensors(self._address)

    def calibrate_odometry(self) -> None:
        """Asks the robot to calibrate its odometry (flag byte 1 bit 0, carried in three packets):
        its :attr:`odometry` and :attr:`motor_steps` then count from 0 again where it stands
        (as swarmsim's robots do)."""
        self._lib.startOdometryCalibration(self._address)

    # --- Confirmed commands ----------------------------------------------------------------------
    def send(
        self,
        *,
        left: Optional[int] = None,
        right: Optional[int] = None,
        colour: Optional[tuple[int, int, int]] = None,
        small_leds: Optional[int] = None,
        flags: Optional[tuple[int, int]] = None,
        timeout: float = 0.5,
    ) -> bool:
        """Stores a whole command at once and waits until the robot confirms it.

        Fields left out keep their current values. Returns True once the robot has answered an
        exchange whose packet carried the command, False when ``timeout`` seconds passed first
        (robot off, out of range, or communication paused). The other robots of the swarm stay
        registered and keep being served.
        """
        s, i = self._checked, self._index
        left_speed = s.left[i] if left is None else _validate.in_range(left, _validate.SPEED_RANGE, "left")
        right_speed = s.right[i] if right is None else _validate.in_range(right, _validate.SPEED_RANGE, "right")
        red, green, blue = self.colour if colour is None else _colour(colour)
        leds = s.leds[i] if small_leds is None else _validate.in_range(small_leds, (0, 0xFF), "small_leds")
        if flags is None:
            flag_bytes = self.flags
        else:
            if isinstance(flags, (str, bytes)) or len(flags) != 2:
                raise ValueError("flags must be two flag bytes, (byte 0, byte 1)")
            flag_bytes = (_validate.in_range(flags[0], (0, 0xFF), "flag byte 0"),
                          _validate.in_range(flags[1], (0, 0xFF), "flag byte 1"))
        us = _validate.timeout_us(timeout)
        s.left[i], s.right[i] = left_speed, right_speed
        s.red[i], s.green[i], s.blue[i] = red, green, blue
        s.leds[i] = leds
        packed = (ctypes.c_ubyte * 2)(*flag_bytes)
        self._lib.setCompletePacket(self._address, red, green, blue, packed, left_speed, right_speed, leds)
        return bool(self._lib.waitForUpdate(self._address, us) == 0)

    def confirm(self, timeout: float = 0.5) -> bool:
        """Waits until the robot has answered an exchange whose packet was built after this call,
        so carried every command stored before it. False when ``timeout`` seconds passed first."""
        return bool(self._lib.waitForUpdate(self._address, _validate.timeout_us(timeout)) == 0)

    # --- Readings --------------------------------------------------------------------------------
    @property
    def proximity(self) -> tuple[int, ...]:
        """The eight proximity sensors, 0 (nothing near) to about 1000 (touching). 0 looks ahead,
        then clockwise: 1 front right, 2 right, 4 back, 6 left, 7 front left. They need no
        infrared emitter switched on (:attr:`front_irs`)."""
        self._lib.getAllProximity(self._address, self._row8)
        return tuple(self._row8)

    @property
    def proximity_ambient(self) -> tuple[int, ...]:
        """Ambient light at each of the eight proximity sensors."""
        self._lib.getAllProximityAmbient(self._address, self._row8)
        return tuple(self._row8)

    @property
    def ground(self) -> tuple[int, ...]:
        """The four ground sensors under the front edge: floor reflectance, low on dark floor or
        over an edge."""
        self._lib.getAllGround(self._address, self._row4)
        return tuple(self._row4)

    @property
    def ground_ambient(self) -> tuple[int, ...]:
        """Ambient light at each of the four ground sensors."""
        self._lib.getAllGroundAmbient(self._address, self._row4)
        return tuple(self._row4)

    @property
    def acceleration(self) -> Acceleration:
        """Accelerometer (x, y, z) in counts, 1 g about 1024."""
        a = self._address
        return Acceleration(self._lib.getAccX(a), self._lib.getAccY(a), self._lib.getAccZ(a))

    @property
    def vertical_angle(self) -> int:
        """Angle of the accelerometer's x/y vector, whole degrees 0..359."""
        return int(self._lib.getVerticalAngle(self._address))

    @property
    def battery_adc(self) -> int:
        """Raw battery reading of the robot's converter."""
        return int(self._lib.getBatteryAdc(self._address))

    @property
    def battery_percent(self) -> int:
        """Battery charge, 0..100, from the latest battery reading."""
        self._lib.getBatteryAdc(self._address)  # computes the percentage that getBatteryPercent returns
        return int(self._lib.getBatteryPercent(self._address))

    @property
    def odometry(self) -> Odometry:
        """The robot's dead reckoning as ``Odometry(x_mm, y_mm, heading_deg)``: x and y in
        millimetres from where it stood when switched on or last calibrated (swarmsim: the start
        of the run), x_mm ahead along its heading then and y_mm to its left; heading_deg in whole
        degrees, counter-clockwise positive (swarmsim wraps it at -180..180). 0, 0, 0 until its
        first odometry answer. See :class:`Odometry`."""
        a = self._address
        return Odometry(self._lib.getOdomXpos(a), self._lib.getOdomYpos(a), self._lib.getOdomTheta(a))

    @property
    def motor_steps(self) -> MotorSteps:
        """Motor step counters (left, right), 1000 steps per wheel revolution."""
        return MotorSteps(self._lib.getLeftMotSteps(self._address), self._lib.getRightMotSteps(self._address))

    @property
    def selector(self) -> int:
        """Position of the robot's selector switch."""
        return int(self._lib.getSelector(self._address))

    @property
    def tv_remote_command(self) -> int:
        """Last code received from a TV remote, 0..255."""
        return int(self._lib.getTVRemoteCommand(self._address))

    @property
    def button_pressed(self) -> bool:
        """Whether the robot's button is pressed."""
        return bool(self._lib.buttonIsPressed(self._address) == 1)

    @property
    def charging(self) -> bool:
        """Whether the robot is charging."""
        return bool(self._lib.robotIsCharging(self._address) == 1)

    @property
    def charged(self) -> bool:
        """Whether the robot's battery is charged."""
        return bool(self._lib.robotIsCharged(self._address) == 1)

    @property
    def status(self) -> int:
        """The robot's whole status byte (bit 0 charging, 1 button, 2 charged)."""
        return int(self._lib.getFlagRX(self._address))

    @property
    def link_quality(self) -> float:
        """Percent of its own exchanges the robot answered in the last statistics period of a
        little over 5 s of exchange: 0.0 for a silent robot (100.0 until its first period ends,
        also when no base station is attached: see :attr:`answer_age`)."""
        return float(self._lib.getRFQuality(self._address))

    @property
    def answer_age(self) -> Optional[float]:
        """Seconds since the robot last answered, or None when it has not answered since it was
        registered. This tells a live robot from a silent one."""
        age = self._lib.getAnswerAge(self._address)
        return None if age < 0 else age / 1e6


def _colour(rgb: tuple[int, int, int]) -> tuple[int, int, int]:
    if isinstance(rgb, (str, bytes)) or not hasattr(rgb, "__len__") or len(rgb) != 3:
        raise TypeError(f"a colour is (red, green, blue), not {rgb!r}")
    red, green, blue = (_validate.in_range(v, _validate.COLOUR_RANGE, name)
                        for v, name in zip(rgb, ("red", "green", "blue")))
    return red, green, blue
