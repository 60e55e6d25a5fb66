#!/usr/bin/env bash
# Does the simulator keep up with the library's 250 exchanges a second? Runs swarmsim with a program
# that registers 8, then 100 robots and drives them all straight, and prints for each the exchanges
# per second that reached the virtual base station (mean, and the slowest whole second) and the CPU
# time of the simulator and of the program; then the same for 100 robots in the largest arena that
# the limits accept, spread over its floor and crowded among its shapes, and among a hundred thin
# L-shaped obstacles whose bounds each cover the floor. Needs a build with the
# tests (for drive-straight) and the benchmarks (for largest-arena-file):
#   bench/swarmsim-rate.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
build=${1:-build}
seconds=${2:-10}
for program in "$build/sim/swarmsim/swarmsim" "$build/tests/drive-straight" "$build/bench/largest-arena-file"; do
  [ -x "$program" ] || { echo "swarmsim-rate.sh: $program is not built" >&2; exit 2; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/largest-arena-file" spread >"$work/spread.json"
"$build/bench/largest-arena-file" crowded >"$work/crowded.json"
"$build/bench/largest-arena-file" thin-l >"$work/thin-l.json"
run() { # label, swarmsim options...
  local label=$1
  shift
  # swarmsim's own lines are on standard error; the program prints nothing.
  report=$("$build/sim/swarmsim/swarmsim" --verbose --no-picture --feed-addresses --duration "$seconds" "$@" \
    -- "$build/tests/drive-straight" 30 2>&1 >/dev/null)
  rate=$(grep -o '[0-9]* exchanges, [0-9]* per second.*' <<<"$report" || echo "no exchanges")
  cpu=$(grep -o 'CPU time: .*' <<<"$report" || true)
  printf '%s, %s s: %s; %s\n' "$label" "$seconds" "$rate" "$cpu"
}
run "  8 robots" --robots 8
run "100 robots" --robots 100
run "100 robots, largest arena spread" --arena "$work/spread.json"
run "100 robots, largest arena crowded" --arena "$work/crowded.json"
run "100 robots, 100 thin L-shaped obstacles" --arena "$work/thin-l.json"
