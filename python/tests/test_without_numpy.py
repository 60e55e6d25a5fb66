"""Without numpy the whole-swarm calls take sequences and give tuples, with the same checks."""

from __future__ import annotations

import subprocess
import sys
import textwrap

PROGRAM = textwrap.dedent(
    """
    import sys
    sys.modules["numpy"] = None  # as if python3-numpy were not installed
    import swarmlink

    swarm = swarmlink.Swarm([1001, 1002, 1003])
    swarmlink.capi.setRobotAddresses((swarmlink.capi.ctypes.c_int * 3)(1001, 1002, 1003), 3)
    swarm.set_speeds([5, -6, 127], -127)
    assert [(r.left_speed, r.right_speed) for r in swarm] == [(5, -127), (-6, -127), (127, -127)]
    swarm.set_colours((100, 0, 1), 2, range(3))
    assert [r.colour for r in swarm] == [(100, 2, 0), (0, 2, 1), (1, 2, 2)]
    for bad, error in (([5, 200, 0], ValueError), ([5.0, 2, 0], TypeError), ([1, 2], ValueError),
                       ([0, -128, 0], ValueError), (True, TypeError), ("abc", TypeError)):
        try:
            swarm.set_speeds(bad, 0)
        except error as e:
            print(type(e).__name__, e)
        else:
            raise AssertionError(f"{bad!r} was taken")
    assert [r.left_speed for r in swarm] == [5, -6, 127]
    proximity, ground = swarm.proximity(), swarm.ground()
    assert type(proximity) is tuple and len(proximity) == 3 and all(len(row) == 8 for row in proximity)
    assert type(ground) is tuple and all(len(row) == 4 for row in ground)
    print("ok")
    """
)


def test_whole_swarm_calls_work_without_numpy():
    done = subprocess.run([sys.executable, "-c", PROGRAM], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[-1] == "ok"
    assert lines[0] == "ValueError left speeds (entry 1) must be in -127..127, not 200"
    assert lines[1].startswith("TypeError left speeds (entry 0) must be an int, not float")
    assert lines[2] == "ValueError left speeds: one value per robot is needed (3), not 2"
    assert lines[3] == ("ValueError left speeds (entry 1) must be in -127..127, not -128 (-128 has no magnitude: "
                        "the radio carries -127..127, and -128 would go out as 0, a stopped wheel)")
