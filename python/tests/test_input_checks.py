"""Bad input raises TypeError or ValueError before anything reaches the library, so nothing is
cut to fit: ctypes alone would turn a speed of 200 into -56. These tests need no base station;
the Swarm is not started (its commands go into the library's table all the same)."""

from __future__ import annotations

import numpy as np
import pytest

import swarmlink
from swarmlink import capi


@pytest.fixture
def swarm():
    return swarmlink.Swarm([1001, 1002, 1003])


@pytest.mark.parametrize(
    "addresses, error, message",
    [
        (["1001"], TypeError, "must be an int, not str"),
        ([1001.0], TypeError, "must be an int, not float"),
        ([True], TypeError, "must be an int, not bool"),
        ([-1], ValueError, "0..65535, not -1"),
        ([65536], ValueError, "0..65535, not 65536"),
        ([1001, 1001], ValueError, "1001 is given twice"),
        (list(range(1, 102)), ValueError, "at most 100 robots, not 101"),
        (1001, TypeError, "sequence of ints"),
        ("1001", TypeError, "sequence of ints"),
    ],
)
def test_bad_addresses_are_refused(addresses, error, message):
    with pytest.raises(error, match=message):
        swarmlink.Swarm(addresses)


def test_good_addresses_are_taken_in_order():
    swarm = swarmlink.Swarm(np.arange(3000, 3100))
    assert len(swarm) == 100 and swarm.addresses[0] == 3000 and type(swarm.addresses[0]) is int
    assert swarm[3099].index == 99 and 3050 in swarm and 2999 not in swarm
    with pytest.raises(KeyError, match="robot 2999 is not in this swarm"):
        swarm[2999]
    with pytest.raises(TypeError):
        swarm["3000"]


@pytest.mark.parametrize(
    "left, error, message",
    [
        ([200, 0, 0], ValueError, "-127..127; entry 0 is 200"),
        ([0, -129, 0], ValueError, "-127..127; entry 1 is -129"),
        ([0, 0, -128], ValueError, "entry 2 is -128 \\(-128 has no magnitude: the radio carries -127..127"),
        (np.array([0, -128, 0], dtype=np.int8), ValueError, "entry 1 is -128 \\(-128 has no magnitude"),
        (-128, ValueError, "not -128 \\(-128 has no magnitude"),
        (np.array([0, 0, 128]), ValueError, "entry 2 is 128"),
        (np.array([1.0, 2.0, 3.0]), TypeError, "integers, not dtype float64"),
        ([1, 2.5, 3], TypeError, "integers"),
        (np.array([True, False, True]), TypeError, "integers, not dtype bool"),
        (np.ma.array([0, 0, 300], mask=[0, 0, 1]), ValueError, "entry 2 is masked"),
        (np.ma.array([0, 5, 0], mask=[0, 1, 0]), ValueError, "entry 1 is masked"),
        ([0, 0], ValueError, r"one value per robot is needed \(3\), not shape \(2,\)"),
        (np.zeros((3, 1), dtype=int), ValueError, "one value per robot"),
        (300, ValueError, "-127..127, not 300"),
        ([1 << 70, 0, 0], ValueError, "-127..127"),
        ("abc", TypeError, "integers"),
    ],
)
def test_bad_swarm_speeds_are_refused_and_nothing_is_stored(swarm, left, error, message):
    capi.setRobotAddresses((capi.ctypes.c_int * 3)(1001, 1002, 1003), 3)
    swarm.set_speeds([5, 6, 7], [-5, -6, -7])
    with pytest.raises(error, match=message):
        swarm.set_speeds(left, [0, 0, 0])
    assert [r.left_speed for r in swarm] == [5, 6, 7]
    assert [r.right_speed for r in swarm] == [-5, -6, -7]


def test_swarm_speeds_take_every_integer_form(swarm):
    for left in ([-127, 0, 127], (-127, 0, 127), np.array([-127, 0, 127], dtype=np.int64),
                 np.array([-127, 0, 127], dtype=np.int8), list(np.array([-127, 0, 127])),
                 np.ma.array([-127, 0, 127], mask=False)):
        swarm.set_speeds(left, 3)
        assert [(r.left_speed, r.right_speed) for r in swarm] == [(-127, 3), (0, 3), (127, 3)]


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda r: setattr(r, "left_speed", 128), ValueError, "-127..127, not 128"),
        (lambda r: setattr(r, "right_speed", -128), ValueError, "not -128 \\(-128 has no magnitude"),
        (lambda r: r.send(left=-128), ValueError, "not -128 \\(-128 has no magnitude"),
        (lambda r: setattr(r, "right_speed", 2.0), TypeError, "must be an int, not float"),
        (lambda r: r.set_speeds(10, -200), ValueError, "not -200"),
        (lambda r: setattr(r, "colour", (0, 101, 0)), ValueError, "green must be in 0..100, not 101"),
        (lambda r: setattr(r, "colour", (0, 0)), TypeError, "a colour is"),
        (lambda r: r.set_small_led(8, True), ValueError, "0..7, not 8"),
        (lambda r: r.send(left=300), ValueError, "not 300"),
        (lambda r: r.send(flags=(0, 256)), ValueError, "flag byte 1"),
        (lambda r: r.send(timeout=-1), ValueError, "timeout"),
        (lambda r: r.send(timeout="1"), TypeError, "timeout"),
        (lambda r: r.confirm(timeout=float("nan")), ValueError, "timeout"),
    ],
)
def test_bad_robot_commands_are_refused_and_nothing_is_stored(swarm, call, error, message):
    robot = swarm[1002]
    robot.set_speeds(11, 12)
    robot.colour = (1, 2, 3)
    with pytest.raises(error, match=message):
        call(robot)
    assert (robot.left_speed, robot.right_speed, robot.colour) == (11, 12, (1, 2, 3))


