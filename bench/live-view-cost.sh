#!/usr/bin/env bash
# What the live view costs: swarmsim's CPU at 100 robots driven straight, without the live view and
# with it and one page open in headless Chromium (a robot's panel open, its plots rolling); the CPU
# of the live view's own threads (named live-frames, and MHD-listen and MHD-connection: the web server's) in that run, which the noise of
# two whole runs on a shared machine does not blur; and the frames the page receives and draws. Needs a build with the tests (drive-straight,
# the browser driver's modules) and Chromium:
#   bench/live-view-cost.sh [BUILD_DIR] [SECONDS] [ROUNDS]
set -euo pipefail
build=${1:-build}
seconds=${2:-30}
rounds=${3:-3}
here=$(cd "$(dirname "$0")/.." && pwd)
swarmsim=$build/sim/swarmsim/swarmsim
for program in "$swarmsim" "$build/tests/drive-straight"; do
  [ -x "$program" ] || { echo "live-view-cost.sh: $program is not built" >&2; exit 2; }
done
export NODE_PATH=$build/tests/browser-modules/node_modules
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cpu_share() { grep -o 'CPU time: simulator [0-9.]* s ([0-9]*% of one core)' "$1" | grep -o '([0-9]*%' | tr -d '(%'; }

for round in $(seq "$rounds"); do
  "$swarmsim" --verbose --no-picture --robots 100 --feed-addresses --duration "$seconds" -- \
    "$build/tests/drive-straight" 30 >/dev/null 2>"$work/plain.log"
  "$swarmsim" --verbose --no-picture --robots 100 --feed-addresses --duration "$seconds" --live 0 -- \
    "$build/tests/drive-straight" 30 >/dev/null 2>"$work/live.log" &
  sim=$!
  for _ in $(seq 100); do grep -q 'live view at' "$work/live.log" && break; sleep 0.1; done
  url=$(grep -o 'http://[^ ]*' "$work/live.log" | head -1)
  started=$(date +%s.%N)
  node "$here/tests/browser/live-page-driver.cjs" watch "$url" "$work/page" $((seconds - 8))
  # The live view's threads, in clock ticks, read while swarmsim still runs.
  ticks=0
  for task in /proc/"$sim"/task/*; do
    case "$(cat "$task/comm" 2>/dev/null)" in
      live-frames|MHD-*) read -r -a stat <"$task/stat" && ticks=$((ticks + stat[13] + stat[14])) ;;
    esac
  done
  live_share=$(echo "100 * $ticks / $(getconf CLK_TCK) / ($(date +%s.%N) - $started + 1)" | bc -l)
  wait "$sim"
  fps=$(node -e '
    const r = require(process.argv[1]).perSecond.slice(2);
    const mean = (k) => (r.reduce((s, x) => s + x[k], 0) / r.length).toFixed(1);
    const least = (k) => Math.min(...r.map((x) => x[k]));
    console.log(`page: ${mean("received")} frames/s received (fewest ${least("received")}), ` +
      `${mean("drawn")} drawn (fewest ${least("drawn")}), ${mean("drawMs")} ms a frame to draw`);' "$work/page/result.json")
  printf 'round %d, 100 robots, %s s: simulator %s%% of a core without the live view, %s%% with it, of which the live view'"'"'s threads %.1f%%; %s\n' \
    "$round" "$seconds" "$(cpu_share "$work/plain.log")" "$(cpu_share "$work/live.log")" "$live_share" "$fps"
done
