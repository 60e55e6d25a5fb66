"""Prints, as one JSON line, which of SIGINT and SIGTERM each thread of this process blocks while
a Swarm runs: {"main": [...], "others": {"name tid": [...]}}."""

import json
import os
import signal
from pathlib import Path

import swarmlink


def blocked(task: Path) -> list:
    mask = next(int(line.split()[1], 16) for line in (task / "status").read_text().splitlines()
                if line.startswith("SigBlk:"))
    return [s.name for s in (signal.SIGINT, signal.SIGTERM) if mask & (1 << (s - 1))]


with swarmlink.Swarm([1001]) as swarm:
    swarm.confirm(timeout=2.0)
    tasks = sorted(Path("/proc/self/task").iterdir())
    main = Path(f"/proc/self/task/{os.getpid()}")
    print(json.dumps({
        "main": blocked(main),
        "others": {f"{(t / 'comm').read_text().strip()} {t.name}": blocked(t) for t in tasks if t != main},
    }), flush=True)
