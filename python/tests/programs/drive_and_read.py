"""Drives robot 1001 straight and spins 1002 in place, colours both, then prints what the
swarmlink classes read back, as one JSON line."""

import json
import time

import swarmlink

with swarmlink.Swarm([1001, 1002]) as swarm:
    straight, spinning = swarm[1001], swarm[1002]
    straight.front_irs = True
    straight.set_speeds(40, 40)
    spinning.set_speeds(30, -30)
    swarm.set_colours([100, 0], [0, 100], [0, 20])
    unconfirmed = swarm.confirm(timeout=2.0)
    time.sleep(1.0)
    print(json.dumps({
        "unconfirmed": unconfirmed,
        "proximity": straight.proximity,
        "ground": straight.ground,
        "acceleration": straight.acceleration,
        "battery_percent": straight.battery_percent,
        "odometry": straight.odometry._asdict(),
        "steps": [straight.motor_steps, spinning.motor_steps],
        "link_quality": straight.link_quality,
        "answer_age": straight.answer_age,
        "front_irs": straight.front_irs,
        "speeds": [straight.left_speed, straight.right_speed],
        "swarm_ground": swarm.ground().tolist(),
        "swarm_proximity_shape": list(swarm.proximity().shape),
    }), flush=True)
