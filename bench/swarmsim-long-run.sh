#!/usr/bin/env bash
# Does swarmsim hold steady over a long run? 100 robots driven straight for SECONDS with a record
# and the live view, one client reading the live view's stream as fast as it comes; prints
# swarmsim's resident memory every PERIOD seconds, then the exchange rate of the run and the CPU of
# the live view's threads (named live-frames and live-server) over it. Needs a build with the tests
# (drive-straight). With RECORD=memory the run asks for no record file, so that swarmsim holds the
# record in memory:
#   [RECORD=memory] bench/swarmsim-long-run.sh [BUILD_DIR] [SECONDS] [PERIOD]
set -euo pipefail
build=${1:-build}
seconds=${2:-600}
period=${3:-60}
swarmsim=$build/sim/swarmsim/swarmsim
for program in "$swarmsim" "$build/tests/drive-straight"; do
  [ -x "$program" ] || { echo "swarmsim-long-run.sh: $program is not built" >&2; exit 2; }
done
work=$(mktemp -d)
reader=
trap '[ -n "$reader" ] && kill "$reader" 2>/dev/null; rm -rf "$work"' EXIT
cd "$work"
record=(--record run.sqlite)
[ "${RECORD:-file}" = memory ] && record=()
"$swarmsim" --verbose --robots 100 --feed-addresses --duration "$seconds" --live 0 "${record[@]}" \
  -o run.png -- "$build/tests/drive-straight" 30 >/dev/null 2>swarmsim.log &
sim=$!
for _ in $(seq 100); do grep -q 'live view at' swarmsim.log && break; sleep 0.1; done
url=$(grep -o 'http://[^ ]*' swarmsim.log | head -1)
curl -sN "${url%/}/stream" >/dev/null &
reader=$!
live_ticks() {
  local ticks=0 task stat
  for task in /proc/"$sim"/task/*; do
    case "$(cat "$task/comm" 2>/dev/null)" in
      live-frames|live-server) read -r -a stat <"$task/stat" && ticks=$((ticks + stat[13] + stat[14])) ;;
    esac
  done
  echo "$ticks"
}
started=$(date +%s.%N)
ticks=0
for at in $(seq "$period" "$period" $((seconds - 5))); do
  sleep "$(echo "$started + $at - $(date +%s.%N)" | bc -l)"
  rss=$(awk '/VmRSS/ {print $2}' /proc/"$sim"/status)
  ticks=$(live_ticks)
  printf '%4d s: RSS %6.1f MB\n' "$at" "$(echo "$rss / 1024" | bc -l)"
done
live_share=$(echo "100 * $ticks / $(getconf CLK_TCK) / ($(date +%s.%N) - $started)" | bc -l)
wait "$sim" || true
grep -o '[0-9]* exchanges, [0-9]* per second.*' swarmsim.log || echo "no exchanges"
grep -o 'CPU time: .*' swarmsim.log || true
printf "the live view's threads: %.1f%% of a core\n" "$live_share"
