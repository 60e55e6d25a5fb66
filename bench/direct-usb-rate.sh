#!/usr/bin/env bash
# The exchange rate a program reaches under swarmsim on each transport: drive-straight (the library's
# exchange cycle, every 4 ms of the program's time) for 8 and for 100 robots, first at the wall
# clock's pace, then with libfaketime preloaded into the program by hand at x20 and x50, which asks
# for 20 and 50 times the exchanges a second: what the transport carries is what swarmsim counts.
# swarmsim's own clock is not sped up here, so the robots' distances mean nothing; only the rates.
#   bench/direct-usb-rate.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
build=${1:-build}
seconds=${2:-5}
faketime=/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1
for program in "$build/sim/swarmsim/swarmsim" "$build/tests/drive-straight"; do
  [ -x "$program" ] || { echo "direct-usb-rate.sh: $program is not built" >&2; exit 2; }
done
[ -e "$faketime" ] || { echo "direct-usb-rate.sh: no $faketime (Debian: libfaketime)" >&2; exit 2; }
drive=$(realpath "$build/tests/drive-straight")
run() { # label, transport, robots, speed-up of the program's clock (1: none)
  local label=$1 transport=$2 robots=$3 factor=$4
  local program=("$drive" 30)
  if [ "$factor" != 1 ]; then
    # Behind the transport's own preload, which swarmsim puts first.
    program=(sh -c 'LD_PRELOAD="$LD_PRELOAD:$0" FAKETIME="+0 x$1" exec "$2" 30' "$faketime" "$factor" "$drive")
  fi
  report=$("$build/sim/swarmsim/swarmsim" --verbose --no-picture --transport "$transport" --robots "$robots" \
    --feed-addresses --duration "$seconds" -- "${program[@]}" 2>&1 >/dev/null)
  rate=$(grep -o '[0-9]* exchanges, [0-9]* per second.*' <<<"$report" || echo "no exchanges")
  cpu=$(grep -o 'CPU time: .*' <<<"$report" || true)
  printf '%-34s %s; %s\n' "$label" "$rate" "$cpu"
}
echo "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $seconds s each (x20 and x50: the program's clock only)"
for transport in usb direct; do
  for robots in 8 100; do
    for factor in 1 20 50; do
      run "$transport, $robots robots, x$factor" "$transport" "$robots" "$factor"
    done
  done
done