def test_robot_commands_reach_the_table(swarm):
    capi.setRobotAddresses((capi.ctypes.c_int * 3)(1001, 1002, 1003), 3)
    robot = swarm[1003]
    robot.front_irs = True
    robot.obstacle_avoidance = True
    assert capi.getFlagTX(1003, 0) == 0x42 and robot.front_irs and not robot.back_ir
    robot.sleep()
    assert robot.asleep and robot.flags == (0x08, 0)
    robot.wake()
    robot.reset_flags()
    assert robot.flags == (0, 0)


def test_an_empty_swarm_takes_empty_arrays():
    swarm = swarmlink.Swarm([])
    swarm.set_speeds([], np.array([], dtype=np.int8))
    swarm.set_colours([], [], 0)
    assert swarm.proximity().shape == (0, 8) and swarm.ground().shape == (0, 4)


def test_stop_timeout_is_checked():
    with pytest.raises(ValueError, match="timeout"):
        swarmlink.Swarm([1001], stop_timeout=-0.1)


def test_one_swarm_at_a_time(capfd):
    first = swarmlink.Swarm([1001], require_base_station=False, stop_timeout=0)
    with first:
        with pytest.raises(RuntimeError, match="another Swarm is running"):
            swarmlink.Swarm([1002], require_base_station=False).start()
        assert swarmlink.running_swarm() is first
    assert swarmlink.running_swarm() is None


def test_no_base_station_raises_unless_asked_to_go_on(capfd):
    with pytest.raises(swarmlink.NoBaseStation, match="swarmlink-doctor"):
        with swarmlink.Swarm([1001]):
            pass
    assert swarmlink.running_swarm() is None
    with swarmlink.Swarm([1001], require_base_station=False) as swarm:
        assert swarm.state == swarmlink.CommunicationState.NO_BASE_STATION
        swarm[1001].left_speed = 20
    assert "Could not find/open device" in capfd.readouterr().err


def test_the_state_prints_by_name_and_compares_as_the_c_constant():
    state = swarmlink.CommunicationState(capi.SWARMLINK_NO_BASE_STATION)
    assert (str(state), f"{state}", f"{state:>17}") == ("NO_BASE_STATION", "NO_BASE_STATION", "  NO_BASE_STATION")
    assert state == -1 and swarmlink.CommunicationState.RUNNING == capi.SWARMLINK_RUNNING


def test_a_closed_swarm_and_its_robots_no_longer_reach_the_library(capfd):
    first = swarmlink.Swarm([1001, 1002], require_base_station=False, stop_timeout=0)
    robot = first[1001]
    with first:
        robot.front_irs = True
    calls = [
        lambda: setattr(robot, "left_speed", 50),
        lambda: setattr(robot, "obstacle_avoidance", True),
        lambda: robot.proximity,
        lambda: robot.colour,
        lambda: robot.send(left=10, timeout=0),
        lambda: first.set_speeds(50, 50),
        lambda: first.proximity(),
        lambda: first.pause(),
    ]
    # The table now belongs to another Swarm that drives a robot of the same address.
    with swarmlink.Swarm([1001], require_base_station=False, stop_timeout=0) as second:
        flags_before = capi.getFlagTX(1001, 0)
        for call in calls:
            with pytest.raises(swarmlink.SwarmClosed, match="is closed"):
                call()
        assert capi.getFlagTX(1001, 0) == flags_before and second[1001].left_speed == 0
        assert second.state != swarmlink.CommunicationState.PAUSED
        # Not started while another runs: the same fault, refused the same way.
        with pytest.raises(swarmlink.SwarmClosed, match="another Swarm is"):
            swarmlink.Swarm([1001])[1001].left_speed = 20
    assert (robot.address, robot.index) == (1001, 0)
    with first:  # started again, its robots work again
        robot.left_speed = 20
        assert robot.left_speed == 20
