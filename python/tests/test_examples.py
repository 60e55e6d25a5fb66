"""The Python examples beside the C ones, run under swarmsim as the README shows."""

from __future__ import annotations

from pathlib import Path

EXAMPLES = Path(__file__).parents[2] / "examples"


def test_avoid_obstacles_drives_every_robot_and_changes_colours(swarmsim):
    run = swarmsim.run(str(EXAMPLES / "avoid-obstacles.py"), "--seconds", "4")
    assert run.status == 0, run.stderr
    assert "Traceback" not in run.stderr
    for robot in run.record["robots"]:
        assert robot["distanceMm"] > 100, robot["address"]  # 60 mm/s when nothing is near
        assert len(robot["coloursReceived"]) >= 2, robot["address"]  # dark at the start, then a colour


def test_read_sensors_prints_the_readings(swarmsim):
    run = swarmsim.run(str(EXAMPLES / "read-sensors.py"), "1001", "2")
    assert run.status == 0, run.stderr
    assert "robot 1001, reading 2:" in run.stdout and "battery" in run.stdout


def test_send_message_is_confirmed_by_an_answering_robot(swarmsim):
    run = swarmsim.run(str(EXAMPLES / "send-message.py"), "1001")
    assert run.status == 0 and "robot 1001 confirmed the command" in run.stdout, run.stdout + run.stderr


def test_send_message_says_so_when_the_robot_is_silent(swarmsim):
    run = swarmsim.run(str(EXAMPLES / "send-message.py"), "1001", options=("--answer-loss", "1001=1"))
    assert run.status == 1 and "did not confirm the command within 500 ms" in run.stdout, run.stdout + run.stderr
