#!/usr/bin/env bash
# Does a reactive swarm behave alike at ×1 and faster? Runs swarmavoid (eight robots in the built-in
# arena, or in ARENA) under swarmsim for SECONDS simulated seconds (default 300: swarmavoid collides
# once or twice in five minutes) with each of SEEDS seeds, at ×1 (all seeds at once, each run
# at the wall clock's pace) and at FAST (one seed after another, so that each run has the cores it
# needs), and prints for each run the robots' mean distance and their collisions, then for each
# speed the mean and the spread (standard deviation) over the seeds, and whether the two
# means differ by less than twice the standard error of their difference, for distance and for
# collisions. Needs a build with the demo:
#   [FAST=20] [SEEDS=10] [ARENA=FILE] bench/swarmavoid-speeds.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
build=${1:-build}
seconds=${2:-300}
fast=${FAST:-20}
seeds=${SEEDS:-10}
for program in "$build/sim/swarmsim/swarmsim" "$build/demo/swarmavoid"; do
  [ -x "$program" ] || { echo "swarmavoid-speeds.sh: $program is not built" >&2; exit 2; }
done
command -v python3 >/dev/null || { echo "swarmavoid-speeds.sh: needs python3" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run() { # speed, seed
  local where=()
  [ -n "${ARENA:-}" ] && where=(--arena "$ARENA")
  local name="$work/x$1-seed$2"
  "$build/sim/swarmsim/swarmsim" -q --no-picture --feed-addresses --duration "$seconds" --speed "$1" \
    --seed "$2" "${where[@]}" --record "$name.json" -- "$build/demo/swarmavoid" >/dev/null 2>"$name.err" ||
    { echo "swarmavoid-speeds.sh: the run at ×$1 with seed $2 failed:" >&2; cat "$name.err" >&2; exit 1; }
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores; $seeds seeds of $seconds simulated seconds"
for seed in $(seq 1 "$seeds"); do run 1 "$seed" & done
wait
for seed in $(seq 1 "$seeds"); do run "$fast" "$seed"; done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$work" "$fast" "$seeds" <<'STATISTICS'
import json, math, statistics, sys
prefix, fast, seeds = sys.argv[1], sys.argv[2], int(sys.argv[3])
figures = {}
for speed in ("1", fast):
    runs = []
    for seed in range(1, seeds + 1):
        run = json.load(open(f"{prefix}/x{speed}-seed{seed}.json"))
        robots = run["robots"]
        distance = statistics.mean(r["distanceMm"] for r in robots)
        collisions = sum(r["collisions"] for r in robots)
        runs.append((distance, collisions))
        print(f"x{speed:<4} seed {seed:2}: mean distance {distance:6.0f} mm, {collisions:3} collisions, "
              f"kept x{run['speed']['kept']:.0f} over {run['transport']}, {run['wallSeconds']:.1f} s wall")
    figures[speed] = runs
for i, name in ((0, "distance (mm per robot)"), (1, "collisions (per run)")):
    slow = [r[i] for r in figures["1"]]
    quick = [r[i] for r in figures[fast]]
    error = math.sqrt(statistics.variance(slow) / len(slow) + statistics.variance(quick) / len(quick))
    difference = statistics.mean(quick) - statistics.mean(slow)
    verdict = "alike" if abs(difference) <= 2 * error else "DIFFERENT"
    print(f"{name}: x1 mean {statistics.mean(slow):.1f} (sd {statistics.stdev(slow):.1f}), "
          f"x{fast} mean {statistics.mean(quick):.1f} (sd {statistics.stdev(quick):.1f}); "
          f"difference {difference:+.1f}, twice its standard error {2 * error:.1f}: {verdict}")
STATISTICS
