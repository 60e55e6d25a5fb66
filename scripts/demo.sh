#!/usr/bin/env bash
# Runs swarmavoid on eight simulated robots for a while (20 s unless told otherwise) with no typing;
# swarmsim then prints a line per robot and tells where the picture of the run and its record (the
# time series in SQLite, which swarmsim replay and plot read) are, in out/.
# Installs the Debian packages it needs first and builds swarmavoid and swarmsim in build-release.
# Run from anywhere:
#   scripts/demo.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
if ! [[ $seconds =~ ^[0-9]+([.][0-9]+)?$ ]] || [[ $seconds =~ ^0+([.]0*)?$ ]]; then
  echo "usage: scripts/demo.sh [SECONDS]   (how long the robots run, default 20)" >&2
  exit 2
fi

scripts/install-deps.sh tools
build=build-release
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DSWARMLINK_BUILD_TESTS=OFF -DSWARMLINK_BUILD_TOOLS=ON
cmake --build "$build" -j "$(nproc)" --target swarmavoid swarmsim

mkdir -p out
picture="$PWD/out/swarmavoid-run"
echo
echo "swarmavoid asks for eight robot addresses; swarmsim types them in. The robots run for $seconds s."
"$build/sim/swarmsim/swarmsim" --feed-addresses --duration "$seconds" \
  --picture "$picture.png" --picture "$picture.svg" --record "$picture.sqlite" \
  -- "$build/demo/swarmavoid"
echo
echo "Again, from the record: $build/sim/swarmsim/swarmsim replay $picture.sqlite --live 8080"
echo "One robot's signals:    $build/sim/swarmsim/swarmsim plot $picture.sqlite --robot 1001"
