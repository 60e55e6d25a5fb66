"""Drive a swarm of up to 100 two-wheeled robots through a USB radio base station.

swarmlink is the Python face of libswarmlink (``libswarmlink.so.1``). A program names its robots
by their radio addresses, starts communication, and then sets wheel speeds, colours, LEDs and
behaviour flags and reads sensor values. A background thread of the library exchanges one
packet with the base station every 4 ms, four robots per exchange, so commands reach a robot
within one pass over all groups (8 robots: 8 ms; 100 robots: 100 ms), and readings are as fresh
as the robot's last answers.

Start and stop
    ``with swarmlink.Swarm([1001, 1002]) as swarm:`` starts communication and leaves every robot
    standing still with its LEDs dark. Leaving the block, also through an exception, Ctrl-C or
    SIGTERM, stops every robot (waiting for each to confirm, up to ``stop_timeout`` seconds)
    and stops communication. Without a base station the start raises :class:`NoBaseStation`,
    unless ``Swarm(..., require_base_station=False)``. Once the Swarm is closed, its calls and
    its Robots' raise :class:`SwarmClosed`.

One robot
    ``robot = swarm[1001]``: ``robot.left_speed = 30``, ``robot.set_speeds(30, -30)``,
    ``robot.colour = (100, 0, 0)``, ``robot.front_irs = True``, ``robot.set_small_led(3, True)``,
    ``robot.sleep()``; readings ``robot.proximity`` (8 values), ``robot.ground`` (4),
    ``robot.acceleration``, ``robot.battery_percent``,
    ``robot.odometry`` (``x_mm``, ``y_mm``, ``heading_deg``: from where the robot stood when it
    was switched on or last calibrated, x ahead, y to its left, heading counter-clockwise),
    ``robot.link_quality`` (percent), ``robot.answer_age`` (seconds since its last answer);
    ``robot.send(left=20, right=20, colour=(0, 100, 0), timeout=0.5)`` stores a whole command
    and returns whether the robot confirmed it in time.

The whole swarm at once
    ``swarm.set_speeds(left, right)``, ``swarm.set_colours(r, g, b)`` take one entry per robot
    (robot-index order: the order of the addresses) or one value for all; ``swarm.proximity()``
    gives an n x 8 array, ``swarm.ground()`` n x 4. Each is one library call for the whole
    swarm. With numpy installed they take and give numpy arrays; without it, sequences and
    tuples. ``swarm.stop_robots()`` and ``swarm.confirm()`` return the robots that did not
    confirm in time.

Values
    Wheel speeds are -127..127 (about 2 mm/s of wheel surface per unit; -128, which the radio's
    sign-and-magnitude byte cannot carry, is refused), colours 0..100, addresses 0..65535, at most
    100 robots. A value of the wrong type raises TypeError, one out
    of range ValueError: nothing is cut to fit.

The library
    ``swarmlink.capi`` holds every C call of ``swarmlink-lib.h`` under its C name with exact
    ctypes types. The library is loaded at the first call, not on import (so this manual reads
    without it), from ``$SWARMLINK_LIBRARY`` when that is set (for instance a build tree's
    ``lib/libswarmlink.so``), else from the installed ``libswarmlink.so.1``; a call without it
    raises ``swarmlink.capi.LibraryNotFound``, saying where it looked.
    ``swarmsim -- python3 program.py`` runs a program unchanged against simulated robots.
"""

from . import capi
from ._validate import MAX_ROBOTS
from .errors import NoBaseStation, SwarmClosed, SwarmlinkError
from .robot import Acceleration, MotorSteps, Odometry, Robot
from .swarm import CommunicationState, Swarm, running_swarm

__version__ = "1.0.0"

__all__ = [
    "Acceleration",
    "CommunicationState",
    "MAX_ROBOTS",
    "MotorSteps",
    "NoBaseStation",
    "Odometry",
    "Robot",
    "Swarm",
    "SwarmClosed",
    "SwarmlinkError",
    "capi",
    "running_swarm",
]
