#!/usr/bin/env python3
"""Reads every sensor of one robot once a second and prints what it reported.

Usage: read-sensors.py ADDRESS [COUNT]     (COUNT readings, one a second, default 10)

The readings never wait for the radio: they are what the robot's last answers put into the
library's table, which the communication thread refreshes about every 4 ms per group of four.
"""

import argparse
import sys
import time

import swarmlink


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("address", type=int)
    parser.add_argument("count", type=int, nargs="?", default=10)
    args = parser.parse_args()

    with swarmlink.Swarm([args.address]) as swarm:
        robot = swarm[args.address]
        if not robot.confirm(timeout=2.0):
            print(f"robot {args.address} does not answer: is it switched on?", file=sys.stderr)
            return 1
        time.sleep(0.2)  # the robot reports its sensors in turns: let every kind come in once
        for reading in range(1, args.count + 1):
            odometry = robot.odometry
            print(f"robot {robot.address}, reading {reading}:")
            print(f"  proximity       {robot.proximity}")
            print(f"  ambient         {robot.proximity_ambient}")
            print(f"  ground          {robot.ground}   ambient {robot.ground_ambient}")
            print(f"  accelerometer   {tuple(robot.acceleration)}"
                  f"  (vertical angle {robot.vertical_angle} degrees)")
            print(f"  battery         {robot.battery_adc} raw, {robot.battery_percent} %"
                  f"{', charging' if robot.charging else ''}{', charged' if robot.charged else ''}")
            print(f"  odometry        x {odometry.x_mm} mm, y {odometry.y_mm} mm, heading {odometry.heading_deg} degrees;"
                  f" steps {tuple(robot.motor_steps)}")
            print(f"  other           selector {robot.selector}, TV remote {robot.tv_remote_command}, "
                  f"button {'pressed' if robot.button_pressed else 'up'}, radio {robot.link_quality:.1f} %", flush=True)
            if reading < args.count:
                time.sleep(1.0)
    return 0


if __name__ == "__main__":
    sys.exit(main())
