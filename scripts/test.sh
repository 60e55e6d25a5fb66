#!/usr/bin/env bash
# Builds swarmlink with warnings as errors and runs the whole test suite (ctest), installing
# the Debian packages it needs first (headless Chromium among them, for the live view's browser
# tests). Run from anywhere: scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh tools browser
jobs=$(nproc)
# -O2 without debug information and without the benchmarks: on two cores the build is the longest
# step of this command, and debug information alone costs a quarter of it. The sanitizer stages of
# CI build the benchmarks, with debug information.
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DSWARMLINK_WERROR=ON -DSWARMLINK_BUILD_BENCHMARKS=OFF
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"
