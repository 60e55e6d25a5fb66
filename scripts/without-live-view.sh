#!/usr/bin/env bash
# A build of swarmsim without the live view (-DSWARMLINK_LIVE_VIEW=OFF), as a machine without the
# npm registry makes it: an npm that fails if anything calls it comes first on the PATH. The
# configure summary must say the live view is off, swarmsim must run a program, and --live must
# be refused with the reason. Unoptimised and without the tests, so it costs a few minutes on two
# cores. Run from anywhere: scripts/without-live-view.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-without-live-view}
fence=$(mktemp -d)
trap 'rm -rf "$fence"' EXIT
printf '#!/bin/sh\necho "npm was called: $*" >&2\nexit 1\n' >"$fence/npm"
chmod +x "$fence/npm"
export PATH="$fence:$PATH"

launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -DSWARMLINK_LIVE_VIEW=OFF -DSWARMLINK_BUILD_TESTS=OFF -DSWARMLINK_WERROR=ON \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="-O0 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O0 -DNDEBUG" \
  "${launcher[@]}" | tee "$fence/configure.log"
sed -n '/features have been disabled/,/^-- Configuring/p' "$fence/configure.log" | grep -q '^ \* live-view' || {
  echo "without-live-view.sh: the configure summary does not report the live view as off" >&2
  exit 1
}
cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target swarmsim

swarmsim="$build/sim/swarmsim/swarmsim"
"$swarmsim" --quiet --no-picture -- true
status=0
"$swarmsim" --live 0 --no-picture -- true 2>"$fence/live.err" || status=$?
if [ "$status" -ne 2 ] || ! grep -q -- "--live: this swarmsim was built without the live view" "$fence/live.err"; then
  echo "without-live-view.sh: --live gave status $status and:" >&2
  cat "$fence/live.err" >&2
  exit 1
fi
echo "without-live-view.sh: swarmsim built and ran without npm; --live is refused with the reason"
