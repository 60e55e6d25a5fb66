"""Sends one confirmed command to each robot named on the command line and prints, as one JSON
line, whether it was confirmed and how long that took."""

import json
import sys
import time

import swarmlink

addresses = [int(a) for a in sys.argv[1:]]
results = {}
with swarmlink.Swarm(addresses, stop_timeout=0.3) as swarm:
    for address in addresses:
        began = time.monotonic()
        confirmed = swarm[address].send(left=10, right=10, colour=(0, 50, 0), timeout=0.4)
        results[address] = {"confirmed": confirmed, "seconds": time.monotonic() - began}
    results["confirm"] = swarm.confirm(timeout=0.4)
print(json.dumps(results), flush=True)
