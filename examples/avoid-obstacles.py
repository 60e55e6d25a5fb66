#!/usr/bin/env python3
"""Robots wander and steer away from what their front proximity sensors see; now and then all of
them take on one new random colour. swarmavoid's behaviour, the Python way: the whole swarm is
one numpy array per step, read and written with one library call each.

Usage: avoid-obstacles.py [--seconds S] [ADDRESS ...]     (default: robots 1001 to 1008)
Ctrl-C ends it; the robots are stopped on the way out.
"""

import argparse
import time

import numpy as np

import swarmlink

STEP_S = 0.004  # the exchange period: a faster loop would only compute the same speeds again
COLOUR_PERIOD_S = 3.0


def avoid_obstacles(proximity: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Left and right speeds for every robot from its n x 8 proximity readings. Sensor 0 looks
    ahead and counts for both sides at half weight, 1 looks front right, 7 front left; an obstacle
    on one side slows the opposite wheel, so the robot turns away, down to -30 when it is close."""
    prox = proximity.astype(np.int64)
    ahead = prox[:, 0] // 2
    right_near = np.minimum((ahead + prox[:, 1]) // 5, 60)
    left_near = np.minimum((ahead + prox[:, 7]) // 5, 60)
    return 30 - right_near, 30 - left_near


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("addresses", type=int, nargs="*", default=list(range(1001, 1009)))
    parser.add_argument("--seconds", type=float, help="end after this long (default: until Ctrl-C)")
    args = parser.parse_args()

    rng = np.random.default_rng()
    with swarmlink.Swarm(args.addresses) as swarm:
        began = time.monotonic()
        next_colour = began
        while args.seconds is None or time.monotonic() - began < args.seconds:
            left, right = avoid_obstacles(swarm.proximity())
            swarm.set_speeds(left, right)
            if time.monotonic() >= next_colour:
                red, green, blue = rng.integers(0, 101, size=3)
                swarm.set_colours(red, green, blue)
                next_colour += COLOUR_PERIOD_S
            time.sleep(STEP_S)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass  # the robots were stopped when the with block was left
