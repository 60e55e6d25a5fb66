"""Drives robot 1001 and leaves the Swarm in the way named on the command line, then stays alive
for 1.5 s so that the simulator sees whether the robot still drives.

  exception   an exception inside the with block
  signal      a signal from outside (the test sends SIGINT or SIGTERM once "driving" is printed)
  no-stop     control: ends the process inside the with block without stopping the robot
"""

import os
import signal
import sys
import time

import swarmlink

mode = sys.argv[1]
# A shell starts background jobs with SIGINT ignored, and Python keeps it so: give it Ctrl-C's
# usual meaning, whoever started the test.
signal.signal(signal.SIGINT, signal.default_int_handler)
try:
    with swarmlink.Swarm([1001]) as swarm:
        swarm[1001].set_speeds(40, 40)
        swarm.confirm(timeout=2.0)
        print("driving", os.getpid(), flush=True)
        if mode == "exception":
            time.sleep(0.5)
            raise RuntimeError("failure inside the control loop")
        if mode == "no-stop":
            time.sleep(2.0)
            os._exit(0)
        time.sleep(30)
except (RuntimeError, KeyboardInterrupt, SystemExit) as ended:
    print("left the swarm by", type(ended).__name__, getattr(ended, "code", ""), flush=True)
    time.sleep(1.5)
