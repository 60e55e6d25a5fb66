#!/usr/bin/env python3
"""One control step of a swarm program in Python with numpy, beside the same step in C, for 8
and for 100 robots: read every robot's proximity sensors (one n x 8 array), compute the wheel
speeds of swarmavoid's obstacle avoidance, set every robot's speeds. Communication runs during
the steps. The exchange period is 4000 us, so a step must stay far below it (aim: 200 us at 100
robots).

Run under swarmsim so that robots answer (from the build tree):

  build/sim/swarmsim/swarmsim -n 100 --no-picture -- python3 bench/control-step-bench.py \\
      --c-bench build/bench/control-step-bench

with SWARMLINK_LIBRARY=build/lib/libswarmlink.so and PYTHONPATH=python.
"""

import argparse
import statistics
import subprocess
import time

import numpy as np

import swarmlink


def control_step(swarm: swarmlink.Swarm) -> None:
    prox = swarm.proximity().astype(np.int64)
    ahead = prox[:, 0] // 2
    right_near = np.minimum((ahead + prox[:, 1]) // 5, 60)
    left_near = np.minimum((ahead + prox[:, 7]) // 5, 60)
    swarm.set_speeds(30 - right_near, 30 - left_near)


def python_figures(robots: int, steps: int) -> tuple[float, float, float]:
    with swarmlink.Swarm(range(1001, 1001 + robots), require_base_station=False) as swarm:
        for _ in range(steps // 10):  # warm up
            control_step(swarm)
        durations = []
        clock = time.perf_counter_ns
        for _ in range(steps):
            began = clock()
            control_step(swarm)
            durations.append((clock() - began) / 1e3)
    durations.sort()
    return statistics.median(durations), durations[steps * 99 // 100], durations[-1]


def part_medians(robots: int, steps: int) -> tuple[float, float]:
    """Medians of the package's own two calls of the step, without the user's arithmetic."""
    with swarmlink.Swarm(range(1001, 1001 + robots), require_base_station=False) as swarm:
        speeds = np.full(robots, 20)
        clock = time.perf_counter_ns
        reads, writes = [], []
        for _ in range(steps):
            began = clock()
            swarm.proximity()
            between = clock()
            swarm.set_speeds(speeds, speeds)
            writes.append((clock() - between) / 1e3)
            reads.append((between - began) / 1e3)
    return statistics.median(reads), statistics.median(writes)


def c_figures(program: str, robots: int, steps: int) -> tuple[float, float, float]:
    line = subprocess.run([program, str(robots), str(steps)], check=True, capture_output=True, text=True).stdout
    _, _, median, p99, maximum = line.split()
    return float(median), float(p99), float(maximum)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--c-bench", help="the C program control-step-bench (built in bench/)")
    parser.add_argument("--steps", type=int, default=20000)
    args = parser.parse_args()

    print("| robots | language | median us | p99 us | max us |")
    print("|---|---|---|---|---|")
    for robots in (8, 100):
        rows = [("Python + numpy", python_figures(robots, args.steps))]
        if args.c_bench:
            rows.append(("C", c_figures(args.c_bench, robots, args.steps)))
        for language, (median, p99, maximum) in rows:
            print(f"| {robots} | {language} | {median:.1f} | {p99:.1f} | {maximum:.1f} |", flush=True)
    print()
    print("| robots | swarm.proximity() median us | swarm.set_speeds() median us |")
    print("|---|---|---|")
    for robots in (8, 100):
        read, write = part_medians(robots, args.steps)
        print(f"| {robots} | {read:.1f} | {write:.1f} |", flush=True)


if __name__ == "__main__":
    main()
