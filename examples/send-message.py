#!/usr/bin/env python3
"""Sends one complete command to one robot and tells whether the robot confirmed it.

Usage: send-message.py ADDRESS

send() stores the whole command (colour, wheel speeds, small LEDs, flags) at once and waits
until the robot has answered an exchange that carried it, or until the time-out.
"""

import argparse
import sys

import swarmlink


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("address", type=int)
    address = parser.parse_args().address

    with swarmlink.Swarm([address]) as swarm:
        # Green, standing still, all eight small LEDs on, no behaviour flags.
        confirmed = swarm[address].send(colour=(0, 60, 0), left=0, right=0, small_leds=0xFF, flags=(0, 0),
                                        timeout=0.5)
    if confirmed:
        print(f"robot {address} confirmed the command")
        return 0
    print(f"robot {address} did not confirm the command within 500 ms")
    return 1


if __name__ == "__main__":
    sys.exit(main())
