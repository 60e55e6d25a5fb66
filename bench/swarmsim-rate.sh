#!/usr/bin/env bash
# Does the simulator keep up with the library's 250 exchanges a second? Runs swarmsim with a program
# that registers 8, then 100 robots and drives them all straight, and prints for each the exchanges
# per second that reached the virtual base station (mean, and the slowest whole second) and the CPU
# time of the simulator and of the program. Needs a build with the tests (for drive-straight):
#   bench/swarmsim-rate.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
build=${1:-build}
seconds=${2:-10}
for program in "$build/sim/swarmsim/swarmsim" "$build/tests/drive-straight"; do
  [ -x "$program" ] || { echo "swarmsim-rate.sh: $program is not built" >&2; exit 2; }
done
for robots in 8 100; do
  # swarmsim's own lines are on standard error; the program prints nothing.
  report=$("$build/sim/swarmsim/swarmsim" --verbose --no-picture --robots "$robots" --feed-addresses \
    --duration "$seconds" -- "$build/tests/drive-straight" 30 2>&1 >/dev/null)
  rate=$(grep -o '[0-9]* exchanges, [0-9]* per second.*' <<<"$report" || echo "no exchanges")
  cpu=$(grep -o 'CPU time: .*' <<<"$report" || true)
  printf '%3d robots, %s s: %s; %s\n' "$robots" "$seconds" "$rate" "$cpu"
done
