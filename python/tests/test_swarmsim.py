"""The swarmlink classes against simulated robots: swarmsim runs each program in programs/ as a
user would run it, and its record of the run shows what reached the robots."""

from __future__ import annotations

import os
import signal
import time

import pytest

from conftest import last_json_line, read_line_starting


def test_speeds_and_colours_reach_the_robots_and_readings_come_back(swarmsim):
    run = swarmsim.run("drive_and_read.py")
    assert run.status == 0, run.stderr
    readings = last_json_line(run.stdout)
    assert readings is not None, run.stdout
    assert readings["unconfirmed"] == []

    straight, spinning = run.robot(1001), run.robot(1002)
    assert 40 < straight["distanceMm"] < 400  # 80 mm/s for a bit over a second
    assert spinning["distanceMm"] < 15  # turns on the spot
    assert abs(spinning["end"]["heading"] - spinning["start"]["heading"]) > 5
    assert straight["coloursReceived"][-1] | {"time": 0} == {"time": 0, "red": 100, "green": 0, "blue": 0}
    assert spinning["coloursReceived"][-1] | {"time": 0} == {"time": 0, "red": 0, "green": 100, "blue": 20}

    assert readings["front_irs"] is True and readings["speeds"] == [40, 40]
    assert len(readings["proximity"]) == 8 and len(readings["ground"]) == 4
    assert all(600 < g < 1100 for g in readings["ground"])  # the arena's light floor
    assert readings["swarm_ground"][0] == pytest.approx(readings["ground"], abs=60)
    assert readings["swarm_proximity_shape"] == [2, 8]
    assert 700 < readings["acceleration"][2] < 1300  # 1 g, flat
    assert 90 <= readings["battery_percent"] <= 100
    assert readings["odometry"]["x_mm"] > 30 and abs(readings["odometry"]["y_mm"]) < 15
    (left1, right1), (left2, right2) = readings["steps"]
    assert left1 > 200 and right1 > 200
    assert left2 > 100 and right2 < -100
    assert readings["link_quality"] == pytest.approx(100.0, abs=1)
    assert 0 <= readings["answer_age"] < 0.5  # it answers every 8 ms


def test_send_confirms_against_an_answering_robot_and_times_out_against_a_silent_one(swarmsim):
    run = swarmsim.run("send.py", "1001", "1002", options=("--answer-loss", "1002=1"))
    assert run.status == 0, run.stderr
    results = last_json_line(run.stdout)
    assert results is not None, run.stdout
    assert results["1001"]["confirmed"] is True and results["1001"]["seconds"] < 0.4
    assert results["1002"]["confirmed"] is False and results["1002"]["seconds"] >= 0.4
    assert results["confirm"] == [1002]
    assert run.robot(1001)["coloursReceived"][-1]["green"] == 50
    assert run.robot(1002)["commandsReceived"] == 0
    # The silent robot cannot confirm the stop either, and the program is told so.
    assert "robots [1002] did not confirm the stop" in run.stderr


# Robot 1001 drives at 80 mm/s; after leaving the Swarm the program lives on for 1.5 s, in which
# a robot left driving covers another 120 mm.
STOPPED_WITHIN_MM = 90


@pytest.mark.parametrize(
    "mode, sent, ended_by",
    [
        ("exception", None, "RuntimeError"),
        ("signal", signal.SIGINT, "KeyboardInterrupt"),
        ("signal", signal.SIGTERM, "SystemExit 143"),
    ],
    ids=["exception", "SIGINT", "SIGTERM"],
)
def test_leaving_the_swarm_stops_the_robots(swarmsim, mode, sent, ended_by):
    process, record = swarmsim.start("stop_on.py", mode)
    line, seen = read_line_starting(process, "driving")
    if sent is not None:
        time.sleep(0.5)
        os.kill(int(line.split()[1]), sent)
    run = swarmsim.finish(process, record, stdout_so_far=seen)
    assert run.status == 0, run.stdout + run.stderr
    assert f"left the swarm by {ended_by}" in run.stdout
    assert "Traceback" not in run.stderr
    assert run.robot(1001)["distanceMm"] < STOPPED_WITHIN_MM


def test_the_distance_shows_a_robot_left_driving(swarmsim):
    # The control for the test above: without the stop the robot goes on driving.
    run = swarmsim.run("stop_on.py", "no-stop")
    assert run.robot(1001)["distanceMm"] > STOPPED_WITHIN_MM + 40


def test_only_the_main_thread_takes_ctrl_c(swarmsim):
    # Python acts on a signal in its main thread only; one that the kernel gave to the library's
    # communication thread would wait, unnoticed, until the main thread next ran Python code.
    run = swarmsim.run("thread_masks.py")
    assert run.status == 0, run.stderr
    masks = last_json_line(run.stdout)
    assert masks is not None, run.stdout
    assert masks["main"] == []
    assert masks["others"], "the communication thread is missing"
    assert all(blocked == ["SIGINT", "SIGTERM"] for blocked in masks["others"].values()), masks["others"]
