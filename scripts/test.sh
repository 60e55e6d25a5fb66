#!/usr/bin/env bash
# Builds swarmlink with warnings as errors and runs the whole test suite (ctest), installing
# the Debian packages it needs first (headless Chromium among them, for the live view's browser
# tests). Run from anywhere: scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh tools browser
jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSWARMLINK_WERROR=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"
