#!/usr/bin/env bash
# valgrind memcheck on the library at work: start, exchange, faults, restart and stop (the
# fault-injection tests that cover them), and the demo program driven by swarmsim for a few
# seconds. Fails on any memory error and on any block definitely or indirectly lost.
#
# Uses the build in MEMCHECK_BUILD_DIR (default build-memcheck; CI passes the main build, which
# scripts/test.sh has just made), configuring it first when it does not exist yet.
# Run from anywhere: scripts/memcheck.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=${MEMCHECK_BUILD_DIR:-build-memcheck}
demo_seconds=${MEMCHECK_DEMO_SECONDS:-8}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSWARMLINK_WERROR=ON
fi
cmake --build "$build" -j "$(nproc)" --target fault-injection-tests swarmsim swarmavoid

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# Memory errors and lost blocks are errors; "possibly lost" is GLib's type system and libusb's
# threads holding interior pointers at exit, and "still reachable" is what any process keeps.
# --fair-sched: valgrind runs one thread at a time, and the demo's main loop would otherwise starve
# the communication thread.
memcheck=(valgrind --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect
          --errors-for-leak-kinds=definite,indirect --track-origins=yes --num-callers=30 --fair-sched=yes)

echo "memcheck: start, exchange, faults, unplug, restart and stop"
"${memcheck[@]}" --log-file="$logs/library.log" "$build/tests/fault-injection-tests" \
  --gtest_filter='Faults/FaultInjectionStart.*:Faults/FaultInjectionTransfers.*:FaultInjection.Unplug*:FaultInjection.RandomReply*' \
  || { cat "$logs/library.log"; echo "memcheck: the library run failed" >&2; exit 1; }
grep -E 'ERROR SUMMARY|definitely lost|indirectly lost' "$logs/library.log"

# swarmsim itself cannot run under valgrind 3.19, which lacks pidfd_open (the way swarmsim watches
# its program); the AddressSanitizer build covers it. Its program runs under valgrind instead: the
# demo with the real library, its communication thread and the virtual base station in swarmsim.
# swarmsim ends it with SIGTERM: the demo stops its robots and communication, then exits, and
# valgrind writes its summary; swarmsim itself exits 0 for a run it ended.
echo "memcheck: swarmavoid under swarmsim for $demo_seconds s"
"$build/sim/swarmsim/swarmsim" -t "$demo_seconds" --feed-addresses --no-picture -- \
  "$(command -v valgrind)" --log-file="$logs/demo.%p.log" "${memcheck[@]:1}" "$build/demo/swarmavoid" \
  > "$logs/swarmsim.out" 2>&1 || { cat "$logs/swarmsim.out"; echo "memcheck: swarmsim failed" >&2; exit 1; }
grep -E '^swarmsim: [0-9]+ exchanges' "$logs/swarmsim.out"
exchanges=$(sed -n 's/^swarmsim: \([0-9]*\) exchanges.*/\1/p' "$logs/swarmsim.out")
demo_log=$(ls "$logs"/demo.*.log)
grep -E 'ERROR SUMMARY|definitely lost|indirectly lost|All heap blocks were freed' "$demo_log"
# A demo that stops its robots and communication on swarmsim's SIGTERM frees everything: valgrind
# then prints no leak summary at all, only that every block was freed.
no_leak() {
  grep -q 'All heap blocks were freed' "$1" ||
    { grep -q 'definitely lost: 0 bytes' "$1" && grep -q 'indirectly lost: 0 bytes' "$1"; }
}
if [ "${exchanges:-0}" -lt 20 ] || ! grep -q 'ERROR SUMMARY: 0 errors' "$demo_log" || ! no_leak "$demo_log"; then
  cat "$demo_log"
  echo "memcheck: the demo run under swarmsim failed (exchanges: ${exchanges:-none})" >&2
  exit 1
fi
echo "memcheck: no error, nothing lost"
