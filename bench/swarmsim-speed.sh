#!/usr/bin/env bash
# How fast does swarmsim run a program faster than real time? For each transport (usb, direct), for
# 1, 8 and 100 robots driven straight, in the built-in arena and in the largest arena the limits
# accept (its 100 robots spread over the floor, or its first 1 or 8 of them), on two cores and on
# all cores, prints:
#   - with --speed max: the speed swarmsim chose, the speed the run kept, and the exchanges per
#     simulated second the program made (the library makes 250);
#   - at fixed speeds (SPEEDS, default "20 50"): the speed kept and the exchanges per simulated second;
# then the wall time of 60 simulated seconds of 100 robots at --speed max and at 20 over the direct
# transport, on two cores and on all. Needs a build with the tests (for drive-straight) and the benchmarks (for
# largest-arena-file):
#   [SPEEDS="20 50"] bench/swarmsim-speed.sh [BUILD_DIR] [SIMULATED_SECONDS]
set -euo pipefail
build=${1:-build}
seconds=${2:-10}
speeds=${SPEEDS:-20 50}
for program in "$build/sim/swarmsim/swarmsim" "$build/tests/drive-straight" "$build/bench/largest-arena-file"; do
  [ -x "$program" ] || { echo "swarmsim-speed.sh: $program is not built" >&2; exit 2; }
done
command -v python3 >/dev/null || { echo "swarmsim-speed.sh: needs python3" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/largest-arena-file" spread >"$work/largest-100.json"
# The same floor and shapes with only the first robots: the arena's cost without the crowd's.
for n in 1 8; do
  python3 - "$work/largest-100.json" "$n" >"$work/largest-$n.json" <<'EOF'
import json, sys
arena = json.load(open(sys.argv[1]))
arena["robots"] = arena["robots"][: int(sys.argv[2])]
json.dump(arena, sys.stdout)
EOF
done
all_cores="0-$(($(nproc) - 1))"

# One run: cores, transport, speed, robots, arena (default or largest); prints one line.
run() {
  local cores=$1 transport=$2 speed=$3 robots=$4 arena=$5
  local where=(--robots "$robots")
  [ "$arena" = largest ] && where=(--arena "$work/largest-$robots.json")
  if ! taskset -c "$cores" "$build/sim/swarmsim/swarmsim" -q --no-picture --feed-addresses \
    --duration "$seconds" --speed "$speed" --transport "$transport" "${where[@]}" \
    --record "$work/run.json" -- "$build/tests/drive-straight" 30 >/dev/null 2>"$work/err"; then
    printf '%-9s %-6s %3s robots %-7s --speed %-3s: failed: %s\n' "$cores" "$transport" "$robots" "$arena" \
      "$speed" "$(tail -1 "$work/err")"
    return
  fi
  python3 - "$work/run.json" "$cores" "$transport" "$robots" "$arena" "$speed" <<'EOF'
import json, sys
run = json.load(open(sys.argv[1]))
cores, transport, robots, arena, speed = sys.argv[2:]
s = run["speed"]
x = run["exchanges"]
# The exchanges per simulated second between the first and the last, not diluted by the start.
span = x["last"] - x["first"]
rate = (x["total"] - 1) / span if span > 0 else 0
print(f"{cores:<9} {transport:<6} {robots:>3} robots {arena:<7} --speed {speed:<3}: ran at x{s['factor']:.0f}, "
      f"kept x{s['kept']:.0f}, {rate:.0f} exchanges per simulated second, "
      f"{run['wallSeconds']:.1f} s wall for {run['simulatedSeconds']:.1f} s, "
      f"CPU simulator {run['cpuSeconds']['simulator']:.2f} s, program {run['cpuSeconds']['program']:.2f} s")
EOF
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores, $seconds simulated seconds a run"
for cores in 0,1 "$all_cores"; do
  for transport in usb direct; do
    for arena in default largest; do
      for robots in 1 8 100; do
        for speed in max $speeds; do
          run "$cores" "$transport" "$speed" "$robots" "$arena"
        done
      done
    done
  done
done
seconds=60
for cores in 0,1 "$all_cores"; do
  for speed in max 20; do
    run "$cores" direct "$speed" 100 default
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
