"""One robot of a Swarm: its commands as properties and methods, its readings as properties."""

from __future__ import annotations

import ctypes
from typing import NamedTuple, Optional, Protocol

from . import _validate, capi


class SwarmRows(Protocol):
    """What a Robot keeps in the swarm it belongs to: the whole-swarm arrays, one row per robot,
    that the Swarm hands to the library's all-robots calls. A Swarm has them; robot.py needs no
    more of it, so the two modules do not import each other."""

    _left: ctypes.Array[ctypes.c_byte]
    _right: ctypes.Array[ctypes.c_byte]
    _red: ctypes.Array[ctypes.c_ubyte]
    _green: ctypes.Array[ctypes.c_ubyte]
    _blue: ctypes.Array[ctypes.c_ubyte]
    _leds: list[int]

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


class Acceleration(NamedTuple):
    """Accelerometer counts; 1 g is about 1024 counts (z about 1024 on a flat floor)."""

    x: int
    y: int
    z: int


class Odometry(NamedTuple):
    """The robot's own dead reckoning since it was switched on or last calibrated."""

    x_mm: int
    y_mm: int
    heading_deg: int


class MotorSteps(NamedTuple):
    """Motor step counters, 1000 steps per wheel revolution."""

    left: int
    right: int


class Robot:
    """One robot of a Swarm, found by its radio address: ``swarm[1001]``.

    Commands (speeds, colours, LEDs, flags) are stored at once and go out in the robot's next
    exchange, about every 4 ms per group of four robots. Readings return what the robot's last
    answers reported; nothing here waits for the radio, except :meth:`send` and :meth:`confirm`.
    Speeds and colours read back as last set through this package (the library keeps no query
    for them); flags read back from the library.
    """

    __slots__ = ("_swarm", "_address", "_index", "_row8", "_row4")

    def __init__(self, swarm: SwarmRows, address: int, index: int) -> None:
        self._swarm = swarm
        self._address = address
        self._index = index
        self._row8 = (ctypes.c_int * 8)()
        self._row4 = (ctypes.c_int * 4)()

    def __repr__(self) -> str:
        return f"<swarmlink.Robot {self._address} (robot index {self._index})>"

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
        """Left wheel speed, -128..127 (one unit is about 2 mm/s of wheel surface)."""
        return int(self._swarm._left[self._index])

    @left_speed.setter
    def left_speed(self, value: int) -> None:
        speed = _validate.in_range(value, _validate.SPEED_RANGE, "a wheel speed")
        self._swarm._left[self._index] = speed
        capi.setLeftSpeed(self._address, speed)

    @property
    def right_speed(self) -> int:
        """Right wheel speed, -128..127."""
        return int(self._swarm._right[self._index])

    @right_speed.setter
    def right_speed(self, value: int) -> None:
        speed = _validate.in_range(value, _validate.SPEED_RANGE, "a wheel speed")
        self._swarm._right[self._index] = speed
        capi.setRightSpeed(self._address, speed)

    def set_speeds(self, left: int, right: int) -> None:
        """Both wheel speeds at once, -128..127 each (both checked before either is stored)."""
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
        s, i = self._swarm, self._index
        return int(s._red[i]), int(s._green[i]), int(s._blue[i])

    @colour.setter
    def colour(self, rgb: tuple[int, int, int]) -> None:
        red, green, blue = _colour(rgb)
        s, i = self._swarm, self._index
        s._red[i], s._green[i], s._blue[i] = red, green, blue
        capi.setRed(self._address, red)
        capi.setGreen(self._address, green)
        capi.setBlue(self._address, blue)

    @property
    def small_leds(self) -> int:
        """The eight small LEDs as a mask, bit n for LED n (as last set through this package)."""
        return self._swarm._leds[self._index]

    def set_small_led(self, led: int, on: bool) -> None:
        """Switches small LED 0..7 on or off."""
        index = _validate.in_range(led, (0, 7), "a small LED")
        capi.setSmallLed(self._address, index, 1 if on else 0)
        mask = self._swarm._leds[self._index]
        self._swarm._leds[self._index] = mask | (1 << index) if on else mask & ~(1 << index)

    def set_small_leds(self, on: bool) -> None:
        """Switches all eight small LEDs on or off."""
        (capi.turnOnSmallLeds if on else capi.turnOffSmallLeds)(self._address)
        self._swarm._leds[self._index] = 0xFF if on else 0

    # --- Behaviour flags -------------------------------------------------------------------------
    def _flag(self, mask: int) -> bool:
        return bool(capi.getFlagTX(self._address, 0) & mask)

    @property
    def back_ir(self) -> bool:
        """The back infrared emitter."""
        return self._flag(_BACK_IR)

    @back_ir.setter
    def back_ir(self, on: bool) -> None:
        (capi.turnOnBackIR if on else capi.turnOffBackIR)(self._address)

    @property
    def front_irs(self) -> bool:
        """The front infrared emitters, which the proximity sensors need."""
        return self._flag(_FRONT_IRS)

    @front_irs.setter
    def front_irs(self, on: bool) -> None:
        (capi.turnOnFrontIRs if on else capi.turnOffFrontIRs)(self._address)

    @property
    def tv_remote(self) -> bool:
        """TV remote reception (the code arrives in :attr:`tv_remote_command`)."""
        return self._flag(_TV_REMOTE)

    @tv_remote.setter
    def tv_remote(self, on: bool) -> None:
        (capi.enableTVRemote if on else capi.disableTVRemote)(self._address)

    @property
    def obstacle_avoidance(self) -> bool:
        """The robot's own obstacle avoidance."""
        return self._flag(_OBSTACLE_AVOIDANCE)

    @obstacle_avoidance.setter
    def obstacle_avoidance(self, on: bool) -> None:
        (capi.enableObstacleAvoidance if on else capi.disableObstacleAvoidance)(self._address)

    @property
    def cliff_avoidance(self) -> bool:
        """The robot's own cliff avoidance (no forward motion over a dark edge)."""
        return self._flag(_CLIFF_AVOIDANCE)

    @cliff_avoidance.setter
    def cliff_avoidance(self, on: bool) -> None:
        (capi.enableCliffAvoidance if on else capi.disableCliffAvoidance)(self._address)

    @property
    def asleep(self) -> bool:
        """Whether the robot was put to sleep (:meth:`sleep`)."""
        return self._flag(_SLEEP)

    def sleep(self) -> None:
        """Puts the robot to sleep: it stops, its LEDs go dark, and the other bits of flag byte 0
        (infrared, TV remote, avoidance) are cleared; it keeps answering so it can be woken."""
        capi.enableSleep(self._address)

    def wake(self) -> None:
        """Wakes the robot; the flags that :meth:`sleep` cleared stay cleared."""
        capi.disableSleep(self._address)

    @property
    def flags(self) -> tuple[int, int]:
        """Both command flag bytes, as the library holds them."""
        return capi.getFlagTX(self._address, 0), capi.getFlagTX(self._address, 1)

    def reset_flags(self) -> None:
        """Clears both command flag bytes (a sleeping robot stays in the sleep form)."""
        capi.resetFlagTX(self._address)

    def calibrate_sensors(self) -> None:
        """Asks the robot to calibrate its proximity sensors (facing open space)."""
        capi.calibrateSensors(self._address)

    def calibrate_odometry(self) -> None:
        """Asks the robot to reset its odometry and motor step counters."""
        capi.startOdometryCalibration(self._address)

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
        s, i = self._swarm, self._index
        left_speed = s._left[i] if left is None else _validate.in_range(left, _validate.SPEED_RANGE, "left")
        right_speed = s._right[i] if right is None else _validate.in_range(right, _validate.SPEED_RANGE, "right")
        red, green, blue = self.colour if colour is None else _colour(colour)
        leds = s._leds[i] if small_leds is None else _validate.in_range(small_leds, (0, 0xFF), "small_leds")
        if flags is None:
            flag_bytes = self.flags
        else:
            if isinstance(flags, (str, bytes)) or len(flags) != 2:
                raise ValueError("flags must be two flag bytes, (byte 0, byte 1)")
            flag_bytes = (_validate.in_range(flags[0], (0, 0xFF), "flag byte 0"),
                          _validate.in_range(flags[1], (0, 0xFF), "flag byte 1"))
        us = _validate.timeout_us(timeout)
        s._left[i], s._right[i] = left_speed, right_speed
        s._red[i], s._green[i], s._blue[i] = red, green, blue
        s._leds[i] = leds
        packed = (ctypes.c_ubyte * 2)(*flag_bytes)
        capi.setCompletePacket(self._address, red, green, blue, packed, left_speed, right_speed, leds)
        return bool(capi.waitForUpdate(self._address, us) == 0)

    def confirm(self, timeout: float = 0.5) -> bool:
        """Waits until the robot has answered an exchange whose packet was built after this call,
        so carried every command stored before it. False when ``timeout`` seconds passed first."""
        return bool(capi.waitForUpdate(self._address, _validate.timeout_us(timeout)) == 0)

    # --- Readings --------------------------------------------------------------------------------
    @property
    def proximity(self) -> tuple[int, ...]:
        """The eight proximity sensors, 0 (nothing near) to about 1000 (touching). 0 looks ahead,
        then clockwise: 1 front right, 2 right, 4 back, 6 left, 7 front left. The front infrared
        emitters must be on (:attr:`front_irs`)."""
        capi.getAllProximity(self._address, self._row8)
        return tuple(self._row8)

    @property
    def proximity_ambient(self) -> tuple[int, ...]:
        """Ambient light at each of the eight proximity sensors."""
        capi.getAllProximityAmbient(self._address, self._row8)
        return tuple(self._row8)

    @property
    def ground(self) -> tuple[int, ...]:
        """The four ground sensors under the front edge: floor reflectance, low on dark floor or
        over an edge."""
        capi.getAllGround(self._address, self._row4)
        return tuple(self._row4)

    @property
    def ground_ambient(self) -> tuple[int, ...]:
        """Ambient light at each of the four ground sensors."""
        capi.getAllGroundAmbient(self._address, self._row4)
        return tuple(self._row4)

    @property
    def acceleration(self) -> Acceleration:
        """Accelerometer (x, y, z) in counts, 1 g about 1024."""
        a = self._address
        return Acceleration(capi.getAccX(a), capi.getAccY(a), capi.getAccZ(a))

    @property
    def vertical_angle(self) -> int:
        """Angle of the accelerometer's x/y vector, whole degrees 0..359."""
        return int(capi.getVerticalAngle(self._address))

    @property
    def battery_adc(self) -> int:
        """Raw battery reading of the robot's converter."""
        return int(capi.getBatteryAdc(self._address))

    @property
    def battery_percent(self) -> int:
        """Battery charge, 0..100, from the latest battery reading."""
        capi.getBatteryAdc(self._address)  # computes the percentage that getBatteryPercent returns
        return int(capi.getBatteryPercent(self._address))

    @property
    def odometry(self) -> Odometry:
        """The robot's dead reckoning: x and y in millimetres, heading in whole degrees."""
        a = self._address
        return Odometry(capi.getOdomXpos(a), capi.getOdomYpos(a), capi.getOdomTheta(a))

    @property
    def motor_steps(self) -> MotorSteps:
        """Motor step counters (left, right), 1000 steps per wheel revolution."""
        return MotorSteps(capi.getLeftMotSteps(self._address), capi.getRightMotSteps(self._address))

    @property
    def selector(self) -> int:
        """Position of the robot's selector switch."""
        return int(capi.getSelector(self._address))

    @property
    def tv_remote_command(self) -> int:
        """Last code received from a TV remote, 0..255."""
        return int(capi.getTVRemoteCommand(self._address))

    @property
    def button_pressed(self) -> bool:
        """Whether the robot's button is pressed."""
        return bool(capi.buttonIsPressed(self._address) == 1)

    @property
    def charging(self) -> bool:
        """Whether the robot is charging."""
        return bool(capi.robotIsCharging(self._address) == 1)

    @property
    def charged(self) -> bool:
        """Whether the robot's battery is charged."""
        return bool(capi.robotIsCharged(self._address) == 1)

    @property
    def status(self) -> int:
        """The robot's whole status byte (bit 0 charging, 1 button, 2 charged)."""
        return int(capi.getFlagRX(self._address))

    @property
    def link_quality(self) -> float:
        """Percent of exchanges the robot answered in the last statistics period of about 5 s
        (100.0 until the first period ends, also when no base station is attached: see
        :attr:`answer_age`)."""
        return float(capi.getRFQuality(self._address))

    @property
    def answer_age(self) -> Optional[float]:
        """Seconds since the robot last answered, or None when it has not answered since it was
        registered. This tells a live robot from a silent one."""
        age = capi.getAnswerAge(self._address)
        return None if age < 0 else age / 1e6


def _colour(rgb: tuple[int, int, int]) -> tuple[int, int, int]:
    if isinstance(rgb, (str, bytes)) or not hasattr(rgb, "__len__") or len(rgb) != 3:
        raise TypeError(f"a colour is (red, green, blue), not {rgb!r}")
    red, green, blue = (_validate.in_range(v, _validate.COLOUR_RANGE, name)
                        for v, name in zip(rgb, ("red", "green", "blue")))
    return red, green, blue
